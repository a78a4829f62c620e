/*
 * Shares one token among three kinds of background work. enter_phase decides under the mutex
 * whether the asker gets the token, using when each phase's tenure began and when it was last
 * granted. The guard it returns gives the token back on destruction, and wait_for_phase repeats
 * the ask until it is granted or told to stop. The free functions at the end work on one
 * process-wide token.
 */
#include "core/governor/background_phase.hpp"


#include "core/env_switches.hpp"
#include "core/log/logger.hpp"

namespace qm::core {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::background_phase";
using std::chrono::seconds;

// The enum's values index the three-element arrays, so a new phase needs larger arrays too.
std::size_t slot(BackgroundPhase p) { return static_cast<std::size_t>(p); }

// Strict: the period must have been exceeded; an instant after now has not.
bool older_than(const std::optional<Clock::time_point>& t, Clock::time_point now, Clock::duration period) {
    return t && *t <= now && now - *t > period;
}
// A phase that has never been granted the token counts as idle.
bool idle_for(const std::optional<Clock::time_point>& last_active, Clock::time_point now, Clock::duration period) {
    return !last_active || older_than(last_active, now, period);
}

}  // namespace

std::string_view phase_display_name(BackgroundPhase phase) {
    switch (phase) {
        case BackgroundPhase::Index: return "索引";
        case BackgroundPhase::Thumbnail: return "缩略图";
        case BackgroundPhase::Ocr: return "OCR";
    }
    return "?";
}

PhaseGuard::PhaseGuard(PhaseGuard&& other) noexcept
    : token_(other.token_), state_(other.state_), phase_(other.phase_) {
    // The emptied guard must not hold, or its destructor would give back the token the new guard
    // now owns.
    other.state_ = State::refused;
}

PhaseGuard& PhaseGuard::operator=(PhaseGuard&& other) noexcept {
    if (this != &other) {
        // The guard's own token goes back before it takes over the other's.
        release();
        token_ = other.token_;
        state_ = other.state_;
        phase_ = other.phase_;
        other.state_ = State::refused;
    }
    return *this;
}

PhaseGuard::~PhaseGuard() { release(); }

void PhaseGuard::release() {
    if (state_ == State::held && token_ != nullptr) token_->give_back(phase_);
    state_ = State::refused;
}

PhaseToken::PhaseToken(Clock& clock, bool phase_mode) : clock_(clock), phase_mode_(phase_mode) {}

// Grants at once when the token is free or already with this phase; otherwise the holder's tenure
// decides. A refusal changes nothing, so asking in vain does not make a phase look active.
PhaseGuard PhaseToken::enter_phase(BackgroundPhase p) {
    if (!phase_mode_) return PhaseGuard(this, PhaseGuard::State::off, p);
    std::lock_guard lock(mutex_);
    const auto now = clock_.now();
    if (holder_ == p) {
        last_active_[slot(p)] = now;
        return PhaseGuard(this, PhaseGuard::State::held, p);
    }
    if (!holder_) {
        take_locked(p, now);
        return PhaseGuard(this, PhaseGuard::State::held, p);
    }

    const BackgroundPhase c = *holder_;
    const auto& start = hold_start_[slot(c)];
    // A start later than now counts as no tenure, so it cannot lead to a takeover.
    const Clock::duration tenure = start && *start <= now ? now - *start : Clock::duration::zero();
    const auto& mine = last_active_[slot(p)];
    bool granted = false;
    switch (p) {
        case BackgroundPhase::Index: granted = tenure > seconds(180); break;
        case BackgroundPhase::Thumbnail:
            // Suppose Index has held for 700 s and both others were last granted 650 s ago:
            // Thumbnail gets the token (over 600 s idle), while Ocr is refused because it needs
            // more than 1200 s.
            granted = c == BackgroundPhase::Index ? tenure > seconds(600) && idle_for(mine, now, seconds(600))
                                                  : tenure > seconds(180);
            break;
        case BackgroundPhase::Ocr:
            granted = c == BackgroundPhase::Index ? tenure > seconds(600) && idle_for(mine, now, seconds(1200))
                                                  : tenure > seconds(180) && idle_for(mine, now, seconds(1200));
            break;
    }
    if (!granted) return PhaseGuard(this, PhaseGuard::State::refused, p);

    // The ousted phase starts a fresh tenure when it next gets the token.
    hold_start_[slot(c)].reset();
    take_locked(p, now);
    log::info(kLog, "[Phase] {} → {}（前相持相 {:.0f}s，按时间片/饥饿规则接管）", phase_display_name(c),
              phase_display_name(p), std::chrono::duration<double>(tenure).count());
    return PhaseGuard(this, PhaseGuard::State::held, p);
}

// The caller must hold the mutex. Example: a phase starts at 0 s, gives back at 100 s and retakes
// at 700 s; its tenure then counts as 700 s, so another phase may be due at once.
void PhaseToken::take_locked(BackgroundPhase p, Clock::time_point now) {
    auto& start = hold_start_[slot(p)];
    // A phase that gave the token back and takes it again soon keeps counting its tenure.
    if (!start || older_than(start, now, seconds(1800))) start = now;
    last_active_[slot(p)] = now;
    holder_ = p;
}

void PhaseToken::give_back(BackgroundPhase p) {
    std::lock_guard lock(mutex_);
    // A phase that was taken over still drops its old guard later; the check keeps that from
    // clearing the new holder.
    if (holder_ == p) holder_.reset();
}

bool PhaseToken::is_current_phase(BackgroundPhase p) const {
    std::lock_guard lock(mutex_);
    return holder_ == p;
}

// Stop is asked only after a refusal, so a free token is granted even when a stop is pending. On
// the real clock a stop may take about 2 s to be noticed. An empty stop function means waiting
// until granted.
std::optional<PhaseGuard> PhaseToken::wait_for_phase(BackgroundPhase p, const std::function<bool()>& stop_requested) {
    for (;;) {
        PhaseGuard guard = enter_phase(p);
        if (guard.may_run()) return guard;
        if (stop_requested && stop_requested()) return std::nullopt;
        clock_.sleep_for(seconds(2));
    }
}

PhaseToken& phase_token() {
    static PhaseToken token(system_clock(), phase_mode_enabled());
    return token;
}

PhaseGuard enter_phase(BackgroundPhase phase) { return phase_token().enter_phase(phase); }
bool is_current_phase(BackgroundPhase phase) { return phase_token().is_current_phase(phase); }

}  // namespace qm::core
