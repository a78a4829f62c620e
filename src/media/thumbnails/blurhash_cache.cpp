/*
 * Keeps hashes in a recency list with an index of iterators into it, and mirrors them to a JSON
 * file. The _locked helpers expect mutex_ to be held and move the touched entry to the front,
 * while eviction takes from the back. Loading feeds the file's entries through the same insertion
 * helper, so the capacity applies there too.
 */
#include "media/thumbnails/blurhash_cache.hpp"

#include <algorithm>

#include "core/log/logger.hpp"
#include "platform/data_dirs.hpp"
#include "platform/file_io.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"

namespace qm::media {

namespace {
constexpr std::string_view kLog = "quillmere_lib::media::thumbnail";
constexpr std::uint64_t kSaveEvery = 100;
}  // namespace

// A capacity of 0 becomes 1, because put_locked would otherwise call back() on an empty list.
BlurhashCache::BlurhashCache(std::filesystem::path file, std::size_t capacity, std::function<void()> copied)
    : file_(std::move(file)), copied_(std::move(copied)), capacity_(capacity == 0 ? 1 : capacity) {
    index_.reserve(std::min<std::size_t>(capacity_, 262'144));
}

std::optional<std::string> BlurhashCache::get_locked(const std::string& photo) {
    auto it = index_.find(photo);
    if (it == index_.end()) return std::nullopt;
    // splice relinks the node without copying it, so the iterator stored in index_ stays valid.
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
}

void BlurhashCache::put_locked(const std::string& photo, std::string hash) {
    // Handled before the capacity check, so overwriting a known photo in a full cache evicts
    // nothing.
    if (auto it = index_.find(photo); it != index_.end()) {
        it->second->second = std::move(hash);
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    if (index_.size() >= capacity_) {
        // The index entry goes first, since its key is read from the node that pop_back destroys.
        index_.erase(order_.back().first);
        order_.pop_back();
    }
    order_.emplace_front(photo, std::move(hash));
    index_.emplace(photo, order_.begin());
}

std::optional<std::string> BlurhashCache::get(const std::string& photo) {
    std::lock_guard lock(mutex_);
    return get_locked(photo);
}

// One lock covers the whole request. Hits are refreshed in the order asked, so the last one ends
// up most recent, and a repeated path yields one entry.
std::map<std::string, std::string> BlurhashCache::lookup(const std::vector<std::string>& photos) {
    std::map<std::string, std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& p : photos)
        if (auto h = get_locked(p)) out.emplace(p, std::move(*h));
    return out;
}

void BlurhashCache::insert(const std::string& photo, std::string hash) {
    {
        std::lock_guard lock(mutex_);
        put_locked(photo, std::move(hash));
    }
    // Runs after mutex_ is released, because save() locks it again and std::mutex is not
    // recursive. Overwrites count as insertions too, and the save runs on the inserting thread
    // unless one is already under way.
    if (++inserts_ % kSaveEvery == 0) request_save();
}

void BlurhashCache::erase(const std::string& photo) {
    std::lock_guard lock(mutex_);
    auto it = index_.find(photo);
    if (it == index_.end()) return;
    // The list node goes first, as index_.erase would destroy the stored iterator that names it.
    order_.erase(it->second);
    index_.erase(it);
}

std::size_t BlurhashCache::size() {
    std::lock_guard lock(mutex_);
    return index_.size();
}

void BlurhashCache::clear() {
    std::lock_guard lock(mutex_);
    index_.clear();
    order_.clear();
}

// The first caller saves and loops; those arriving meanwhile set again_ and return at once. Ten
// requests during one save thus cost a single further save.
void BlurhashCache::request_save() {
    {
        std::lock_guard lock(pending_mutex_);
        if (saving_) {
            again_ = true;
            return;
        }
        saving_ = true;
    }
    for (;;) {
        if (auto r = save(); !r) log::warn(kLog, "[BlurHash] save failed: {}", r.error().message);
        // again_ is tested and saving_ cleared under one lock, so a request cannot slip in between
        // and go unserved.
        std::lock_guard lock(pending_mutex_);
        if (!again_) {
            saving_ = false;
            return;
        }
        again_ = false;
    }
}

Result<std::size_t> BlurhashCache::load() {
    auto text = platform::read_file(file_);
    if (!text) return std::unexpected(text.error());
    // The members in file order, least recently used first (as save writes them), so that
    // inserting them in turn leaves the eviction order the last run had; a bad file loads nothing.
    std::vector<std::pair<std::string, std::string>> entries;
    auto read = [&]() -> Result<void> {
        auto source = json::text_source(*text);
        auto kind = source->peek();
        if (!kind) return std::unexpected(kind.error());
        if (*kind != json::Kind::object) return fail("blurhashes.json is not a JSON object");
        if (auto begun = source->begin_object(); !begun) return begun;
        std::string photo;
        for (;;) {
            auto more = source->next_key(photo);
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            auto value = source->peek();
            if (!value) return std::unexpected(value.error());
            // A value that is not a string costs only its own entry; the rest of the file is still
            // read.
            if (*value != json::Kind::string) {
                if (auto skipped = source->skip(); !skipped) return skipped;
                continue;
            }
            auto hash = source->read_string();
            if (!hash) return std::unexpected(hash.error());
            entries.emplace_back(std::move(photo), std::move(*hash));
        }
        return source->finish();
    };
    if (auto r = read(); !r) return std::unexpected(r.error());
    std::lock_guard lock(mutex_);
    // Loaded entries become more recent than those already held. If the file exceeds the capacity,
    // its earliest entries are evicted as later ones arrive, yet the returned number still counts
    // them.
    for (auto& [photo, hash] : entries) put_locked(photo, std::move(hash));
    return entries.size();
}

Result<std::size_t> BlurhashCache::save() {
    // One save from its copy to its write: two that overlapped could finish in reverse order and
    // leave the older copy on disk. The entries' own lock is held only for the copy.
    std::lock_guard saving(save_mutex_);
    std::vector<std::pair<std::string, std::string>> entries;
    {
        std::lock_guard lock(mutex_);
        entries.assign(order_.rbegin(), order_.rend());  // least recently used first
    }
    if (copied_) copied_();
    // Paths need not be valid UTF-8 on Linux: the writer replaces what is not, never failing.
    json::Writer out;
    out.begin_object();
    for (const auto& [photo, hash] : entries) {
        out.key(photo);
        out.string(hash);
    }
    out.end_object();
    // On failure the entries stay in memory, so a later save can still write them.
    if (auto r = platform::write_file_atomic(file_, out.text()); !r) return std::unexpected(r.error());
    return entries.size();
}

// Construction does not read the file; the saved hashes appear only after load().
BlurhashCache& blurhash_cache() {
    static BlurhashCache cache(platform::config_dir() / "thumbnails" / "blurhashes.json");
    return cache;
}

}  // namespace qm::media
