/*
 * Reports a fatal end of the process, whether a fatal signal, std::terminate or a call to panic(),
 * on the error stream and in the log, then lets the process die. Signals take a path of their own,
 * with fixed buffers and direct writes to descriptors, while the other two build strings and go
 * through the logger. Both paths share g_reported, so the SIGABRT raised by the std::abort() that
 * ends a panic passes through the signal handler without a second report. install_panic_hook fills
 * the shared settings before it registers the signal handlers that read them.
 */
#include "core/log/panic_hook.hpp"

#include <execinfo.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/log/logger.hpp"

namespace qm::log {
namespace {

constexpr std::string_view kDisabled = "backtrace disabled (set QUILLMERE_BACKTRACE=1 to capture one)";
constexpr int kFatalSignals[] = {SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL};
constexpr int kMaxFrames = 64;

std::atomic<bool> g_backtrace{false};
std::atomic<bool> g_reported{false};  // one report per process, whichever path comes first
// Null until install_panic_hook runs; report_signal then skips the log line.
int (*g_log_fd_of)() = nullptr;
std::terminate_handler g_previous_terminate = nullptr;
// Slot i holds the action replaced for kFatalSignals[i], so both arrays must keep the same order.
struct sigaction g_previous_actions[std::size(kFatalSignals)];

// ---- async-signal-safe text building: fixed buffer, no allocation ----
struct SafeBuf {
    char data[1024];
    std::size_t len = 0;
    // Text past the buffer's end is dropped silently: with len at 1020, a ten-byte piece adds four
    // bytes and later ones nothing.
    void put(std::string_view s) {
        const std::size_t n = std::min(s.size(), sizeof data - len);
        std::memcpy(data + len, s.data(), n);
        len += n;
    }
    // Digits come out lowest first, so they are stored and then written in reverse; 7 with
    // min_digits 2 gives "07". min_digits must not exceed the 24 bytes of tmp.
    void put_uint(std::uint64_t v, int min_digits = 1) {
        char tmp[24];
        int i = 0;
        do {
            tmp[i++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v != 0 || i < min_digits);
        while (i > 0) put(std::string_view(&tmp[--i], 1));
    }
    void put_hex(std::uintptr_t v) {
        put("0x");
        char tmp[2 * sizeof v];
        int i = 0;
        do {
            tmp[i++] = "0123456789abcdef"[v & 0xf];
            v >>= 4;
        } while (v != 0);
        while (i > 0) put(std::string_view(&tmp[--i], 1));
    }
    std::string_view view() const { return {data, len}; }
};

// Continues after a partial write and retries when interrupted; any other error drops the rest, as
// there is nowhere left to report it.
void write_fd(int fd, std::string_view s) {
    while (!s.empty()) {
        const ssize_t n = ::write(fd, s.data(), s.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s.remove_prefix(static_cast<std::size_t>(n));
    }
}

// The log line's timestamp, 2025-03-01T08:30:12.123456Z, without gmtime (not signal-safe).
void put_utc_timestamp(SafeBuf& b) {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t secs = ts.tv_sec;
    // Counting years from 1 March puts the leap day last. For 2025-03-01, day 20148 gives z =
    // 739616, era 5, doe 9131, yoe 25 and doy 0, hence mp 0, day 1, month 3, year 2025. January
    // and February belong to the previous counted year, so y gains one for them.
    std::int64_t z = secs / 86400 + 719468;  // civil_from_days (H. Hinnant)
    const std::int64_t sod = secs % 86400;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2);
    b.put_uint(static_cast<std::uint64_t>(y), 4);
    b.put("-");
    b.put_uint(m, 2);
    b.put("-");
    b.put_uint(d, 2);
    b.put("T");
    // 08:30:12 is second 30612 of the day: 30612 / 3600 = 8, 510 % 60 = 30 and 30612 % 60 = 12.
    b.put_uint(static_cast<std::uint64_t>(sod / 3600), 2);
    b.put(":");
    b.put_uint(static_cast<std::uint64_t>(sod / 60 % 60), 2);
    b.put(":");
    b.put_uint(static_cast<std::uint64_t>(sod % 60), 2);
    b.put(".");
    b.put_uint(static_cast<std::uint64_t>(ts.tv_nsec / 1000), 6);
    b.put("Z");
}

const char* signal_name(int sig) {
    switch (sig) {
        case SIGSEGV: return "SIGSEGV";
        case SIGABRT: return "SIGABRT";
        case SIGBUS: return "SIGBUS";
        case SIGFPE: return "SIGFPE";
        case SIGILL: return "SIGILL";
        default: return "signal";
    }
}

void report_signal(int sig, const siginfo_t* info) {
    SafeBuf payload, location;
    payload.put("fatal signal ");
    payload.put(signal_name(sig));
    // On Linux si_pid and si_addr share storage, so si_code decides which of them may be read.
    if (info == nullptr || info->si_code <= 0) {  // sent by kill/raise/abort, not a fault
        location.put("raised by pid ");
        location.put_uint(info != nullptr ? static_cast<std::uint64_t>(info->si_pid) : 0);
    } else {
        location.put("address ");
        location.put_hex(reinterpret_cast<std::uintptr_t>(info->si_addr));
    }
    const bool bt = g_backtrace.load();
    void* frames[kMaxFrames];
    // Captured once, so the error stream and the log file show the same frames.
    const int nframes = bt ? ::backtrace(frames, kMaxFrames) : 0;

    SafeBuf head;
    head.put("[PANIC] ");
    head.put(payload.view());
    head.put(" at ");
    head.put(location.view());
    head.put("\n");
    write_fd(STDERR_FILENO, head.view());
    if (bt) {
        ::backtrace_symbols_fd(frames, nframes, STDERR_FILENO);
    } else {
        write_fd(STDERR_FILENO, kDisabled);
        write_fd(STDERR_FILENO, "\n");
    }

    const int fd = g_log_fd_of != nullptr ? g_log_fd_of() : -1;
    if (fd < 0) return;
    // Built by hand in the logger's line layout and written straight to the descriptor: the
    // interrupted thread may hold a sink's mutex, and going through the logger could then
    // deadlock.
    SafeBuf line;
    put_utc_timestamp(line);
    line.put(" ERROR panic: PANIC: ");
    line.put(payload.view());
    line.put(" at ");
    line.put(location.view());
    line.put(" location=");
    line.put(location.view());
    line.put(" payload=\"");
    line.put(payload.view());
    line.put("\" backtrace=");
    // With capture on, the line ends at "backtrace=" and the frames follow on lines of their own.
    if (!bt) line.put(kDisabled);
    line.put("\n");
    write_fd(fd, line.view());
    if (bt) ::backtrace_symbols_fd(frames, nframes, fd);
}

extern "C" void on_fatal_signal(int sig, siginfo_t* info, void* context) {
    const int saved_errno = errno;
    if (!g_reported.exchange(true)) report_signal(sig, info);
    for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
        if (kFatalSignals[i] != sig) continue;
        // SA_SIGINFO tells which handler member is valid; SIG_DFL and SIG_IGN are markers and must
        // not be called.
        const struct sigaction& prev = g_previous_actions[i];
        // A handler installed before ours (a sanitizer's, say) still gets its say.
        if ((prev.sa_flags & SA_SIGINFO) != 0 && prev.sa_sigaction != nullptr) {
            prev.sa_sigaction(sig, info, context);
        } else if ((prev.sa_flags & SA_SIGINFO) == 0 && prev.sa_handler != SIG_DFL && prev.sa_handler != SIG_IGN &&
                   prev.sa_handler != nullptr) {
            prev.sa_handler(sig);
        }
    }
    errno = saved_errno;
    ::signal(sig, SIG_DFL);
    ::raise(sig);  // delivered with the default action once this handler returns
}

// For ordinary context only, since it allocates and takes the logger's locks. The log line is
// subject to the filter, and its backtrace's line breaks are escaped; the block is written
// directly, whatever the filter says.
void report(std::string_view payload, std::string_view location) {
    const std::string bt = capture_backtrace(g_backtrace.load());
    error("panic", "PANIC: {} at {} location={} payload=\"{}\" backtrace={}", payload, location, location, payload, bt);
    const std::string block = format_panic_block(payload, location, bt);
    write_fd(STDERR_FILENO, block);
}

void on_terminate() {
    if (!g_reported.exchange(true)) {
        const std::exception_ptr e = std::current_exception();
        report(e ? panic_payload(e) : std::string("std::terminate called without an active exception"),
               "<unknown location>");
    }
    // The previous handler normally does not return; the abort covers the case where there is
    // none.
    if (g_previous_terminate != nullptr) g_previous_terminate();
    std::abort();
}

constexpr std::size_t kSignalStackBytes = 64 * 1024;

// A null first argument only queries. The alternate stack belongs to the calling thread, so the
// answer holds for that thread alone.
bool has_signal_stack() {
    stack_t current{};
    return sigaltstack(nullptr, &current) == 0 && (current.ss_flags & SS_DISABLE) == 0;
}

}  // namespace

// Gives the calling thread a stack for on_fatal_signal, which could not run on the thread's own
// stack once that has overflowed. An existing alternate stack is left in place.
SignalStack::SignalStack() {
    if (has_signal_stack()) return;
    memory_ = new char[kSignalStackBytes];
    stack_t ss{};
    ss.ss_sp = memory_;
    ss.ss_size = kSignalStackBytes;
    if (sigaltstack(&ss, nullptr) != 0) {
        delete[] memory_;
        memory_ = nullptr;
    }
}

// Must run on the thread that constructed the object. The stack is disabled before its memory is
// freed, or a later signal would run on freed memory.
SignalStack::~SignalStack() {
    if (memory_ == nullptr) return;
    stack_t ss{};
    ss.ss_flags = SS_DISABLE;
    sigaltstack(&ss, nullptr);
    delete[] memory_;
}

// Rethrowing is the way to learn the exception's type; a thrown int, say, ends in the catch-all
// and yields the fixed text.
std::string panic_payload(std::exception_ptr e) {
    if (!e) return "<non-string panic payload>";
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s != nullptr ? s : "<non-string panic payload>";
    } catch (...) {
        return "<non-string panic payload>";
    }
}

std::string format_panic_block(std::string_view payload, std::string_view location, std::string_view backtrace) {
    return fmt::format("[PANIC] {} at {}\n{}\n", payload, location, backtrace);
}

std::string capture_backtrace(bool enabled) {
    if (!enabled) return std::string(kDisabled);
    void* frames[kMaxFrames];
    const int n = ::backtrace(frames, kMaxFrames);
    char** symbols = ::backtrace_symbols(frames, n);
    std::string out;
    for (int i = 0; i < n; ++i) {
        if (i > 0) out += '\n';
        out += fmt::format("{:>3}: {}", i, symbols != nullptr ? symbols[i] : "?");
    }
    // backtrace_symbols returns one block that also holds the strings, so a single free suffices;
    // null is harmless here.
    std::free(symbols);
    return out;
}

void install_panic_hook(bool backtrace, int (*log_fd)()) {
    static std::once_flag once;
    // A second pass would save our own handlers as the previous ones, and they would then call
    // themselves. Arguments of later calls are ignored.
    std::call_once(once, [&] {
        g_backtrace = backtrace;
        g_log_fd_of = log_fd;
        if (backtrace) {
            void* warm[1];
            ::backtrace(warm, 1);  // loads the unwinder now, not inside a signal handler
        }
        g_previous_terminate = std::set_terminate(on_terminate);
        if (!has_signal_stack()) {  // the installing thread: main, in practice
            // Static because it stays registered after this function returns.
            static char main_stack[kSignalStackBytes];
            stack_t ss{};
            ss.ss_sp = main_stack;
            ss.ss_size = sizeof main_stack;
            sigaltstack(&ss, nullptr);
        }
        for (std::size_t i = 0; i < std::size(kFatalSignals); ++i) {
            struct sigaction sa {};
            sa.sa_sigaction = on_fatal_signal;
            // SA_ONSTACK selects the alternate stack, which makes a stack overflow reportable.
            sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&sa.sa_mask);
            sigaction(kFatalSignals[i], &sa, &g_previous_actions[i]);
        }
    });
}

void panic(std::string_view message, std::source_location where) {
    if (!g_reported.exchange(true)) report(message, fmt::format("{}:{}", where.file_name(), where.line()));
    std::abort();
}

}  // namespace qm::log
