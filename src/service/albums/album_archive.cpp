#include "service/albums/album_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/chrono.h>

#include "core/crc32.hpp"
#include "service/albums/zip_archive.hpp"
#include "platform/file_io.hpp"
#include "records/json_codec.hpp"
#include "records/json_reader.hpp"
#include "records/json_writer.hpp"
#include "service/library/folders/photo_discovery.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kDefaultAlbumName = "导入的相册";

struct AlbumManifest {
    std::optional<std::string> cover;
    std::string exportedAt;
    std::string name;
    std::vector<std::string> photos;
    std::string type = "photo-album-zip";
};

[[maybe_unused]] const auto& json_schema(json::Tag<AlbumManifest>) {
    using S = AlbumManifest;
    static const auto s = json::record("AlbumManifest", json::field("cover", &S::cover),
                                       json::field("exportedAt", &S::exportedAt), json::field("name", &S::name),
                                       json::field("photos", &S::photos), json::field("type", &S::type));
    return s;
}

}  // namespace

std::string rfc3339_utc(std::chrono::system_clock::time_point when) {
    const auto at = std::chrono::time_point_cast<std::chrono::nanoseconds>(when);
    const auto days = std::chrono::floor<std::chrono::days>(at);
    const auto secs = std::chrono::floor<std::chrono::seconds>(at);
    const auto ns = (at - secs).count();
    // The calendar of sys_days is UTC's; fmt's time-point formatting reads the local zone.
    const std::chrono::year_month_day date{days};
    const std::chrono::hh_mm_ss clock{secs - days};
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                  clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    if (ns % 1'000'000 == 0 && ns != 0) out += fmt::format(".{:03}", ns / 1'000'000);
    else if (ns % 1000 == 0 && ns != 0) out += fmt::format(".{:06}", ns / 1000);
    else if (ns != 0) out += fmt::format(".{:09}", ns);
    return out + "+00:00";
}

namespace {

// The last component of a path or entry name ("/" or "\" separated); "image" when there is none.
std::string base_name(std::string_view name) {
    const auto cut = name.find_last_of("/\\");
    std::string_view last = cut == std::string_view::npos ? name : name.substr(cut + 1);
    if (last.empty() || last == "." || last == ".." || !json::is_valid_utf8(last)) return "image";
    return std::string(last);
}

// "a.jpg", then "a (2).jpg", "a (3).jpg", ... for names taken already in this import. Each name
// goes on from the number it reached, so an archive of thousands of same-named photos stays linear.
class DistinctNames {
public:
    std::string take(const std::string& name) {
        if (taken_.insert(name).second) return name;
        const fs::path p(name);
        const std::string stem = p.stem().string();
        const std::string ext = p.extension().string();
        for (int& n = next_.try_emplace(name, 2).first->second;; ++n) {
            std::string candidate = fmt::format("{} ({}){}", stem, n, ext);
            if (taken_.insert(candidate).second) return candidate;
        }
    }

private:
    std::unordered_set<std::string> taken_;
    std::unordered_map<std::string, int> next_;
};

enum class OnDisk { absent, same, other };

// What already holds `file` in the album folder: an earlier import of a same-named album leaves
// its photos there, and the album made from it still shows them.
OnDisk on_disk(const fs::path& file, const service::ZipEntry& entry) {
    std::error_code ec;
    const auto status = fs::symlink_status(file, ec);
    if (ec || !fs::exists(status)) return OnDisk::absent;
    if (!fs::is_regular_file(status) || fs::file_size(file, ec) != entry.size || ec) return OnDisk::other;
    auto bytes = platform::read_file(file);
    if (!bytes) return OnDisk::other;
    return core::crc32_update(0, std::as_bytes(std::span(*bytes))) == entry.crc32 ? OnDisk::same : OnDisk::other;
}

// A temp file beside the target, renamed over it by commit(); removed when abandoned.
class TempBeside {
public:
    explicit TempBeside(const fs::path& target) : target_(target) {
        std::string tmpl = platform::temp_template_beside(target);
        fd_ = ::mkostemp(tmpl.data(), O_CLOEXEC);
        if (fd_ >= 0) path_ = tmpl;
        else error_ = errno;
    }
    ~TempBeside() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    int error() const { return error_; }
    Result<void> commit() {
        if (::fsync(fd_) != 0 || ::fchmod(fd_, 0644) != 0) return fail_text(std::strerror(errno));
        ::close(fd_);
        fd_ = -1;
        if (::rename(path_.c_str(), target_.c_str()) != 0) return fail_text(std::strerror(errno));
        path_.clear();
        return {};
    }

private:
    fs::path target_;
    std::string path_;
    int fd_ = -1;
    int error_ = 0;
};

// Files written under temp names in one folder and renamed to their own names by commit(); any
// not committed are removed with the stage.
class StagedFiles {
public:
    explicit StagedFiles(fs::path folder) : folder_(std::move(folder)) {}
    StagedFiles(const StagedFiles&) = delete;
    StagedFiles& operator=(const StagedFiles&) = delete;
    ~StagedFiles() {
        for (std::size_t i = committed_; i < staged_.size(); ++i) ::unlink(staged_[i].temp.c_str());
    }
    Result<void> add(const std::string& name, std::string_view bytes) {
        const fs::path target = folder_ / name;
        // A short fixed template: a temp name grown from a long file name could pass NAME_MAX.
        auto temp = platform::write_temp_file((folder_ / ".import-XXXXXX").string(), bytes);
        if (!temp) return fail("{}: {}", target.string(), temp.error().message);
        staged_.push_back({std::move(*temp), target});
        return {};
    }
    Result<void> commit() {
        for (; committed_ < staged_.size(); ++committed_) {
            const auto& s = staged_[committed_];
            if (::rename(s.temp.c_str(), s.target.c_str()) != 0)
                return fail("{}: {}", s.target.string(), std::strerror(errno));
        }
        platform::sync_folder(folder_);
        return {};
    }

private:
    struct Staged {
        std::string temp;
        fs::path target;
    };
    fs::path folder_;
    std::vector<Staged> staged_;
    std::size_t committed_ = 0;
};

}  // namespace

std::vector<std::string> album_export_sources(const std::vector<std::string>& photo_paths,
                                              const std::optional<std::string>& cover) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const auto& p : photo_paths) {
        if (!p.empty() && seen.insert(p).second) out.push_back(p);
    }
    if (cover && !cover->empty() && !seen.contains(*cover)) out.push_back(*cover);
    return out;
}

Result<AlbumExportResult> write_album_zip(const AlbumExportRequest& request, const ScopeCheck& scope) {
    for (const auto& p : album_export_sources(request.photo_paths, request.cover)) {
        std::error_code ec;
        if (!fs::exists(fs::symlink_status(p, ec))) continue;
        if (auto inside = scope(p); !inside) return std::unexpected(inside.error());
    }
    return write_album_zip(request);
}

Result<AlbumExportResult> write_album_zip(const AlbumExportRequest& request) {
    const std::vector<std::string> sources = album_export_sources(request.photo_paths, request.cover);
    if (sources.empty()) return fail(ErrorCode::invalid_argument, "相册没有可导出的照片");
    // Names are fixed before any file is read, so a photo skipped later leaves a gap.
    std::vector<std::string> names;
    names.reserve(sources.size());
    for (std::size_t i = 0; i < sources.size(); ++i)
        names.push_back(fmt::format("images/{:04}_{}", i + 1, service::sanitize_file_name(base_name(sources[i]))));

    TempBeside out(request.target);
    if (out.fd() < 0) return fail_text(std::strerror(out.error()));
    service::StoredZipWriter zip(out.fd(), service::dos_date_time(std::chrono::system_clock::to_time_t(std::chrono::system_clock::now())));
    AlbumExportResult result;
    result.requested = sources.size();
    AlbumManifest manifest;
    manifest.name = request.album_name;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        auto bytes = platform::read_file(sources[i]);
        if (!bytes) {
            ++result.skipped;
            continue;
        }
        if (auto added = zip.add_entry(names[i], *bytes); !added) return std::unexpected(added.error());
        ++result.written;
        manifest.photos.push_back(names[i]);
        if (request.cover && sources[i] == *request.cover) manifest.cover = names[i];
    }
    // The old archive (if any) stays: the temp file goes away with `out`.
    if (result.written == 0) return fail(ErrorCode::not_found, "没有可导出的照片文件（原图可能已被移动或删除）");
    manifest.exportedAt = rfc3339_utc(std::chrono::system_clock::now());
    if (auto added = zip.add_entry("manifest.json", json::to_pretty_text(manifest)); !added)
        return std::unexpected(added.error());
    if (auto done = zip.finish(); !done) return std::unexpected(done.error());
    if (auto moved = out.commit(); !moved) return std::unexpected(moved.error());
    return result;
}

namespace {

using EntriesByName = std::unordered_map<std::string_view, const service::ZipEntry*>;

const service::ZipEntry* entry_named(const EntriesByName& by_name, std::string_view name) {
    const auto it = by_name.find(name);
    return it == by_name.end() ? nullptr : it->second;
}

// The first entry of a name wins, as a scan from the start would find it; one index keeps a
// manifest of many names against many entries from costing names × entries.
EntriesByName index_by_name(const std::vector<service::ZipEntry>& entries) {
    EntriesByName by_name;
    by_name.reserve(entries.size());
    for (const auto& e : entries) by_name.try_emplace(e.name, &e);
    return by_name;
}

// What an archive's manifest names: the album, its photos' entries and its cover's.
struct ListedAlbum {
    std::string name{kDefaultAlbumName};
    std::vector<std::string> photos;
    std::optional<std::string> cover;
};

Result<ListedAlbum> read_manifest(service::ZipReader& zip, const EntriesByName& by_name) {
    const service::ZipEntry* manifest_entry = entry_named(by_name, "manifest.json");
    if (manifest_entry == nullptr)
        return fail(ErrorCode::corrupt, "压缩包缺少 manifest.json，不是有效的相册压缩包");
    if (manifest_entry->size > kManifestMaxBytes)
        return fail(ErrorCode::corrupt, "读取 manifest.json 失败: 文件过大（{} 字节）", manifest_entry->size);
    auto manifest_text = zip.extract(*manifest_entry);
    if (!manifest_text) return fail(ErrorCode::corrupt, "读取 manifest.json 失败: {}", manifest_text.error().message);
    auto manifest = json::parse_value(*manifest_text);
    if (!manifest) return fail(ErrorCode::corrupt, "manifest.json 解析失败: {}", manifest.error().message);
    ListedAlbum listed;
    if (!manifest->is_object()) return listed;
    if (auto it = manifest->find("name"); it != manifest->end() && it->is_string()) listed.name = it->get<std::string>();
    if (auto it = manifest->find("photos"); it != manifest->end() && it->is_array()) {
        for (const auto& p : *it)
            if (p.is_string()) listed.photos.push_back(p.get<std::string>());
    }
    if (auto it = manifest->find("cover"); it != manifest->end() && it->is_string()) listed.cover = it->get<std::string>();
    return listed;
}

}  // namespace

Result<ImportedAlbum> read_album_zip(const fs::path& archive, const fs::path& imported_root) {
    auto zip = service::ZipReader::open(archive);
    if (!zip) return fail("打开压缩包失败: {}", zip.error().message);
    auto entries = zip->read_directory();
    if (!entries) return fail(ErrorCode::corrupt, "解析压缩包失败: {}", entries.error().message);
    const EntriesByName by_name = index_by_name(*entries);
    auto find = [&](std::string_view name) { return entry_named(by_name, name); };
    auto listed_album = read_manifest(*zip, by_name);
    if (!listed_album) return std::unexpected(listed_album.error());
    const std::vector<std::string>& listed = listed_album->photos;
    const std::optional<std::string>& cover_name = listed_album->cover;
    ImportedAlbum album;
    album.name = listed_album->name;

    // Every listed photo is checked before anything is written, and extracted under a temp name
    // before any takes its own: a damaged or oversized entry leaves the album folder as it was.
    struct Planned {
        const service::ZipEntry* entry;
        std::string target;
        bool cover;
        bool write;  // false: the folder holds this very photo already
    };
    const fs::path folder = imported_root / service::sanitize_file_name(album.name);
    std::vector<Planned> plan;
    DistinctNames names;
    std::set<const service::ZipEntry*> done;
    std::uint64_t total = 0;
    for (const auto& name : listed) {
        const service::ZipEntry* entry = find(name);
        // Links and files that are not images never reach the disk; an entry listed twice is one photo.
        if (entry == nullptr || entry->is_link || !done.insert(entry).second) continue;
        const std::string file = service::sanitize_file_name(base_name(name));
        if (!is_photo_extension(fs::path(file))) continue;
        if (entry->size > kImportEntryMaxBytes || total + entry->size > kImportTotalMaxBytes)
            return fail(ErrorCode::invalid_argument, "照片过大: {}", name);
        total += entry->size;
        // Importing the same album again finds its own photos; another album of that name never
        // writes over them, it takes the next free name.
        std::string target = names.take(file);
        OnDisk found = on_disk(folder / target, *entry);
        while (found == OnDisk::other) {
            target = names.take(file);
            found = on_disk(folder / target, *entry);
        }
        plan.push_back({entry, std::move(target), cover_name && name == *cover_name, found == OnDisk::absent});
    }
    if (plan.empty()) return fail(ErrorCode::not_found, "压缩包中没有可导入的照片");
    // Stored entries that share no byte unpack to at most the archive's own size.
    std::vector<const service::ZipEntry*> read{find("manifest.json")};
    for (const auto& p : plan) read.push_back(p.entry);
    if (auto apart = service::check_disjoint(std::move(read), zip->file_size()); !apart)
        return fail(ErrorCode::corrupt, "解析压缩包失败: {}", apart.error().message);

    std::error_code ec;
    const bool existed = fs::exists(folder, ec);
    fs::create_directories(folder, ec);
    if (ec) return fail_text(ec.message());
    auto unpacked = [&]() -> Result<void> {
        StagedFiles staged(folder);
        for (const auto& p : plan) {
            if (!p.write) continue;
            auto data = zip->extract(*p.entry);
            if (!data) return std::unexpected(data.error());
            if (auto written = staged.add(p.target, *data); !written)
                return fail("写入 {} 失败: {}", p.target, written.error().message);
        }
        return staged.commit();
    }();
    if (!unpacked) {
        if (!existed) fs::remove(folder, ec);
        return std::unexpected(unpacked.error());
    }
    for (const auto& p : plan) {
        const std::string out = (folder / p.target).generic_string();
        album.photos.push_back(out);
        if (p.cover) album.cover = out;
    }
    return album;
}

Result<void> save_text_file(const fs::path& path, std::string_view data) {
    if (auto r = platform::write_file_atomic(path, data); !r) return std::unexpected(r.error());
    return {};
}

Result<std::string> load_text_file(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return text;
    if (!json::is_valid_utf8(*text)) return fail(ErrorCode::corrupt, "stream did not contain valid UTF-8");
    return text;
}

}  // namespace qm::service
