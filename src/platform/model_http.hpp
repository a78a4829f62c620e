// model_http: the HTTP side of the model download, over libcurl. Only https addresses are
// fetched (plain http only to 127.0.0.1 or ::1, for local mirrors and tests), and every redirect
// is checked by the same rule before it is followed (at most 10). A stalled transfer (no byte
// for `stall_timeout`) ends its attempt.
//
// ResumableTransfer is the download manager of one file: on a thread of its own it fills the
// working file, resuming from the bytes already there with Range and If-Range (the validator
// the server gave when the file was started, kept beside the working file), so a file that
// changed on the server starts over instead of being spliced. A dropped or stalled connection
// is retried from where it stopped. It never renames the working file: the caller checks it.
// What the transfer recovers from on its own (a resumed connection, a validator it could not
// keep) goes to HttpOptions::on_warning as a finished line: this layer has no log of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/error.hpp"

namespace qm::platform {

namespace fs = std::filesystem;

struct HttpOptions {
    std::chrono::milliseconds connect_timeout{30'000};
    std::chrono::milliseconds stall_timeout{30'000};
    int max_redirects = 10;
    int attempts_without_progress = 5;  // a transfer gives up after this many fruitless attempts
    int max_attempts = 50;              // and after this many in all (a server that always drops)
    std::chrono::milliseconds retry_delay{1'000};  // doubled per fruitless attempt, at most 8x
    std::function<void(const std::string&)> on_warning;  // called on the transfer's thread
};

// https, or http to 127.0.0.1 / [::1]; anything else is refused with the reason.
Result<void> check_download_url(std::string_view url);
// The address as logs and messages show it: without user, password, query or fragment (signed
// download links carry their secret there).
std::string display_url(std::string_view url);

struct ProbeResponse {
    long status = 0;
    std::optional<std::string> content_range;
    std::optional<std::string> content_length;
};
enum class ProbeMethod { range_get, head };
// One request without reading the body (GET with "Range: bytes=0-0", or HEAD). An error means
// no response arrived (refused connection, TLS failure, a redirect the rule refuses).
Result<ProbeResponse> probe_url(const std::string& url, ProbeMethod method, const HttpOptions& options = {});

// The total of "bytes a-b/TOTAL" (with `after_slash`) or a whole decimal count; printable ASCII
// only, an optional leading "+"; nothing for "*", zero or anything else.
std::optional<std::uint64_t> parse_size_header(std::string_view value, bool after_slash);

// One GET held in memory (feeds, update packages): the same address rule on the address and
// every redirect, the stall time-out, optional extra headers and trust file. `on_chunk` sees each
// piece of a 2xx body with the Content-Length read as a whole decimal count (nothing when
// missing or malformed); a body longer than `max_bytes` (0: no cap) ends the request as failed.
struct MemoryFetch {
    std::vector<std::string> headers;  // "Name: value"
    std::string user_agent;            // empty: the model download's
    std::string ca_file;               // empty: the system's trust store
    bool https_only = false;           // no plain-http loopback exception either
    std::uint64_t max_bytes = 0;
    std::function<void(std::size_t chunk, std::optional<std::uint64_t> content_length)> on_chunk;
};
struct MemoryResponse {
    long status = 0;
    std::string body;  // only for a 2xx status
};
Result<MemoryResponse> fetch_to_memory(const std::string& url, const MemoryFetch& request,
                                       const HttpOptions& options = {});

// Where the validator of a working file is kept.
fs::path validator_path(const fs::path& working_file);

class ResumableTransfer {
public:
    // `expected_total` (0: unknown) bounds what is accepted: a body that runs past it ends the
    // transfer as failed.
    ResumableTransfer(std::string url, fs::path working_file, std::uint64_t expected_total, HttpOptions options = {});
    ~ResumableTransfer();  // stops and joins
    ResumableTransfer(const ResumableTransfer&) = delete;
    ResumableTransfer& operator=(const ResumableTransfer&) = delete;

    void start();
    // Stops for good, keeping the partial data for a later transfer.
    void stop();
    // Waits at most `limit` for the thread; true when it has ended.
    bool wait(std::chrono::milliseconds limit);

    bool ended() const { return ended_.load(); }  // completed or failed for good
    bool completed() const { return completed_.load(); }
    std::optional<std::string> failure() const;
    std::uint64_t downloaded() const { return downloaded_.load(); }  // bytes in the working file
    std::uint64_t total() const { return total_.load(); }            // learned from the server, 0 unknown

private:
    enum class Attempt { completed, retry, failed, stopped };
    void run();
    Attempt attempt(bool& progressed);
    void finish(bool ok, std::optional<std::string> why);

    std::string url_;
    fs::path working_;
    std::uint64_t expected_;
    HttpOptions options_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> ended_{false};
    std::atomic<bool> completed_{false};
    std::atomic<std::uint64_t> downloaded_{0};
    std::atomic<std::uint64_t> total_{0};
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::optional<std::string> last_error_;
    std::mutex wait_mutex_;
    std::condition_variable wait_cv_;
};

}  // namespace qm::platform
