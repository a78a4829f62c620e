// blurhash_cache: photo path → BlurHash, in memory (least recently used first out, 200,000
// entries) and in "blurhashes.json" of the thumbnail folder (one compact JSON object, members
// least recently used first, so that a load keeps the eviction order of the run that saved).
// Every 100th insertion asks for a save; saves are debounced (a request during a save makes one
// more save afterwards) and run one at a time, so the file always holds the latest copy; each
// copies the entries under the lock and writes outside it to a temp file that is renamed over
// the old one, so the cache never waits on the disk and a crash never leaves a half-written
// file. Safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <list>
#include <unordered_map>
#include "platform/error.hpp"

namespace qm::media {

class BlurhashCache {
public:
    // `copied` runs in every save between taking the entries and writing them (tests hold a save
    // there); empty does nothing.
    explicit BlurhashCache(std::filesystem::path file, std::size_t capacity = 200'000,
                           std::function<void()> copied = {});

    std::optional<std::string> get(const std::string& photo);
    // The hashes of those paths that have one (each hit becomes the most recent).
    std::map<std::string, std::string> lookup(const std::vector<std::string>& photos);
    void insert(const std::string& photo, std::string hash);
    // Forgets a photo's hash (the photo is gone or changed); the next save leaves it out.
    void erase(const std::string& photo);
    std::size_t size();
    void clear();

    Result<std::size_t> load();  // merges the file's entries; a bad file loads nothing
    Result<std::size_t> save();  // the number of entries written

private:
    void request_save();

    std::filesystem::path file_;
    std::function<void()> copied_;
    std::mutex mutex_;  // the map only
    // Least recently used order with an index; own code because saving needs to walk it.
    std::size_t capacity_;
    std::list<std::pair<std::string, std::string>> order_;  // most recent first
    std::unordered_map<std::string, std::list<std::pair<std::string, std::string>>::iterator> index_;
    std::optional<std::string> get_locked(const std::string& photo);
    void put_locked(const std::string& photo, std::string hash);
    std::atomic<std::uint64_t> inserts_{0};
    std::mutex save_mutex_;  // one save at a time, from its copy through its write
    std::mutex pending_mutex_;
    bool saving_ = false;
    bool again_ = false;
};

// The process-wide cache of the thumbnail folder.
BlurhashCache& blurhash_cache();

}  // namespace qm::media
