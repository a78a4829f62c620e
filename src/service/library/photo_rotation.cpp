#include "service/library/photo_rotation.hpp"

#include <array>
#include <functional>
#include <mutex>

#include "media/decode/photo_rotation.hpp"
#include "service/library/photo_caches.hpp"

namespace qm::service {
namespace {

// A lock per path, by its hash: two turns of one file never interleave their read and write.
std::mutex& path_lock(const std::string& real) {
    static std::array<std::mutex, 64> locks;
    return locks[std::hash<std::string>{}(real) % locks.size()];
}

}  // namespace

Result<void> rotate_photo(const LibraryScope& scope, const media::ThumbnailLayout& thumbnails, const std::string& path,
                          const std::string& direction) {
    auto turn = media::turn_direction(direction);
    if (!turn) return std::unexpected(turn.error());
    auto real = library_photo_file(scope, path);
    if (!real) return std::unexpected(real.error());
    {
        std::lock_guard lock(path_lock(real->string()));
        if (auto r = media::rotate_photo_file(*real, *turn); !r) return r;
    }
    remove_photo_caches(thumbnails, path);
    return {};
}

}  // namespace qm::service
