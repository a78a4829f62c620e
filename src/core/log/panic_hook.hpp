// panic_hook: the last words of a dying process. An uncaught exception (std::terminate) or a
// fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL) writes "[PANIC] <payload> at <location>"
// and a backtrace (only with QUILLMERE_BACKTRACE=1) to the error stream and the log, then hands
// over to the handler installed before (the terminate handler; the signal's default action).
#pragma once

#include <exception>
#include <source_location>
#include <string>
#include <string_view>

namespace qm::log {

// Installs both hooks once per process; later calls do nothing. `log_fd` returns the
// descriptor of the log file (or -1); the signal path writes there without locks.
void install_panic_hook(bool backtrace, int (*log_fd)());

// A stack of its own for the signal handler on the calling thread, so that a stack overflow
// is reported too. The main thread gets one from install_panic_hook; threads we start hold one
// for their lifetime. Does nothing where the thread already has one (a sanitizer's).
class SignalStack {
public:
    SignalStack();
    ~SignalStack();
    SignalStack(const SignalStack&) = delete;
    SignalStack& operator=(const SignalStack&) = delete;

private:
    char* memory_ = nullptr;
};

// A fatal error of our own: reported like an uncaught exception, with the caller's file:line.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

// Building blocks, pure.
std::string panic_payload(std::exception_ptr e);  // what(), a thrown text, else "<non-string panic payload>"
std::string format_panic_block(std::string_view payload, std::string_view location, std::string_view backtrace);
std::string capture_backtrace(bool enabled);  // frames, or a line saying backtraces are disabled

}  // namespace qm::log
