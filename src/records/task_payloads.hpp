// task_payloads: the payload of a queued "thumbnail" task, a batch of photos, and the test of
// which pending batches are complete. The payload is the compact text of the batch's JSON value
// (entry keys sorted: blurhash_path, file_size, image_path, thumb_path; absent options as null).
// Readers take entries as objects in any key order (unknown keys skipped, repeated ones refused)
// or as arrays [image, thumb, blurhash, size?]; the whole batch fails on the first bad entry.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/json_codec.hpp"

namespace qm {

struct ThumbnailTaskPayload {
    std::string image_path;
    std::string thumb_path;
    std::optional<std::string> blurhash_path;
    std::optional<std::uint64_t> file_size;  // bytes; the submitter always fills it
    bool operator==(const ThumbnailTaskPayload&) const = default;
};

struct ThumbnailBatchPayload {
    std::vector<ThumbnailTaskPayload> images;  // submission order
    bool operator==(const ThumbnailBatchPayload&) const = default;
};

inline constexpr std::string_view kThumbnailTaskType = "thumbnail";

std::string thumbnail_batch_payload_text(const ThumbnailBatchPayload& batch);
Result<ThumbnailBatchPayload> parse_thumbnail_batch_payload(std::string_view payload);

// Of `keys`, those whose pending batch has a valid thumbnail for every image, tested in list
// order and stopping at the first miss. A key the map lacks is never complete; an empty list is.
std::vector<std::string> batch_is_complete(const std::map<std::string, std::vector<std::string>>& pending,
                                           const std::vector<std::string>& keys,
                                           const std::function<bool(const std::string& image_path)>& has_valid_thumbnail);

namespace thumbnail_forms {
// The two reading shapes of an entry: in the array form `blurhash_path` must be present (null
// allowed), in an object it may be missing.
struct ThumbnailTaskObjectForm : ThumbnailTaskPayload {};
struct ThumbnailTaskArrayForm : ThumbnailTaskPayload {};

inline const auto& json_schema(json::Tag<ThumbnailTaskObjectForm>) {
    using S = ThumbnailTaskPayload;
    static const auto s = json::record("ThumbnailTaskPayload", json::required("image_path", &S::image_path),
                                       json::required("thumb_path", &S::thumb_path),
                                       json::field("blurhash_path", &S::blurhash_path),
                                       json::field("file_size", &S::file_size));
    return s;
}
inline const auto& json_schema(json::Tag<ThumbnailTaskArrayForm>) {
    using S = ThumbnailTaskPayload;
    static const auto s = json::record("ThumbnailTaskPayload", json::required("image_path", &S::image_path),
                                       json::required("thumb_path", &S::thumb_path),
                                       json::required("blurhash_path", &S::blurhash_path),
                                       json::field("file_size", &S::file_size));
    return s;
}
}  // namespace thumbnail_forms

}  // namespace qm

template <>
struct qm::json::Codec<qm::ThumbnailTaskPayload> {
    static Result<void> read(Source& s, ThumbnailTaskPayload& out) {
        auto kind = s.peek();
        if (!kind) return std::unexpected(kind.error());
        if (*kind == Kind::array) return read_as<qm::thumbnail_forms::ThumbnailTaskArrayForm>(s, out);
        return read_as<qm::thumbnail_forms::ThumbnailTaskObjectForm>(s, out);
    }
    static void write(Writer& w, const ThumbnailTaskPayload& v) {
        Codec<qm::thumbnail_forms::ThumbnailTaskObjectForm>::write(w, qm::thumbnail_forms::ThumbnailTaskObjectForm{v});
    }
    static Value to_value(const ThumbnailTaskPayload& v) {
        return Codec<qm::thumbnail_forms::ThumbnailTaskObjectForm>::to_value(qm::thumbnail_forms::ThumbnailTaskObjectForm{v});
    }

private:
    template <class Form>
    static Result<void> read_as(Source& s, ThumbnailTaskPayload& out) {
        Form form;
        if (auto r = Codec<Form>::read(s, form); !r) return r;
        out = std::move(static_cast<ThumbnailTaskPayload&>(form));
        return {};
    }
};

namespace qm {

inline const auto& json_schema(json::Tag<ThumbnailBatchPayload>) {
    static const auto s =
        json::record("ThumbnailBatchPayload", json::required("images", &ThumbnailBatchPayload::images));
    return s;
}

}  // namespace qm
