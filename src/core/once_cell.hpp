// once_cell: a value built by its first user, exactly once. Users that arrive during the build
// wait for it; a build that fails (an error value or an exception) leaves the cell failed for
// good, and every later user fails the same way without building again.
// Process-wide cells live in function-local statics that are never destroyed:
//     static auto& cell = *new OnceCell<T>;
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/error.hpp"

namespace qm::core {

namespace detail {
template <class R>
inline constexpr bool is_result_v = false;
template <class U>
inline constexpr bool is_result_v<Result<U>> = true;
template <class R>
inline constexpr bool is_result = is_result_v<std::remove_cvref_t<R>>;
}  // namespace detail

template <class T>
class OnceCell {
public:
    OnceCell() = default;
    OnceCell(const OnceCell&) = delete;
    OnceCell& operator=(const OnceCell&) = delete;

    // `build` returns Result<T> (or T); every user gets the value or the failed build's error.
    template <class F>
    Result<T*> get_or_try_init(F&& build) {
        if (T* v = wait_for_value()) return v;
        if (state_.load(std::memory_order_acquire) == kFailed) return fail_text(error_);
        try {
            if constexpr (detail::is_result<std::invoke_result_t<F&>>) {
                auto r = build();
                if (!r) {
                    finish_failed(r.error().message);
                    return std::unexpected(r.error());
                }
                value_.emplace(std::move(*r));
            } else {
                value_.emplace(Maker<F>{build});
            }
        } catch (const std::exception& e) {
            finish_failed(e.what());
            return fail_text(error_);
        } catch (...) {
            finish_failed("unknown failure");
            return fail_text(error_);
        }
        finish_built();
        return &*value_;
    }

    // For values whose build cannot fail in ordinary use. An exception of the build reaches
    // its caller; later users get std::runtime_error naming the first failure.
    template <class F>
    T& get_or_init(F&& build) {
        if (T* v = wait_for_value()) return *v;
        if (state_.load(std::memory_order_acquire) == kFailed) throw std::runtime_error("value failed to build: " + error_);
        try {
            value_.emplace(Maker<F>{build});
        } catch (const std::exception& e) {
            finish_failed(e.what());
            throw;
        } catch (...) {
            finish_failed("unknown failure");
            throw;
        }
        finish_built();
        return *value_;
    }

    // The value when built, else nullptr; never builds or waits.
    T* get() noexcept { return state_.load(std::memory_order_acquire) == kBuilt ? &*value_ : nullptr; }
    bool failed() const noexcept { return state_.load(std::memory_order_acquire) == kFailed; }

private:
    enum : std::uint8_t { kEmpty = 0, kBuilding = 1, kBuilt = 2, kFailed = 3 };

    // Lets non-movable values (atomics, mutexes) be built in place from the builder's result.
    template <class F>
    struct Maker {
        F& f;
        operator T() { return f(); }
    };

    // Returns the value when built; nullptr when this caller must build (it now holds the
    // building state) or the cell failed.
    T* wait_for_value() {
        std::uint8_t s = state_.load(std::memory_order_acquire);
        while (true) {
            if (s == kBuilt) return &*value_;
            if (s == kFailed) return nullptr;
            if (s == kEmpty) {
                if (state_.compare_exchange_strong(s, kBuilding, std::memory_order_acq_rel)) return nullptr;
                continue;  // s holds the state seen instead
            }
            state_.wait(kBuilding, std::memory_order_acquire);
            s = state_.load(std::memory_order_acquire);
        }
    }

    void finish_built() {
        state_.store(kBuilt, std::memory_order_release);
        state_.notify_all();
    }
    void finish_failed(std::string text) {
        error_ = std::move(text);
        state_.store(kFailed, std::memory_order_release);
        state_.notify_all();
    }

    std::atomic<std::uint8_t> state_{kEmpty};
    std::optional<T> value_;
    std::string error_;  // written before the failed state is published
};

}  // namespace qm::core
