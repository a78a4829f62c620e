// background_phase: the token by which indexing, thumbnails and text recognition take turns.
// A job asks enter_phase before a unit of work and drops the guard afterwards. Another phase
// may take the token from the holder only under the time-slice and starvation rules (Index
// after 180 s of another's tenure; Thumbnail and Ocr after 600 s of Index, if they have been
// idle long enough). A taken-over holder is not interrupted; it learns at its next ask.
// QUILLMERE_PHASE_MODE "0"/"false" (trimmed, any case) turns the token off: every ask is
// answered `off` and nobody holds it. Safe from any thread; the token's lock is never held
// while sleeping.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/clock.hpp"

namespace qm::core {

enum class BackgroundPhase { Index = 0, Thumbnail = 1, Ocr = 2 };
std::string_view phase_display_name(BackgroundPhase phase);  // "索引", "缩略图", "OCR"

class PhaseToken;

class PhaseGuard {
public:
    enum class State { off = 0, held = 1, refused = 2 };
    PhaseGuard(PhaseGuard&& other) noexcept;
    PhaseGuard& operator=(PhaseGuard&& other) noexcept;
    ~PhaseGuard();  // gives the token back when held and still the holder

    State state() const { return state_; }
    BackgroundPhase phase() const { return phase_; }
    bool may_run() const { return state_ != State::refused; }

private:
    friend class PhaseToken;
    PhaseGuard(PhaseToken* token, State state, BackgroundPhase phase) : token_(token), state_(state), phase_(phase) {}
    void release();
    PhaseToken* token_;
    State state_;
    BackgroundPhase phase_;
};

class PhaseToken {
public:
    PhaseToken(Clock& clock, bool phase_mode);
    PhaseGuard enter_phase(BackgroundPhase phase);
    bool is_current_phase(BackgroundPhase phase) const;
    // Asks every 2 s while refused; nullopt once `stop_requested` answers true after a refusal.
    std::optional<PhaseGuard> wait_for_phase(BackgroundPhase phase, const std::function<bool()>& stop_requested);

private:
    friend class PhaseGuard;
    void give_back(BackgroundPhase phase);
    void take_locked(BackgroundPhase phase, Clock::time_point now);

    Clock& clock_;
    const bool phase_mode_;
    mutable std::mutex mutex_;
    std::optional<BackgroundPhase> holder_;
    std::array<std::optional<Clock::time_point>, 3> hold_start_{};
    std::array<std::optional<Clock::time_point>, 3> last_active_{};
};

PhaseToken& phase_token();  // process-wide, phase mode from the environment
PhaseGuard enter_phase(BackgroundPhase phase);
bool is_current_phase(BackgroundPhase phase);

}  // namespace qm::core
