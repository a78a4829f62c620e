#include "platform/model_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <system_error>

#include <unistd.h>

#include "platform/file_io.hpp"

namespace qm::platform {
namespace {

void report(const HttpOptions& options, const std::string& line) {
    if (options.on_warning) options.on_warning(line);
}

void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlHandle {
    CURL* h = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    CurlHandle() : h((init_curl_once(), curl_easy_init())) {}
    ~CurlHandle() {
        if (headers != nullptr) curl_slist_free_all(headers);
        if (h != nullptr) curl_easy_cleanup(h);
    }
    CurlHandle(const CurlHandle&) = delete;
    CurlHandle& operator=(const CurlHandle&) = delete;

    std::string error_text(CURLcode code) const {
        std::string s = curl_easy_strerror(code);
        if (errbuf[0] != '\0') s += fmt::format(" ({})", errbuf);
        return s;
    }
    long status() const {
        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        return code;
    }
    std::optional<std::string> header(const char* name) const {
        curl_header* hdr = nullptr;
        if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK || hdr == nullptr) return std::nullopt;
        return std::string(hdr->value);
    }
    // The address of a redirect answer, or nothing.
    std::optional<std::string> redirect() const {
        const long s = status();
        if (s < 300 || s >= 400) return std::nullopt;
        char* next = nullptr;
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
        if (next == nullptr) return std::nullopt;
        return std::string(next);
    }
};

void common_setup(CurlHandle& c, const std::string& url, const HttpOptions& o) {
    CURL* h = c.h;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, c.errbuf);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects are followed by hand, each one checked against the address rule.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    const long stall_secs = std::max<long>(1, static_cast<long>((o.stall_timeout.count() + 999) / 1000));
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, stall_secs);
    curl_easy_setopt(h, CURLOPT_USERAGENT, "quillmere-model-download");
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace

std::string display_url(std::string_view url) {
    init_curl_once();
    const std::string text(url);
    CURLU* u = curl_url();
    if (u == nullptr) return "<address>";
    std::string out = "<invalid address>";
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        for (auto part : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_QUERY, CURLUPART_FRAGMENT})
            curl_url_set(u, part, nullptr, 0);
        char* shown = nullptr;
        if (curl_url_get(u, CURLUPART_URL, &shown, 0) == CURLUE_OK && shown != nullptr) out = shown;
        curl_free(shown);
    }
    curl_url_cleanup(u);
    return out;
}

Result<void> check_download_url(std::string_view url) {
    init_curl_once();
    CURLU* u = curl_url();
    if (u == nullptr) return fail("out of memory");
    const std::string text(url);
    const auto done = [&] { curl_url_cleanup(u); };
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) {
        done();
        return fail("not a valid address: {}", display_url(text));
    }
    char* scheme = nullptr;
    char* host = nullptr;
    curl_url_get(u, CURLUPART_SCHEME, &scheme, 0);
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    const std::string s = scheme ? lower(scheme) : "";
    const std::string h = host ? lower(host) : "";
    curl_free(scheme);
    curl_free(host);
    done();
    if (s == "https" && !h.empty()) return {};
    if (s == "http" && (h == "127.0.0.1" || h == "[::1]")) return {};
    if (s == "http") return fail("plain http is only accepted for 127.0.0.1 and ::1, use https: {}", display_url(text));
    return fail("only https addresses are accepted: {}", display_url(text));
}

std::optional<std::uint64_t> parse_size_header(std::string_view value, bool after_slash) {
    for (char c : value)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return std::nullopt;
    if (after_slash) {
        const auto slash = value.find('/');
        if (slash == std::string_view::npos) return std::nullopt;
        value = value.substr(slash + 1);
        if (value.find('/') != std::string_view::npos) return std::nullopt;
    }
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.remove_suffix(1);
    if (!value.empty() && value.front() == '+') value.remove_prefix(1);
    if (value.empty() || value.size() > 20) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (n == 0) return std::nullopt;
    return n;
}

Result<ProbeResponse> probe_url(const std::string& start, ProbeMethod method, const HttpOptions& o) {
    if (auto ok = check_download_url(start); !ok) return std::unexpected(ok.error());
    std::string url = start;
    for (int hop = 0; hop <= o.max_redirects; ++hop) {
        CurlHandle c;
        if (c.h == nullptr) return fail("curl_easy_init failed");
        common_setup(c, url, o);
        bool body_started = false;
        if (method == ProbeMethod::head) {
            curl_easy_setopt(c.h, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(c.h, CURLOPT_RANGE, "0-0");
        }
        // The body is never read: the first byte of it ends the request.
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &body_started);
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void* flag) -> size_t {
            *static_cast<bool*>(flag) = true;
            return 0;
        });
        const CURLcode code = curl_easy_perform(c.h);
        if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && body_started)) return fail("{}", c.error_text(code));
        if (auto next = c.redirect()) {
            if (auto ok = check_download_url(*next); !ok) return fail("redirect refused: {}", ok.error().message);
            url = *next;
            continue;
        }
        return ProbeResponse{c.status(), c.header("Content-Range"), c.header("Content-Length")};
    }
    return fail("too many redirects (more than {})", o.max_redirects);
}

namespace {

struct MemoryState {
    CurlHandle* curl = nullptr;
    const MemoryFetch* request = nullptr;
    std::string* body = nullptr;
    bool capped = false;
};

size_t on_memory_body(char* data, size_t one, size_t n, void* user) {
    auto& st = *static_cast<MemoryState*>(user);
    const size_t len = one * n;
    const long status = st.curl->status();
    if (status < 200 || status >= 300) return len;  // redirect and error bodies are not kept
    if (st.request->max_bytes > 0 && st.body->size() + len > st.request->max_bytes) {
        st.capped = true;
        return 0;
    }
    st.body->append(data, len);
    if (st.request->on_chunk) {
        std::optional<std::uint64_t> length;
        if (auto h = st.curl->header("Content-Length")) length = parse_size_header(*h, false);
        st.request->on_chunk(len, length);
    }
    return len;
}

Result<void> check_fetch_url(const std::string& url, bool https_only) {
    if (auto ok = check_download_url(url); !ok) return ok;
    if (https_only && !lower(url.substr(0, 8)).starts_with("https://"))
        return fail("only https addresses are accepted: {}", display_url(url));
    return {};
}

}  // namespace

Result<MemoryResponse> fetch_to_memory(const std::string& start, const MemoryFetch& request, const HttpOptions& o) {
    std::string url = start;
    for (int hop = 0; hop <= o.max_redirects; ++hop) {
        if (auto ok = check_fetch_url(url, request.https_only); !ok) {
            if (hop == 0) return std::unexpected(ok.error());
            return fail("redirect refused: {}", ok.error().message);
        }
        CurlHandle c;
        if (c.h == nullptr) return fail("curl_easy_init failed");
        common_setup(c, url, o);
        if (!request.user_agent.empty()) curl_easy_setopt(c.h, CURLOPT_USERAGENT, request.user_agent.c_str());
        if (!request.ca_file.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, request.ca_file.c_str());
        for (const auto& h : request.headers) c.headers = curl_slist_append(c.headers, h.c_str());
        if (c.headers != nullptr) curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
        MemoryResponse out;
        MemoryState st{&c, &request, &out.body};
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_memory_body);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &st);
        const CURLcode code = curl_easy_perform(c.h);
        if (st.capped) return fail("the answer is larger than {} bytes", request.max_bytes);
        if (code != CURLE_OK) return fail("{}", c.error_text(code));
        if (auto next = c.redirect()) {
            url = *next;
            continue;
        }
        out.status = c.status();
        // A body cut short of its announced length is a failed transfer, not a smaller file.
        if (out.status >= 200 && out.status < 300) {
            if (auto h = c.header("Content-Length")) {
                if (auto n = parse_size_header(*h, false); n && *n != out.body.size())
                    return fail("transfer ended after {} of {} bytes", out.body.size(), *n);
            }
        } else {
            out.body.clear();
        }
        return out;
    }
    return fail("too many redirects (more than {})", o.max_redirects);
}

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

}  // namespace

ResumableTransfer::Attempt ResumableTransfer::attempt(bool& progressed) {
    const auto set_error = [this](std::string e) {
        std::lock_guard lock(mutex_);
        last_error_ = std::move(e);
    };
    if (stop_.load()) return Attempt::stopped;
    std::uint64_t offset = file_size_or_zero(working_);
    std::optional<std::string> validator;
    if (offset > 0) {
        if (auto v = platform::read_file(validator_path(working_)); v && !v->empty()) validator = *v;
    }
    // Bytes that cannot be proven to belong to the file on the server are not kept.
    if (offset > 0 && (!validator || (expected_ > 0 && offset > expected_))) {
        remove_quietly(working_);
        offset = 0;
    }
    downloaded_.store(offset);
    if (expected_ > 0 && offset == expected_) return Attempt::completed;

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
        common_setup(c, url, options_);
        std::string range;
        if (offset > 0) {
            range = fmt::format("{}-", offset);
            curl_easy_setopt(c.h, CURLOPT_RANGE, range.c_str());
            c.headers = curl_slist_append(c.headers, ("If-Range: " + *validator).c_str());
            curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
        }
        AttemptState st;
        st.self = this;
        st.options = &options_;
        st.curl = &c;
        st.working = working_;
        st.offset = offset;
        st.expected = expected_;
        st.downloaded = &downloaded_;
        st.total = &total_;
        st.stop = &stop_;
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &st);
        curl_easy_setopt(c.h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(c.h, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(c.h, CURLOPT_XFERINFODATA, &st);
        const CURLcode code = curl_easy_perform(c.h);
        if (!st.decided && !(c.status() >= 300 && c.status() < 400) && code == CURLE_OK) {
            // An answer without a body (an empty file, or a refusal without text).
            (void)decide(st);
        }
        if (st.file != nullptr) {
            std::fflush(st.file);
            if (code == CURLE_OK && !st.oversize) ::fsync(fileno(st.file));
            std::fclose(st.file);
        }
        progressed = progressed || st.written > 0;
        if (stop_.load()) return Attempt::stopped;
        if (auto next = c.redirect(); next && !st.writing) {
            url = *next;
            continue;
        }
        if (st.io_error) {
            set_error(fmt::format("cannot write {}", working_.string()));
            return Attempt::failed;
        }
        if (st.oversize) {
            set_error(fmt::format("the server sent more than the expected {} bytes", expected_));
            return Attempt::failed;
        }
        if (st.bad_range) {
            remove_quietly(working_);
            remove_quietly(validator_path(working_));
            set_error("the server answered another range than asked for");
            return Attempt::retry;
        }
        if (st.refused_status != 0) {
            const long s = st.refused_status;
            if (s == 416 && offset > 0) {
                // Nothing left to send: complete when the server's size is what we hold.
                if (auto cr = c.header("Content-Range"); cr && parse_size_header(*cr, true) == offset) {
                    total_.store(offset);
                    return Attempt::completed;
                }
                remove_quietly(working_);
                remove_quietly(validator_path(working_));
                set_error("HTTP 416");
                return Attempt::retry;
            }
            set_error(fmt::format("HTTP {}", s));
            return (s >= 500 || s == 429) ? Attempt::retry : Attempt::failed;
        }
        if (code != CURLE_OK) {
            set_error(c.error_text(code));
            return Attempt::retry;
        }
        const std::uint64_t t = total_.load();
        if (t > 0 && st.size != t) {
            set_error(fmt::format("got {} of {} bytes", st.size, t));
            return Attempt::retry;
        }
        return Attempt::completed;
    }
    set_error(fmt::format("too many redirects (more than {})", options_.max_redirects));
    return Attempt::failed;
}

}  // namespace qm::platform
