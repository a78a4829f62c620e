// thumbnail_serving: the answers of the UI's image commands and on-demand generation.
// Every answer is a file path, never pixels. Current thumbnails (written no earlier than the
// photo's last change) are answered from THUMB_PATH_CACHE or the folder at once; missing and
// outdated ones are made during the request under a
// governor permit (their blur scores go to the installed blur score sink); when one cannot be
// made the photo's own path stands in for it. BlurHashes show transparent pixels on white (never
// the checkerboard a thumbnail shows them on); tiny images are made of JPEGs only. Newly made thumbnails are announced with `thumbnail-ready`
// {path, thumbnail}; BlurHashes computed in the background arrive as `blurhash-ready`
// {items, done}. Callers check the asset scope first.
// Blocking functions; run them on blocking threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/error.hpp"

namespace qm::media {

// Makes sure `photo` has a usable thumbnail and answers its path; `announce` sends the event
// when one had to be made.
Result<std::string> ensure_thumbnail_ready(const std::string& photo, bool announce);

// photo path → thumbnail path (or the photo itself when none can be made); the first 200 paths.
std::map<std::string, std::string> get_images_batch(const std::vector<std::string>& paths, bool existing_only,
                                                    bool announce);
std::string get_image(const std::string& photo, bool announce);
// The 32 × 32 tiny thumbnail of a JPEG photo (made on first request).
Result<std::string> get_tiny_image(const std::string& photo);

// BlurHash commands: cached hashes only, or cached ones now and the missing ones as events.
std::map<std::string, std::string> get_blurhashes(const std::vector<std::string>& paths);
std::map<std::string, std::string> ensure_blurhashes(const std::vector<std::string>& paths, bool announce);
Result<std::string> compute_blurhash(const std::string& photo);
// At shutdown: background BlurHash runs stop after the photo in hand and no new ones start;
// waits up to `wait` for them to end and says whether they did.
bool stop_blurhash_generation(std::chrono::milliseconds wait);

}  // namespace qm::media
