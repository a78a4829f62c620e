/*
 * Kills the process at one named point chosen through the environment. The first pass of any point
 * parses the variable into a shared cell; later passes compare names and count only matches,
 * atomically across threads, until the armed pass is reached.
 */
#include "core/fault_points.hpp"

#include <atomic>
#include <charconv>
#include <csignal>
#include <cstdlib>

#include <unistd.h>

namespace qm::core {
namespace {

struct Armed {
    std::optional<ArmedFaultPoint> point;
    mutable std::atomic<unsigned> passes{0};
};

const Armed& armed() {
    static const Armed* const cell = [] {
        auto* a = new Armed();  // lives until the process ends, as every point may be passed late
        const char* v = std::getenv("QUILLMERE_TEST_KILL_AT");
        a->point = parse_kill_at(v ? std::optional<std::string_view>(v) : std::nullopt);
        return a;
    }();
    return *cell;
}

}  // namespace

std::optional<ArmedFaultPoint> parse_kill_at(std::optional<std::string_view> value) {
    if (!value || value->empty()) return std::nullopt;
    ArmedFaultPoint point;
    std::string_view v = *value;
    // The last colon splits off the count, so "a:b:2" means the second pass of "a:b". "a:" and
    // "a:0" arm nothing.
    if (const auto colon = v.rfind(':'); colon != std::string_view::npos) {
        const std::string_view count = v.substr(colon + 1);
        unsigned n = 0;
        const auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
        if (ec != std::errc() || end != count.data() + count.size() || n == 0) return std::nullopt;
        point.pass = n;
        v = v.substr(0, colon);
    }
    if (v.empty()) return std::nullopt;
    point.name = std::string(v);
    return point;
}

void fault_point(std::string_view name) {
    const Armed& a = armed();
    if (!a.point || a.point->name != name) return;
    // Only the exact pass matches: with "name:3" the first two return, and just one thread can
    // draw the third.
    if (a.passes.fetch_add(1) + 1 != a.point->pass) return;
    const std::string line = "quillmere: fault point " + std::string(name) + " reached\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    // SIGKILL, not abort or exit: no handler, flush or destructor may run, as with a kill -9.
    ::kill(::getpid(), SIGKILL);
    // Keeps this thread from running past the point before the signal takes effect.
    for (;;) ::pause();
}

}  // namespace qm::core
