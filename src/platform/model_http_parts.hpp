// model_http_parts: what the in-memory fetches and the resumable transfer of model_http share:
// a libcurl easy handle with the common setup (address, time-outs, redirects followed by hand),
// the warning hook and two quiet file helpers. Internal to platform/model_http*.
#pragma once

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>

#include "platform/model_http.hpp"

namespace qm::platform::http_parts {

inline void report(const HttpOptions& options, const std::string& line) {
    if (options.on_warning) options.on_warning(line);
}

inline void init_curl_once() {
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

inline void common_setup(CurlHandle& c, const std::string& url, const HttpOptions& o) {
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

inline std::uint64_t file_size_or_zero(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : n;
}

inline void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove(p, ec);
}

}  // namespace qm::platform::http_parts
