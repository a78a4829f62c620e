// error: the one error value every module returns through std::expected, and the text of a
// caught exception for the places that turn a throw into such a value.
// The code is what callers branch on; the message is the text a caller shows or logs (most
// user-facing texts are Chinese) and is never compared to decide anything.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace qm {

// device_lost: the GPU was lost or reset under an inference (transient: retried later, never
// recorded as a failed provider). out_of_scope: a path outside what the page may reach.
// no_space: the disk (or the user's quota) is full; the same write may succeed once there is room.
enum class ErrorCode { not_found, invalid_argument, corrupt, io, busy, cancelled, not_ready, device_lost, out_of_scope, no_space };

// The kind's name as the loopback server sends it beside an error text ("not_ready", ...).
constexpr std::string_view error_code_name(ErrorCode code) {
    switch (code) {
        case ErrorCode::not_found: return "not_found";
        case ErrorCode::invalid_argument: return "invalid_argument";
        case ErrorCode::corrupt: return "corrupt";
        case ErrorCode::io: return "io";
        case ErrorCode::busy: return "busy";
        case ErrorCode::cancelled: return "cancelled";
        case ErrorCode::not_ready: return "not_ready";
        case ErrorCode::device_lost: return "device_lost";
        case ErrorCode::out_of_scope: return "out_of_scope";
        case ErrorCode::no_space: return "no_space";
    }
    return "io";
}

struct Error {
    // io is the kind of the many failures that come from a file, a library or a child process and
    // that no caller tells apart; a site that a caller branches on names its kind.
    ErrorCode code = ErrorCode::io;
    std::string message;

    Error() = default;
    explicit Error(std::string text) : message(std::move(text)) {}
    Error(ErrorCode kind, std::string text) : code(kind), message(std::move(text)) {}
};

template <class T>
using Result = std::expected<T, Error>;

// Builds the unexpected value from a format string: `return fail("bad {}", x);`
template <class... Args>
std::unexpected<Error> fail(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error{fmt::format(format, std::forward<Args>(args)...)});
}

// The same with the kind a caller branches on: `return fail(ErrorCode::busy, "...");`
template <class... Args>
std::unexpected<Error> fail(ErrorCode code, fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected(Error{code, fmt::format(format, std::forward<Args>(args)...)});
}

inline std::unexpected<Error> fail_text(std::string message) {
    return std::unexpected(Error{std::move(message)});
}

inline std::unexpected<Error> fail_text(ErrorCode code, std::string message) {
    return std::unexpected(Error{code, std::move(message)});
}

// The text of a caught exception, for a place that answers a throw from code it calls with an
// error value: its what(), else "unknown exception".
inline std::string exception_text(std::exception_ptr e) {
    if (!e) return "unknown exception";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown exception";
    }
}

}  // namespace qm
