#include "media/decode/photo_metadata.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>
#include <regex>

#include <exiv2/exiv2.hpp>

#include "core/log/logger.hpp"
#include "core/places/reverse_geocoder.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "platform/local_time.hpp"
#include "records/json_writer.hpp"

namespace qm::media {

namespace {

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

const Exiv2::Exifdatum* find(const Exiv2::ExifData& data, const char* key) {
    try {
        auto it = data.findKey(Exiv2::ExifKey(key));
        if (it == data.end()) return nullptr;
        return &*it;
    } catch (...) {
        return nullptr;
    }
}

// The first string of an ASCII value, trimmed; nothing for other types or invalid UTF-8.
std::optional<std::string> ascii_text(const Exiv2::Exifdatum* d) {
    if (d == nullptr) return std::nullopt;
    try {
        if (d->typeId() != Exiv2::asciiString) return std::nullopt;
        std::string s = d->toString();
        if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
        if (!json::is_valid_utf8(s)) return std::nullopt;
        return trim(std::move(s));
    } catch (...) {
        return std::nullopt;
    }
}

std::optional<double> coordinate(const Exiv2::Exifdatum* d) {
    try {
        if (d->typeId() != Exiv2::unsignedRational || d->count() < 3) return std::nullopt;
        double parts[3];
        for (long i = 0; i < 3; ++i) {
            const auto r = d->toRational(i);
            if (r.second == 0) return std::nullopt;  // no position rather than inf/NaN
            parts[i] = static_cast<double>(r.first) / static_cast<double>(r.second);
        }
        const double v = (parts[0] + parts[1] / 60.0) + parts[2] / 3600.0;
        if (!std::isfinite(v)) return std::nullopt;
        return v;
    } catch (...) {
        return std::nullopt;
    }
}

bool negative_ref(const Exiv2::Exifdatum* d) {
    try {
        char first = 0;
        if (d->typeId() == Exiv2::asciiString) {
            const std::string s = d->toString();
            if (!s.empty()) first = s[0];
        } else if (d->typeId() == Exiv2::unsignedByte && d->count() > 0) {
            first = static_cast<char>(d->toLong(0));
        }
        return first == 'S' || first == 'W';
    } catch (...) {
        return false;
    }
}

// A stated side of 0 is no statement (many cameras write 0 × 0): it gives none, so the next tag
// and then the photo's own size are used instead of a 0 × 0 row.
std::optional<std::uint32_t> exif_dimension(const Exiv2::ExifData& data, const char* key) {
    const auto* d = find(data, key);
    if (d == nullptr) return std::nullopt;
    try {
        if ((d->typeId() != Exiv2::unsignedShort && d->typeId() != Exiv2::unsignedLong) || d->count() == 0)
            return std::nullopt;
        const auto side = static_cast<std::uint32_t>(d->toLong(0));
        if (side == 0) return std::nullopt;
        return side;
    } catch (...) {
        return std::nullopt;
    }
}

// "YYYY:MM:DD HH:MM:SS" and its dashed forms to an instant.
std::optional<std::int64_t> exif_date_value(const std::string& raw) {
    std::string s = raw;
    std::replace(s.begin(), s.end(), ':', '-');
    const auto space = s.find(' ');
    if (space == std::string::npos) return std::nullopt;
    std::string time = s.substr(space + 1);
    std::replace(time.begin(), time.end(), '-', ':');
    return parse_local_datetime(s.substr(0, space) + " " + time);
}

int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

// Big-endian fields of an ISO base media file, every read checked against the end.
struct BoxReader {
    std::span<const std::uint8_t> b;
    std::size_t at = 0;
    bool ok = true;
    std::uint64_t uint(std::size_t bytes) {
        if (!ok || bytes > 8 || at + bytes > b.size()) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
        at += bytes;
        return v;
    }
};

struct Box {
    std::string_view type;
    std::size_t body = 0;  // first byte after the header
    std::size_t end = 0;
};

// The boxes one after another within [from, to).
std::vector<Box> child_boxes(std::span<const std::uint8_t> b, std::size_t from, std::size_t to) {
    std::vector<Box> out;
    std::size_t at = from;
    while (at + 8 <= to) {
        BoxReader r{b, at};
        std::uint64_t size = r.uint(4);
        const std::string_view type(reinterpret_cast<const char*>(b.data() + at + 4), 4);
        r.at = at + 8;
        if (size == 1) size = r.uint(8);
        else if (size == 0) size = to - at;
        if (!r.ok || size < r.at - at || size > to - at) break;
        out.push_back({type, r.at, static_cast<std::size_t>(at + size)});
        at += static_cast<std::size_t>(size);
    }
    return out;
}

// HEIF keeps its EXIF as an item of the `meta` box, which exiv2 0.27 does not read: `iinf`
// names the item of type "Exif", `iloc` says where its bytes lie in the file, and those
// begin with the 4-byte offset of the TIFF header. The TIFF bytes, or nothing.
std::optional<std::span<const std::uint8_t>> heif_exif_tiff(std::span<const std::uint8_t> b) {
    std::optional<Box> meta;
    for (const auto& box : child_boxes(b, 0, b.size()))
        if (box.type == "meta") meta = box;
    if (!meta) return std::nullopt;
    std::optional<std::uint64_t> exif_item;
    std::optional<Box> iloc;
    for (const auto& box : child_boxes(b, meta->body + 4, meta->end)) {
        if (box.type == "iloc") iloc = box;
        if (box.type != "iinf") continue;
        BoxReader r{b, box.body};
        const auto version = r.uint(1);
        r.uint(3);
        r.uint(version == 0 ? 2 : 4);
        if (!r.ok) return std::nullopt;
        for (const auto& infe : child_boxes(b, r.at, box.end)) {
            if (infe.type != "infe") continue;
            BoxReader e{b, infe.body};
            const auto v = e.uint(1);
            e.uint(3);
            if (v < 2) continue;
            const auto id = e.uint(v == 2 ? 2 : 4);
            e.uint(2);
            if (e.ok && e.at + 4 <= infe.end && std::memcmp(b.data() + e.at, "Exif", 4) == 0) exif_item = id;
        }
    }
    if (!exif_item || !iloc) return std::nullopt;
    BoxReader r{b.first(iloc->end), iloc->body};
    const auto version = r.uint(1);
    r.uint(3);
    const auto sizes = r.uint(2);
    const std::size_t offset_size = sizes >> 12, length_size = (sizes >> 8) & 15, base_size = (sizes >> 4) & 15;
    const std::size_t index_size = version == 1 || version == 2 ? sizes & 15 : 0;
    const auto items = r.uint(version < 2 ? 2 : 4);
    for (std::uint64_t i = 0; i < items && r.ok; ++i) {
        const auto id = r.uint(version < 2 ? 2 : 4);
        const auto method = version == 1 || version == 2 ? r.uint(2) & 15 : 0;
        r.uint(2);
        const auto base = r.uint(base_size);
        const auto extents = r.uint(2);
        std::uint64_t offset = 0, length = 0;
        // Fields of no width read nothing: without this bound a box of such items, each
        // claiming 65,535 extents, would hold the indexer for minutes.
        const std::uint64_t extents_read = index_size + offset_size + length_size == 0 ? 0 : extents;
        for (std::uint64_t k = 0; k < extents_read && r.ok; ++k) {
            r.uint(index_size);
            const auto o = r.uint(offset_size);
            const auto l = r.uint(length_size);
            if (k == 0) offset = o, length = l;
        }
        if (!r.ok || id != *exif_item) continue;
        // Only bytes at file offsets, in one extent, the way cameras and libheif store them.
        if (method != 0 || extents != 1 || length < 4 || base > b.size() || offset > b.size() - base ||
            length > b.size() - base - offset)
            return std::nullopt;
        const auto item = b.subspan(static_cast<std::size_t>(base + offset), static_cast<std::size_t>(length));
        BoxReader h{item};
        const auto header = h.uint(4);
        if (header > item.size() - 4) return std::nullopt;
        return item.subspan(4 + static_cast<std::size_t>(header));
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<const Exiv2::ExifData> read_exif(std::span<const std::uint8_t> bytes) {
    auto image = open_image_metadata(bytes);
    if (image != nullptr && !image->exifData().empty()) return std::make_shared<const Exiv2::ExifData>(image->exifData());
    if (sniff_image_format(bytes.first(std::min<std::size_t>(12, bytes.size()))) != "heif") return nullptr;
    const auto tiff = heif_exif_tiff(bytes);
    if (!tiff || tiff->empty()) return nullptr;
    // exiv2 throws on malformed data; that is no EXIF.
    try {
        auto data = std::make_shared<Exiv2::ExifData>();
        Exiv2::ExifParser::decode(*data, tiff->data(), static_cast<std::uint32_t>(tiff->size()));
        if (data->empty()) return nullptr;
        return data;
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::int64_t> parse_local_datetime(std::string_view text) {
    // Exactly "%Y-%m-%d %H:%M:%S" over the whole text.
    int v[6] = {};
    std::size_t pos = 0;
    const char seps[] = {'-', '-', ' ', ':', ':', '\0'};
    for (int i = 0; i < 6; ++i) {
        std::size_t start = pos;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - start < (i == 0 ? 4u : 2u)) ++pos;
        if (pos == start) return std::nullopt;
        std::from_chars(text.data() + start, text.data() + pos, v[i]);
        if (i < 5) {
            if (pos >= text.size() || text[pos] != seps[i]) return std::nullopt;
            ++pos;
        }
    }
    if (pos != text.size()) return std::nullopt;
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > days_in_month(v[0], v[1]) || v[3] > 23 || v[4] > 59 ||
        v[5] > 60)
        return std::nullopt;
    const auto instant = platform::from_local({v[0], v[1], v[2], v[3], v[4], v[5] == 60 ? 59 : v[5]});
    if (!instant) return std::nullopt;
    return instant->time_since_epoch().count();
}

std::optional<double> file_mtime_seconds(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    const long units = st.st_mtim.tv_nsec / 100;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(units) * 100.0 / 1e9;
}

std::optional<double> datetime_from_filename(std::string_view path, bool has_exif_date, double exif_date) {
    if (has_exif_date) return exif_date;
    const auto slash = path.find_last_of('/');
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (!name.empty()) {
        static const std::regex date_time(R"((20\d{2})[-_]?(\d{2})[-_]?(\d{2})[-_]?(\d{2})[-_]?(\d{2})[-_]?(\d{2}))");
        static const std::regex epoch_ms(R"(1[5-7]\d{11})");
        std::smatch m;
        if (std::regex_search(name, m, date_time)) {
            const std::string text = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + " " + m[4].str() + ":" +
                                     m[5].str() + ":" + m[6].str();
            if (auto t = parse_local_datetime(text)) return static_cast<double>(*t);
        }
        if (std::regex_search(name, m, epoch_ms)) {
            const long long ms = std::stoll(m[0].str());
            return static_cast<double>(ms / 1000);
        }
    }
    return file_mtime_seconds(path);
}

std::optional<std::string> datetime_text_from_timestamp(double timestamp) {
    // The local-time layer takes the system clock's nanosecond instants, which end in April 2262:
    // a later EXIF date would overflow on the way there and come out as some other date.
    static const double kLastInstant = static_cast<double>(
        std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::time_point::max()).time_since_epoch().count());
    if (!(timestamp > 0) || !std::isfinite(timestamp) || timestamp >= kLastInstant) return std::nullopt;
    const auto secs = std::chrono::sys_seconds(std::chrono::seconds(static_cast<std::int64_t>(timestamp)));
    const auto l = platform::to_local(secs);
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", l.year, l.month, l.day, l.hour, l.minute, l.second);
}

std::string shortest_decimal(double v) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    std::string fixed(buf, r.ptr);
    // Shortest round-trip in fixed notation: to_chars(fixed) without precision already is.
    return fixed;
}

ExifMeta exif_datetime(const Exiv2::ExifData* exif, std::string_view path) {
    ExifMeta meta;
    if (exif == nullptr) {
        meta.timestamp = datetime_from_filename(path, false, 0);
        return meta;
    }
    const Exiv2::ExifData& data = *exif;
    std::optional<std::int64_t> exif_date;
    for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized", "Exif.Image.DateTime"}) {
        const auto* d = find(data, key);
        if (d == nullptr) continue;
        if (auto text = ascii_text(d)) exif_date = exif_date_value(*text);
        break;  // the first present tag decides alone
    }
    meta.timestamp = datetime_from_filename(path, exif_date.has_value(), exif_date ? static_cast<double>(*exif_date) : 0);

    const auto* lat = find(data, "Exif.GPSInfo.GPSLatitude");
    const auto* lon = find(data, "Exif.GPSInfo.GPSLongitude");
    const auto* lat_ref = find(data, "Exif.GPSInfo.GPSLatitudeRef");
    const auto* lon_ref = find(data, "Exif.GPSInfo.GPSLongitudeRef");
    if (lat && lon && lat_ref && lon_ref) {
        auto la = coordinate(lat);
        auto lo = coordinate(lon);
        if (la && lo) {
            if (negative_ref(lat_ref)) la = -*la;
            if (negative_ref(lon_ref)) lo = -*lo;
            meta.gps = shortest_decimal(*la) + "," + shortest_decimal(*lo);
        }
    }
    if (!meta.gps.empty()) {
        auto names = core::reverse_geocode_gps(meta.gps);
        meta.location = std::move(names.location);
        meta.location_district = std::move(names.location_district);
    }

    const std::string make = ascii_text(find(data, "Exif.Image.Make")).value_or("");
    const std::string model = ascii_text(find(data, "Exif.Image.Model")).value_or("");
    if (make.empty()) meta.camera = model;
    else if (model.empty()) meta.camera = make;
    else if (model.starts_with(make)) meta.camera = model;
    else meta.camera = make + " " + model;

    if (const auto* lens_model = find(data, "Exif.Photo.LensModel")) meta.lens = ascii_text(lens_model).value_or("");
    else meta.lens = ascii_text(find(data, "Exif.Photo.LensMake")).value_or("");

    meta.width = exif_dimension(data, "Exif.Photo.PixelXDimension");
    if (!meta.width) meta.width = exif_dimension(data, "Exif.Image.ImageWidth");
    meta.height = exif_dimension(data, "Exif.Photo.PixelYDimension");
    if (!meta.height) meta.height = exif_dimension(data, "Exif.Image.ImageLength");
    return meta;
}

}  // namespace qm::media

namespace qm::media {

PhotoMetadata stored_metadata(const ExifMeta& exif, double timestamp,
                              const std::function<std::optional<PixelSize>()>& size_fallback) {
    PhotoMetadata m;
    m.datetime = datetime_text_from_timestamp(timestamp).value_or("");
    m.camera = exif.camera;
    m.lens = exif.lens;
    m.gps = exif.gps;
    m.location = exif.location;
    m.location_district = exif.location_district;
    std::optional<PixelSize> size;
    if (exif.width && exif.height) size = PixelSize{*exif.width, *exif.height};
    else if (size_fallback) size = size_fallback();
    if (size) {
        m.width = static_cast<std::int32_t>(std::min<std::uint32_t>(size->first, INT32_MAX));
        m.height = static_cast<std::int32_t>(std::min<std::uint32_t>(size->second, INT32_MAX));
    }
    return m;
}

ExifMeta read_exif_meta(const std::string& path) {
    constexpr std::size_t kHead = 262'144;
    std::vector<std::uint8_t> bytes(kHead);
    std::ifstream in(path, std::ios::binary);
    if (in) {
        in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        bytes.clear();
    }
    auto exif = read_exif(bytes);
    if (!exif && bytes.size() == kHead) {
        // EXIF past the head (some HEIF and TIFF layouts): the whole file, once.
        in.clear();
        in.seekg(0);
        std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        exif = read_exif(all);
    }
    return exif_datetime(exif.get(), path);
}

}  // namespace qm::media
