/*
 * Runs requests over libcurl and reads either the answer's headers or its body. probe_url and
 * fetch_to_memory share one pattern: each hop checks the address, builds a fresh CurlHandle,
 * performs the request, then returns or takes the redirect target as the next address. libcurl
 * follows no redirect itself, so a target meets check_download_url before it is contacted. Size
 * headers pass through parse_size_header, and refused addresses are shown through display_url.
 */
#include "platform/model_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

#include "platform/model_http_parts.hpp"

namespace qm::platform {

using http_parts::CurlHandle;
using http_parts::common_setup;
using http_parts::init_curl_once;

namespace {

std::string lower(std::string s) {
    // std::tolower is undefined for negative values, so the parameter is unsigned char for bytes
    // from 0x80 up.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

}  // namespace

std::string display_url(std::string_view url) {
    init_curl_once();
    const std::string text(url);
    CURLU* u = curl_url();
    if (u == nullptr) return "<address>";
    // Remains the result when parsing or rebuilding fails, so the raw text, which may hold a
    // password, is not echoed.
    std::string out = "<invalid address>";
    if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
        // Setting a part to null removes it: /f?sig=1#x comes out as /f.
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
    // With flags 0 libcurl guesses no scheme, so an address without one is refused here.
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
    // libcurl returns an IPv6 host with its brackets. The comparison is by exact text, so the name
    // localhost is refused.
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
        // "bytes 0-0/1234" leaves "1234"; a second slash makes the value malformed.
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
        // Tests before multiplying, so n never wraps. With n at 1844674407370955161, a last digit
        // of 5 gives exactly UINT64_MAX and passes, while 6 lowers the limit to
        // 1844674407370955160 and is refused.
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    if (n == 0) return std::nullopt;
    return n;
}

Result<ProbeResponse> probe_url(const std::string& start, ProbeMethod method, const HttpOptions& o) {
    if (auto ok = check_download_url(start); !ok) return std::unexpected(ok.error());
    std::string url = start;
    // The first request is hop 0, so max_redirects = 10 allows eleven requests.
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
        // The unary plus turns the lambda into a plain function pointer; curl_easy_setopt is
        // variadic and would not convert it.
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, +[](char*, size_t, size_t, void* flag) -> size_t {
            *static_cast<bool*>(flag) = true;
            return 0;
        });
        const CURLcode code = curl_easy_perform(c.h);
        // Returning 0 from the callback makes libcurl report CURLE_WRITE_ERROR. Together with
        // body_started that means an answer arrived, so its status and headers can be read; any
        // other error is a real failure.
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

// Borrows objects of one hop in fetch_to_memory, which must outlive curl_easy_perform.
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
    // Returning len reports the piece as consumed, so the request ends normally and the redirect
    // or status can still be read.
    if (status < 200 || status >= 300) return len;  // redirect and error bodies are not kept
    // Checked before appending, so the body never exceeds the cap: with a cap of 100 and 80 bytes
    // held, a piece of 30 is dropped whole and ends the request.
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
        // Must follow common_setup, whose own user agent this replaces.
        if (!request.user_agent.empty()) curl_easy_setopt(c.h, CURLOPT_USERAGENT, request.user_agent.c_str());
        if (!request.ca_file.empty()) curl_easy_setopt(c.h, CURLOPT_CAINFO, request.ca_file.c_str());
        // libcurl keeps only a pointer to the list, so the handle owns it until its destructor
        // frees it after the transfer.
        for (const auto& h : request.headers) c.headers = curl_slist_append(c.headers, h.c_str());
        if (c.headers != nullptr) curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, c.headers);
        MemoryResponse out;
        MemoryState st{&c, &request, &out.body};
        curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, on_memory_body);
        curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &st);
        const CURLcode code = curl_easy_perform(c.h);
        // Comes before the code check, because a capped body also ends in CURLE_WRITE_ERROR, which
        // would hide the reason.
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
                // A missing, malformed or zero length yields no number, and the comparison is
                // skipped.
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

}  // namespace qm::platform
