#include "core/log/logger.hpp"

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/details/os.h>
#include <spdlog/spdlog.h>

#include "platform/data_dirs.hpp"

namespace qm::log {
namespace {

constexpr std::string_view kLog = "quillmere_lib::core::logger";

std::optional<std::string_view> env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string_view(v);
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::error: return spdlog::level::err;
        case Level::warn: return spdlog::level::warn;
        case Level::info: return spdlog::level::info;
        case Level::debug: return spdlog::level::debug;
        case Level::trace: return spdlog::level::trace;
    }
    return spdlog::level::info;
}

// Upper-case level names, right-aligned to five columns.
std::string_view level_text(spdlog::level::level_enum level) {
    switch (level) {
        case spdlog::level::trace: return "TRACE";
        case spdlog::level::debug: return "DEBUG";
        case spdlog::level::info: return " INFO";
        case spdlog::level::warn: return " WARN";
        default: return "ERROR";
    }
}

void append(spdlog::memory_buf_t& dest, std::string_view text) { dest.append(text.data(), text.data() + text.size()); }

// The first place from `i` on that holds a byte append_escaped may escape (a control byte but
// tab, DEL, or the lead byte 0xc2 of a C1 control), or else a place at most 15 bytes before the
// end from which the rest is looked at byte by byte.
std::size_t next_unusual(std::string_view text, std::size_t i) {
#if defined(__SSE2__)
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i control = _mm_andnot_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\t')),
                                                 _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
        const __m128i other = _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(0x7f)),
                                           _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(0xc2))));
        if (const int mask = _mm_movemask_epi8(_mm_or_si128(control, other)); mask != 0)
            return i + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(mask)));
    }
#endif
    return i;
}

// The message with its control characters escaped: a line break, a carriage return or a
// terminal escape sequence from a file name or a request would otherwise forge log lines or
// act on the terminal that reads the log. Tabs stay; C1 controls (U+0080..U+009F, read as
// escapes by some terminals) are escaped too.
void append_escaped(spdlog::memory_buf_t& dest, std::string_view text) {
    std::size_t plain = 0;  // start of the run not yet copied
    const auto escape = [&](std::size_t at, std::size_t width, std::string_view as) {
        dest.append(text.data() + plain, text.data() + at);
        append(dest, as);
        plain = at + width;
    };
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Most messages hold nothing to escape: sixteen bytes a step up to the next that may.
        if (const std::size_t next = next_unusual(text, i); next != i) {
            i = next;
            if (i >= text.size()) break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') escape(i, 1, "\\n");
        else if (c == '\r') escape(i, 1, "\\r");
        else if ((c < 0x20 && c != '\t') || c == 0x7f) escape(i, 1, fmt::format("\\x{:02x}", c));
        else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                 static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            escape(i, 2, fmt::format("\\u{:04x}", static_cast<unsigned char>(text[i + 1])));
            ++i;
        }
    }
    dest.append(text.data() + plain, text.data() + text.size());
}

// "2025-03-01T08:30:12.123456Z" (UTC); the text up to the second is kept a thread from one
// line to the next, as a second holds many lines.
void append_time(spdlog::memory_buf_t& dest, spdlog::log_clock::time_point when) {
    using namespace std::chrono;
    const auto since = when.time_since_epoch();
    const std::time_t second = duration_cast<seconds>(since).count();
    thread_local std::time_t cached_second = std::numeric_limits<std::time_t>::min();
    thread_local char cached[32];
    thread_local int cached_size = 0;
    if (second != cached_second) {
        std::tm tm{};
        gmtime_r(&second, &tm);
        cached_size = std::snprintf(cached, sizeof cached, "%d-%02d-%02dT%02d:%02d:%02d.", tm.tm_year + 1900,
                                    tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        cached_second = second;
    }
    dest.append(cached, cached + cached_size);
    const auto micros = static_cast<unsigned>(std::abs((duration_cast<microseconds>(since) - seconds(second)).count()));
    char digits[7];
    for (int i = 5, v = static_cast<int>(micros); i >= 0; --i, v /= 10) digits[i] = static_cast<char>('0' + v % 10);
    digits[6] = 'Z';
    dest.append(digits, digits + 7);
}

// The line layout (see make_line_formatter), the level marked as the colour range.
void format_line(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) {
    append_time(dest, msg.time);
    append(dest, " ");
    msg.color_range_start = dest.size();
    append(dest, level_text(msg.level));
    msg.color_range_end = dest.size();
    append(dest, " ");
    dest.append(msg.logger_name.data(), msg.logger_name.data() + msg.logger_name.size());
    append(dest, ": ");
    append_escaped(dest, std::string_view(msg.payload.data(), msg.payload.size()));
    append(dest, "\n");
}

class LineFormatter final : public spdlog::formatter {
public:
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override { format_line(msg, dest); }
    std::unique_ptr<formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

void write_all_to(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a log line must never take the caller down
        data += n;
        size -= static_cast<std::size_t>(n);
    }
}

// An output of whole lines. A line of our own is formatted once for every output (write_line);
// one through spdlog's own loggers (the libraries') is formatted by the sink as spdlog does.
class LineSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    void write_line(const spdlog::memory_buf_t& line, const spdlog::details::log_msg& msg) {
        std::lock_guard lock(mutex_);
        put(line, msg);
    }

protected:
    virtual void put(const spdlog::memory_buf_t& line, const spdlog::details::log_msg& msg) = 0;
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        put(buf, msg);
    }
    void flush_() override {}
};

class DailyFileSink final : public LineSink {
public:
    explicit DailyFileSink(std::unique_ptr<DailyLogFile> file) : file_(std::move(file)) {}
    int fd() const { return file_->fd(); }

protected:
    void put(const spdlog::memory_buf_t& line, const spdlog::details::log_msg& msg) override {
        file_->append(std::string_view(line.data(), line.size()), msg.time);
    }

private:
    std::unique_ptr<DailyLogFile> file_;
};

// The error stream, the level in its colour on a colour terminal (the codes spdlog's colour
// sink writes), each line in one write.
class StderrSink final : public LineSink {
public:
    explicit StderrSink(bool color)
        : color_(color && spdlog::details::os::in_terminal(stderr) && spdlog::details::os::is_color_terminal()) {}

protected:
    void put(const spdlog::memory_buf_t& line, const spdlog::details::log_msg& msg) override {
        if (!color_ || msg.color_range_end <= msg.color_range_start) {
            write_all_to(STDERR_FILENO, line.data(), line.size());
            return;
        }
        spdlog::memory_buf_t colored;
        colored.append(line.data(), line.data() + msg.color_range_start);
        append(colored, level_color(msg.level));
        colored.append(line.data() + msg.color_range_start, line.data() + msg.color_range_end);
        append(colored, "\033[m");
        colored.append(line.data() + msg.color_range_end, line.data() + line.size());
        write_all_to(STDERR_FILENO, colored.data(), colored.size());
    }

private:
    static std::string_view level_color(spdlog::level::level_enum level) {
        switch (level) {
            case spdlog::level::trace: return "\033[37m";
            case spdlog::level::debug: return "\033[36m";
            case spdlog::level::info: return "\033[32m";
            case spdlog::level::warn: return "\033[33m\033[1m";
            case spdlog::level::err: return "\033[31m\033[1m";
            case spdlog::level::critical: return "\033[1m\033[41m";
            default: return "\033[m";
        }
    }
    bool color_;
};

struct Pipeline {
    Filter filter;
    std::vector<std::shared_ptr<LineSink>> sinks;
};

std::shared_ptr<LineSink> make_stderr_sink(bool color) {
    auto sink = std::make_shared<StderrSink>(color);
    sink->set_formatter(make_line_formatter());
    return sink;
}

// Before init_logging (and in worker processes): the error stream with the same filter rules.
const Pipeline& early_pipeline() {
    static const Pipeline* p = [] {
        const auto no_color = env("NO_COLOR");
        auto* pipe = new Pipeline{choose_filter(env("QUILLMERE_LOG"), env("QUILLMERE_DEBUG")), {}};
        pipe->sinks.push_back(make_stderr_sink(!(no_color && !no_color->empty())));
        return pipe;
    }();
    return *p;
}

std::atomic<const Pipeline*> g_pipeline{nullptr};  // set once; lives for the process
std::atomic<int> g_log_fd{-1};

const Pipeline& pipeline() {
    const Pipeline* p = g_pipeline.load(std::memory_order_acquire);
    return p != nullptr ? *p : early_pipeline();
}

}  // namespace

std::unique_ptr<spdlog::formatter> make_line_formatter() { return std::make_unique<LineFormatter>(); }

LogOptions log_options_from_env() {
    LogOptions o;
    o.folder = platform::config_dir() / "logs";
    o.filter = choose_filter(env("QUILLMERE_LOG"), env("QUILLMERE_DEBUG"));
    const auto no_color = env("NO_COLOR");
    o.color = !(no_color && !no_color->empty());
    o.backtrace = env("QUILLMERE_BACKTRACE") == std::optional<std::string_view>("1");
    return o;
}

Result<void> init_logging() {
    static std::once_flag once;
    std::call_once(once, [] { (void)init_logging(log_options_from_env()); });
    return {};
}

Result<void> init_logging(const LogOptions& options) {
    static std::once_flag once;
    std::call_once(once, [&] {
        std::error_code ec;
        fs::create_directories(options.folder, ec);

        auto* pipe = new Pipeline{options.filter, {}};
        std::shared_ptr<DailyFileSink> file_sink;
        if (auto file = DailyLogFile::open(options.folder, options.clock)) {
            file_sink = std::make_shared<DailyFileSink>(std::move(*file));
            file_sink->set_formatter(make_line_formatter());
            pipe->sinks.push_back(file_sink);
        } else {
            std::fprintf(stderr, "[Logger] File logging unavailable (%s), using console only\n",
                         file.error().message.c_str());
        }
        pipe->sinks.push_back(make_stderr_sink(options.color));
        if (file_sink) g_log_fd.store(file_sink->fd());
        g_pipeline.store(pipe, std::memory_order_release);

        // Libraries that log through spdlog's default logger reach the same outputs.
        auto lib = std::make_shared<spdlog::logger>("spdlog", pipe->sinks.begin(), pipe->sinks.end());
        lib->set_level(pipe->filter.enabled("spdlog", Level::info) ? spdlog::level::info : spdlog::level::warn);
        spdlog::set_default_logger(std::move(lib));

        info(kLog, "Logging system initialized log_dir={}", options.folder.string());
    });
    return {};
}

void discard_all_messages() {
    // A filter without directives passes nothing; there are no outputs either.
    static const Pipeline silent{Filter{}, {}};
    g_pipeline.store(&silent, std::memory_order_release);
    // spdlog's own default logger writes to standard output, a worker's protocol channel.
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("spdlog"));
    spdlog::set_level(spdlog::level::off);
}

bool enabled(std::string_view target, Level level) { return pipeline().filter.enabled(target, level); }

void write(std::string_view target, Level level, std::string_view message) {
    const Pipeline& p = pipeline();
    if (p.sinks.empty()) return;
    // Formatted once, whatever the number of outputs.
    const spdlog::details::log_msg msg(spdlog::source_loc{}, target, to_spdlog(level), message);
    spdlog::memory_buf_t line;
    try {
        format_line(msg, line);
    } catch (...) {
        return;  // a log line must never take the caller down
    }
    for (const auto& sink : p.sinks) {
        try {
            sink->write_line(line, msg);
        } catch (...) {
            // A log line must never take the caller down.
        }
    }
}

int log_file_fd() { return g_log_fd.load(); }

}  // namespace qm::log
