// The resumable transfer of model_http: the attempts of one file's download on a thread of its
// own, each resuming from the working file under the validator it was started with, retried
// with a growing pause while they make progress.
#include "platform/model_http.hpp"

#include <curl/curl.h>

#include <cstdio>

#include <unistd.h>

#include "platform/file_io.hpp"
#include "platform/model_http_parts.hpp"

namespace qm::platform {

using http_parts::common_setup;
using http_parts::CurlHandle;
using http_parts::file_size_or_zero;
using http_parts::remove_quietly;
using http_parts::report;

fs::path validator_path(const fs::path& working_file) {
    return working_file.parent_path() / (working_file.filename().string() + ".validator");
}

ResumableTransfer::ResumableTransfer(std::string url, fs::path working_file, std::uint64_t expected_total,
                                     HttpOptions options)
    : url_(std::move(url)), working_(std::move(working_file)), expected_(expected_total), options_(options) {}

ResumableTransfer::~ResumableTransfer() {
    stop();
    if (thread_.joinable()) thread_.join();
}

void ResumableTransfer::start() {
    downloaded_.store(file_size_or_zero(working_));
    thread_ = std::thread([this] { run(); });
}

void ResumableTransfer::stop() {
    {
        std::lock_guard lock(wait_mutex_);
        stop_.store(true);
    }
    wait_cv_.notify_all();
}

bool ResumableTransfer::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(wait_mutex_);
    return wait_cv_.wait_for(lock, limit, [this] { return ended_.load(); });
}

std::optional<std::string> ResumableTransfer::failure() const {
    std::lock_guard lock(mutex_);
    return failure_;
}

void ResumableTransfer::finish(bool ok, std::optional<std::string> why) {
    {
        std::lock_guard lock(mutex_);
        failure_ = std::move(why);
    }
    completed_.store(ok);
    {
        std::lock_guard lock(wait_mutex_);
        ended_.store(true);
    }
    wait_cv_.notify_all();
}

void ResumableTransfer::run() {
    int fruitless = 0;
    for (int attempts = 1;; ++attempts) {
        bool progressed = false;
        const Attempt a = attempt(progressed);
        if (a == Attempt::completed) return finish(true, std::nullopt);
        if (a == Attempt::stopped) return finish(false, std::string("stopped"));
        if (a == Attempt::failed) {
            std::optional<std::string> why;
            {
                std::lock_guard lock(mutex_);
                why = last_error_;
            }
            return finish(false, why);
        }
        fruitless = progressed ? 0 : fruitless + 1;
        std::string why;
        {
            std::lock_guard lock(mutex_);
            why = last_error_.value_or("transfer interrupted");
        }
        if (fruitless >= options_.attempts_without_progress || attempts >= options_.max_attempts)
            return finish(false, why);
        report(options_, fmt::format("[Download] transfer of {} interrupted at {} bytes ({}), resuming",
                                     display_url(url_), downloaded_.load(), why));
        const auto delay = options_.retry_delay * (1 << std::min(fruitless, 3));
        std::unique_lock lock(wait_mutex_);
        if (wait_cv_.wait_for(lock, delay, [this] { return stop_.load(); })) {
            lock.unlock();
            return finish(false, std::string("stopped"));
        }
    }
}

namespace {

// What one attempt's callbacks share.
struct AttemptState {
    ResumableTransfer* self = nullptr;
    const HttpOptions* options = nullptr;
    CurlHandle* curl = nullptr;
    fs::path working;
    std::uint64_t offset = 0;       // bytes kept from earlier attempts
    std::uint64_t expected = 0;     // 0: unknown
    std::atomic<std::uint64_t>* downloaded = nullptr;
    std::atomic<std::uint64_t>* total = nullptr;
    const std::atomic<bool>* stop = nullptr;
    std::FILE* file = nullptr;
    bool decided = false;      // the answer's status has been looked at
    bool writing = false;      // this answer's body goes into the file
    long refused_status = 0;   // an answer whose body is not the file
    bool bad_range = false;    // a partial answer that does not start where the file ends
    bool oversize = false;     // more bytes than the expected size
    bool io_error = false;
    std::uint64_t written = 0;  // this attempt
    std::uint64_t size = 0;     // the working file's size now
    std::string range;          // the Range asked for, empty for the whole file
};

// The first byte position of "bytes FIRST-LAST/TOTAL".
std::optional<std::uint64_t> range_start(std::string_view v) {
    if (v.rfind("bytes ", 0) != 0) return std::nullopt;
    v.remove_prefix(6);
    const auto dash = v.find('-');
    if (dash == 0 || dash == std::string_view::npos || dash > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : v.substr(0, dash)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

bool decide(AttemptState& st) {
    st.decided = true;
    const long status = st.curl->status();
    if (status >= 300 && status < 400) return true;  // a redirect's body: dropped
    bool restart = false;
    if (status == 206) {
        const auto range = st.curl->header("Content-Range");
        std::optional<std::uint64_t> start;
        if (range) {
            start = range_start(*range);
            if (auto t = parse_size_header(*range, true)) st.total->store(*t);
        }
        if (start != st.offset) {
            st.bad_range = true;
            return false;
        }
    } else if (status == 200) {
        // The whole file: the server ignores ranges, or the file changed since it was started.
        restart = true;
        if (auto len = st.curl->header("Content-Length"))
            st.total->store(parse_size_header(*len, false).value_or(0));
        else
            st.total->store(0);
    } else {
        st.refused_status = status;
        return false;
    }
    if (restart) {
        st.offset = 0;
        const auto validator = st.curl->header("ETag") ? st.curl->header("ETag") : st.curl->header("Last-Modified");
        if (validator) {
            if (auto w = platform::write_file_atomic(validator_path(st.working), *validator); !w) {
                report(*st.options, fmt::format("[Download] could not keep the validator of {}: {}",
                                                st.working.string(), w.error().message));
                remove_quietly(validator_path(st.working));
            }
        } else {
            remove_quietly(validator_path(st.working));
        }
    }
    st.file = std::fopen(st.working.c_str(), restart ? "wb" : "ab");
    if (st.file == nullptr) {
        st.io_error = true;
        return false;
    }
    st.size = st.offset;
    st.downloaded->store(st.size);
    st.writing = true;
    return true;
}

size_t on_body(char* data, size_t one, size_t n, void* user) {
    auto& st = *static_cast<AttemptState*>(user);
    const size_t bytes = one * n;
    if (!st.decided && !decide(st)) return 0;
    if (!st.writing) return bytes;
    if (std::fwrite(data, 1, bytes, st.file) != bytes) {
        st.io_error = true;
        return 0;
    }
    st.written += bytes;
    st.size += bytes;
    st.downloaded->store(st.size);
    if (st.expected > 0 && st.size > st.expected) {
        st.oversize = true;
        return 0;
    }
    return bytes;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<AttemptState*>(user)->stop->load() ? 1 : 0;
}

// Where the attempt starts: the bytes already in the working file when the validator they were
// fetched under is kept (and they are not more than expected), otherwise none.
struct ResumePoint {
    std::uint64_t offset = 0;
    std::optional<std::string> validator;
};
ResumePoint resume_point(const fs::path& working, std::uint64_t expected) {
    ResumePoint at{file_size_or_zero(working), std::nullopt};
    if (at.offset > 0) {
        if (auto v = platform::read_file(validator_path(working)); v && !v->empty()) at.validator = *v;
    }
    // Bytes that cannot be proven to belong to the file on the server are not kept.
    if (at.offset > 0 && (!at.validator || (expected > 0 && at.offset > expected))) {
        remove_quietly(working);
        at.offset = 0;
    }
    return at;
}

// The request of one hop: a resumed one asks for the rest under the validator.
void prepare_request(CurlHandle& c, AttemptState& st, const std::string& url, const HttpOptions& options,
                     const std::optional<std::string>& validator) {
    common_setup(c, url, options);
    if (st.offset > 0) {
        st.range = fmt::format("{}-", st.offset);
        curl_easy_setopt(c.h, CURLOPT_RANGE, st.range.c_str());
        c.headers = curl_slist_append(c.headers, ("If-Range: " + *validator).c_str());
        curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
    }
    curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &st);
    curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &st);
}

// After the request: an answer without a body is looked at too, and the file is closed (synced
// when the transfer ended well).
void close_answer(AttemptState& st, const CurlHandle& c, CURLcode code) {
    if (!st.decided && !(c.status() >= 300 && c.status() < 400) && code == CURLE_OK) {
        // An answer without a body (an empty file, or a refusal without text).
        (void)decide(st);
    }
    if (st.file != nullptr) {
        std::fflush(st.file);
        if (code == CURLE_OK && !st.oversize) ::fsync(fileno(st.file));
        std::fclose(st.file);
    }
}

// How an answer that is not a redirect ends the attempt, with the error of one that did not
// complete. `offset`: the bytes held when the attempt started.
struct AnswerEnd {
    enum Kind { completed, retry, failed } kind = completed;
    std::string error;
};
AnswerEnd judge_answer(const AttemptState& st, const CurlHandle& c, CURLcode code, std::uint64_t offset) {
    if (st.io_error) return {AnswerEnd::failed, fmt::format("cannot write {}", st.working.string())};
    if (st.oversize)
        return {AnswerEnd::failed, fmt::format("the server sent more than the expected {} bytes", st.expected)};
    if (st.bad_range) {
        remove_quietly(st.working);
        remove_quietly(validator_path(st.working));
        return {AnswerEnd::retry, "the server answered another range than asked for"};
    }
    if (st.refused_status != 0) {
        const long s = st.refused_status;
        if (s == 416 && offset > 0) {
            // Nothing left to send: complete when the server's size is what we hold.
            if (auto cr = c.header("Content-Range"); cr && parse_size_header(*cr, true) == offset) {
                st.total->store(offset);
                return {AnswerEnd::completed, {}};
            }
            remove_quietly(st.working);
            remove_quietly(validator_path(st.working));
            return {AnswerEnd::retry, "HTTP 416"};
        }
        return {(s >= 500 || s == 429) ? AnswerEnd::retry : AnswerEnd::failed, fmt::format("HTTP {}", s)};
    }
    if (code != CURLE_OK) return {AnswerEnd::retry, c.error_text(code)};
    const std::uint64_t t = st.total->load();
    if (t > 0 && st.size != t) return {AnswerEnd::retry, fmt::format("got {} of {} bytes", st.size, t)};
    return {AnswerEnd::completed, {}};
}

}  // namespace

ResumableTransfer::Attempt ResumableTransfer::attempt(bool& progressed) {
    const auto set_error = [this](std::string e) {
        std::lock_guard lock(mutex_);
        last_error_ = std::move(e);
    };
    if (stop_.load()) return Attempt::stopped;
    const ResumePoint at = resume_point(working_, expected_);
    downloaded_.store(at.offset);
    if (expected_ > 0 && at.offset == expected_) return Attempt::completed;

    std::string url = url_;
    for (int hop = 0; hop <= options_.max_redirects; ++hop) {
        if (auto ok = check_download_url(url); !ok) {
            set_error(hop == 0 ? ok.error().message : "redirect refused: " + ok.error().message);
            return Attempt::failed;
        }
        CurlHandle c;
        if (c.h == nullptr) {
            set_error("curl_easy_init failed");
            return Attempt::failed;
        }
        AttemptState st;
        st.self = this;
        st.options = &options_;
        st.curl = &c;
        st.working = working_;
        st.offset = at.offset;
        st.expected = expected_;
        st.downloaded = &downloaded_;
        st.total = &total_;
        st.stop = &stop_;
        prepare_request(c, st, url, options_, at.validator);
        const CURLcode code = curl_easy_perform(c.h);
        close_answer(st, c, code);
        progressed = progressed || st.written > 0;
        if (stop_.load()) return Attempt::stopped;
        if (auto next = c.redirect(); next && !st.writing) {
            url = *next;
            continue;
        }
        AnswerEnd end = judge_answer(st, c, code, at.offset);
        if (end.kind == AnswerEnd::completed) return Attempt::completed;
        set_error(std::move(end.error));
        return end.kind == AnswerEnd::retry ? Attempt::retry : Attempt::failed;
    }
    set_error(fmt::format("too many redirects (more than {})", options_.max_redirects));
    return Attempt::failed;
}

}  // namespace qm::platform
