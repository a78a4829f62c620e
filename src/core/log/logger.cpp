#include "core/log/logger.hpp"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <spdlog/details/log_msg.h>
#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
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
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        std::string_view text;
        switch (msg.level) {
            case spdlog::level::trace: text = "TRACE"; break;
            case spdlog::level::debug: text = "DEBUG"; break;
            case spdlog::level::info: text = " INFO"; break;
            case spdlog::level::warn: text = " WARN"; break;
            default: text = "ERROR"; break;
        }
        dest.append(text.data(), text.data() + text.size());
    }
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// The message with its control characters escaped: a line break, a carriage return or a
// terminal escape sequence from a file name or a request would otherwise forge log lines or
// act on the terminal that reads the log. Tabs stay; C1 controls (U+0080..U+009F, read as
// escapes by some terminals) are escaped too.
class EscapedMessage final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
        const std::string_view text(msg.payload.data(), msg.payload.size());
        std::size_t plain = 0;  // start of the run not yet copied
        const auto escape = [&](std::size_t at, std::size_t width, std::string_view as) {
            dest.append(text.data() + plain, text.data() + at);
            dest.append(as.data(), as.data() + as.size());
            plain = at + width;
        };
        for (std::size_t i = 0; i < text.size(); ++i) {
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
    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

class DailyFileSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit DailyFileSink(std::unique_ptr<DailyLogFile> file) : file_(std::move(file)) {}
    int fd() const { return file_->fd(); }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        file_->append(std::string_view(buf.data(), buf.size()), msg.time);
    }
    void flush_() override {}

private:
    std::unique_ptr<DailyLogFile> file_;
};

struct Pipeline {
    Filter filter;
    std::vector<spdlog::sink_ptr> sinks;
};

spdlog::sink_ptr make_stderr_sink(bool color) {
    auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>(color ? spdlog::color_mode::automatic
                                                                             : spdlog::color_mode::never);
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

std::unique_ptr<spdlog::formatter> make_line_formatter() {
    auto f = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::string("\n"));
    f->add_flag<LevelFlag>('*').add_flag<EscapedMessage>('~').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %~");
    return f;
}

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
    const spdlog::details::log_msg msg(spdlog::source_loc{}, target, to_spdlog(level), message);
    for (const auto& sink : pipeline().sinks) {
        try {
            sink->log(msg);
        } catch (...) {
            // A log line must never take the caller down.
        }
    }
}

int log_file_fd() { return g_log_fd.load(); }

}  // namespace qm::log
