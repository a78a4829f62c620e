// clip_surroundings: what the CLIP engine takes from the system around it: the monotonic clock
// of its idle, cool-down and recovery timers, the folder of the config.json it keeps its
// provider book-keeping in, and the two book-keeping writes its GPU recovery makes. The
// system's serve unless a replacement is put in their place (a clock moved by hand, a scratch
// folder, writes observed instead of made). Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace qm::ml {

class ClipSurroundings {
public:
    virtual ~ClipSurroundings() = default;

    // Monotonic milliseconds, never 0: 0 means "never" in every timer.
    virtual std::uint64_t now_ms() const = 0;
    virtual std::filesystem::path config_dir() const = 0;
    // failed_eps in config.json: a provider that failed for good is added (never called for
    // "cpu"); one whose failure was a device reset is taken off again.
    virtual void mark_ep_failed(const std::string& key) const = 0;
    virtual void reset_failed_ep(const std::string& key) const = 0;
};

// The system's: the steady clock, the user's config folder, and the book-keeping written to
// config.json in config_dir(). A replacement derives from it to change one part.
class SystemClipSurroundings : public ClipSurroundings {
public:
    std::uint64_t now_ms() const override;
    std::filesystem::path config_dir() const override;
    void mark_ep_failed(const std::string& key) const override;
    void reset_failed_ep(const std::string& key) const override;
};

const ClipSurroundings& clip_surroundings();
// Puts `replacement` in the system's place; nullptr puts the system's back. Not owned: it must
// outlive every call that may still reach it (tests and benchmarks keep theirs static).
void set_clip_surroundings(const ClipSurroundings* replacement);

}  // namespace qm::ml
