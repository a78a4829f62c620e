// pasted_image: search by an image pasted into the search box. The base64 text is size-checked
// before it is decoded (strict padded base64), the format told by its leading bytes, and the
// bytes written to a private file (created exclusively, mode 0600, in the data folder, with the
// extension of the real format) that the similar-image search reads and that is removed on every
// road out. Also the one-line diagnostics of a path's stored vector.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "db/vec/vec_store.hpp"
#include "platform/error.hpp"
#include "records/search_records.hpp"
#include "service/search/similar_search.hpp"

namespace qm::service {

inline constexpr std::uint64_t kPastedImageMaxBytes = 33'554'432;

// "png", "jpg", "gif", "webp", "bmp" by the leading bytes, "png" for the other known
// signatures; none: "无法识别图片格式: The image format could not be determined".
Result<std::string> pasted_image_extension(std::span<const std::uint8_t> bytes);

// The folder holding the pasted-image files: "paste" in the data folder.
std::filesystem::path pasted_image_dir();

// "base64 decode failed: {}", "图片数据为空", "图片过大（>32MB），请换一张", the format text,
// "写入临时文件失败: {}", or the similar-image search's own text.
Result<SearchPage> similar_from_base64(const SimilarSearchDeps& deps, std::string_view data,
                                       std::optional<std::uint64_t> top_k, std::optional<std::uint64_t> page_size,
                                       const std::filesystem::path& dir = pasted_image_dir());

// "dim={} norm={} cos(first_row)={}"; "VecStore 未初始化", "path 不在 vec.f16 中: {}".
Result<std::string> debug_path_match(const db::VecStore* store, const std::string& path);

}  // namespace qm::service
