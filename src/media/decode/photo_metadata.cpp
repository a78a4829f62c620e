/*
 * Turns a photo's EXIF data, file name and last-write time into the fields stored with it.
 * read_exif_meta loads the bytes, read_exif parses them and exif_datetime fills an ExifMeta;
 * stored_metadata then builds the record from such an ExifMeta and a timestamp its caller passes.
 * Timestamps count seconds since 1970 UTC, and parse_local_datetime and
 * datetime_text_from_timestamp convert them from and to local time text. The tag helpers catch
 * exiv2's exceptions and give nothing, so a damaged tag costs its own field while the others are
 * still read.
 */
#include "media/decode/photo_metadata.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <ctime>
#include <fstream>
#include <vector>
#include <regex>

#include <exiv2/exiv2.hpp>

#include "core/log/logger.hpp"
#include "core/places/reverse_geocoder.hpp"
#include "media/decode/heif_exif.hpp"
#include "media/decode/image_decoder_internal.hpp"
#include "platform/local_time.hpp"
#include "records/json_writer.hpp"

namespace qm::media {

namespace {

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r\n\v\f");
    // Text of blanks alone ends here; with b at npos, substr below would throw.
    if (b == std::string::npos) return {};
    const auto e = s.find_last_not_of(" \t\r\n\v\f");
    return s.substr(b, e - b + 1);
}

// The pointer refers into `data`, so it holds only while that ExifData lives unchanged. An absent
// tag and a key exiv2 rejects both give null; ascii_text accepts null, coordinate and negative_ref
// need a real entry.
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
        // The cut at the first NUL comes before the trim, so blanks that stood ahead of NUL
        // padding are removed too.
        if (const auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
        if (!json::is_valid_utf8(s)) return std::nullopt;
        // A value of blanks gives an empty string, not nothing, so a caller can still tell it from
        // an unusable tag.
        return trim(std::move(s));
    } catch (...) {
        return std::nullopt;
    }
}

// Adds up degrees, minutes and seconds: 48/1, 51/1, 2952/100 gives 48 + 0.85 + 0.0082 = 48.8582.
// The result carries no sign; exif_datetime applies it from the matching reference tag.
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

// True for south or west, which the caller turns into a negative coordinate. The letter may be
// stored as text or as a raw byte; an empty, other or unreadable value leaves the coordinate
// positive.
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
    // Turning every colon into a dash first lets one path handle both date forms: "2024:05:06
    // 07:08:09" becomes "2024-05-06 07-08-09", and then only the part after the space gets its
    // colons back.
    std::replace(s.begin(), s.end(), ':', '-');
    const auto space = s.find(' ');
    if (space == std::string::npos) return std::nullopt;
    std::string time = s.substr(space + 1);
    std::replace(time.begin(), time.end(), '-', ':');
    return parse_local_datetime(s.substr(0, space) + " " + time);
}

// The month indexes the table, so it must be 1 to 12. February has 29 days in 2024 and 2000, but
// 28 in 1900, which divides by 100 and not by 400.
int days_in_month(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
    return kDays[m - 1];
}

}  // namespace

std::shared_ptr<const Exiv2::ExifData> read_exif(std::span<const std::uint8_t> bytes) {
    auto image = open_image_metadata(bytes);
    // The EXIF data is copied out because `image` is released when this function returns.
    if (image != nullptr && !image->exifData().empty()) return std::make_shared<const Exiv2::ExifData>(image->exifData());
    // The min keeps first() within spans shorter than 12 bytes, the empty one included. Other
    // formats stop here; only HEIF has a second way to its EXIF block.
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
    // Each round reads one number and the separator that must follow it. The digit counts are
    // upper limits, so "2024-5-6 7:08:09" passes, while a fifth year digit fails because it stands
    // where the dash belongs.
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
    // Trailing text, such as a fraction or a zone suffix, makes the whole value invalid.
    if (pos != text.size()) return std::nullopt;
    // The month test must stay ahead of days_in_month, which would otherwise index outside its
    // table. Signs are not digits, so hour, minute and second cannot be negative and need only an
    // upper limit.
    if (v[1] < 1 || v[1] > 12 || v[2] < 1 || v[2] > days_in_month(v[0], v[1]) || v[3] > 23 || v[4] > 59 ||
        v[5] > 60)
        return std::nullopt;
    // A leap second, 60, is accepted but passed on as 59, so 23:59:60 becomes 23:59:59.
    const auto instant = platform::from_local({v[0], v[1], v[2], v[3], v[4], v[5] == 60 ? 59 : v[5]});
    if (!instant) return std::nullopt;
    return instant->time_since_epoch().count();
}

std::optional<double> file_mtime_seconds(std::string_view path) {
    struct stat st {};
    if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
    if (st.st_mtim.tv_sec < 0) return std::nullopt;
    // The fraction is cut to whole 100 ns units: 123456789 ns becomes 1234567 units, or 0.1234567
    // s.
    const long units = st.st_mtim.tv_nsec / 100;
    return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(units) * 100.0 / 1e9;
}

// An EXIF date wins outright and is returned unchanged. Otherwise each source is tried in turn,
// and one that matches but gives no valid date falls through to the next.
std::optional<double> datetime_from_filename(std::string_view path, bool has_exif_date, double exif_date) {
    if (has_exif_date) return exif_date;
    // Only the last path component is searched, so a dated folder name cannot set the time.
    const auto slash = path.find_last_of('/');
    const std::string name(slash == std::string_view::npos ? path : path.substr(slash + 1));
    if (!name.empty()) {
        static const std::regex date_time(R"((20\d{2})[-_]?(\d{2})[-_]?(\d{2})[-_]?(\d{2})[-_]?(\d{2})[-_]?(\d{2}))");
        static const std::regex epoch_ms(R"(1[5-7]\d{11})");
        std::smatch m;
        // "IMG_20240506_070809.jpg" is rebuilt as "2024-05-06 07:08:09". The pattern checks digits
        // only; a month of 13 matches and is then refused by the parser.
        if (std::regex_search(name, m, date_time)) {
            const std::string text = m[1].str() + "-" + m[2].str() + "-" + m[3].str() + " " + m[4].str() + ":" +
                                     m[5].str() + ":" + m[6].str();
            if (auto t = parse_local_datetime(text)) return static_cast<double>(*t);
        }
        if (std::regex_search(name, m, epoch_ms)) {
            const long long ms = std::stoll(m[0].str());
            // The integer division drops the milliseconds: 1714979289123 gives 1714979289.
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
    // Writing the test as !(timestamp > 0) also rejects NaN, for which each comparison is false.
    // The limit must be checked before the conversion to an integer count below, which drops the
    // fraction.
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
        // Without EXIF only the time is filled; the text fields stay empty and the sides unset.
        meta.timestamp = datetime_from_filename(path, false, 0);
        return meta;
    }
    const Exiv2::ExifData& data = *exif;
    std::optional<std::int64_t> exif_date;
    for (const char* key : {"Exif.Photo.DateTimeOriginal", "Exif.Photo.DateTimeDigitized", "Exif.Image.DateTime"}) {
        const auto* d = find(data, key);
        if (d == nullptr) continue;
        // Text that does not parse leaves exif_date empty, and the file name is searched next, not
        // the later date tags.
        if (auto text = ascii_text(d)) exif_date = exif_date_value(*text);
        break;  // the first present tag decides alone
    }
    meta.timestamp = datetime_from_filename(path, exif_date.has_value(), exif_date ? static_cast<double>(*exif_date) : 0);

    const auto* lat = find(data, "Exif.GPSInfo.GPSLatitude");
    const auto* lon = find(data, "Exif.GPSInfo.GPSLongitude");
    const auto* lat_ref = find(data, "Exif.GPSInfo.GPSLatitudeRef");
    const auto* lon_ref = find(data, "Exif.GPSInfo.GPSLongitudeRef");
    // All four tags are required: without its reference a coordinate has no known hemisphere, so
    // no position is stored.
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
    // The make is put in front only when the model does not already start with it: "Canon" and
    // "Canon EOS R5" give "Canon EOS R5", while "SONY" and "ILCE-7M4" give "SONY ILCE-7M4". The
    // comparison is case-sensitive.
    if (make.empty()) meta.camera = model;
    else if (model.empty()) meta.camera = make;
    else if (model.starts_with(make)) meta.camera = model;
    else meta.camera = make + " " + model;

    // Presence decides, not content: a blank LensModel gives an empty lens and LensMake is not
    // consulted.
    if (const auto* lens_model = find(data, "Exif.Photo.LensModel")) meta.lens = ascii_text(lens_model).value_or("");
    else meta.lens = ascii_text(find(data, "Exif.Photo.LensMake")).value_or("");

    // Width and height fall back separately, so they may come from different tags, or only one may
    // be set.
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
    // The date comes from the `timestamp` argument; exif.timestamp is not read here. An unusable
    // value gives an empty text.
    m.datetime = datetime_text_from_timestamp(timestamp).value_or("");
    m.camera = exif.camera;
    m.lens = exif.lens;
    m.gps = exif.gps;
    m.location = exif.location;
    m.location_district = exif.location_district;
    std::optional<PixelSize> size;
    // A single stated side is not mixed with a measured one: unless both are present, the pair
    // comes from size_fallback, which is called only then and may be an empty function.
    if (exif.width && exif.height) size = PixelSize{*exif.width, *exif.height};
    else if (size_fallback) size = size_fallback();
    if (size) {
        // The record's sides are signed, so the clamp comes before the cast; a larger value would
        // turn negative.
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
        // A file shorter than the head is cut to what was read, so the parser does not see the
        // zero filling.
        bytes.resize(static_cast<std::size_t>(in.gcount()));
    } else {
        bytes.clear();
    }
    auto exif = read_exif(bytes);
    // A full head means that more may follow. A shorter one was already the whole file, and
    // reading it again could not find anything new.
    if (!exif && bytes.size() == kHead) {
        // EXIF past the head (some HEIF and TIFF layouts): the whole file, once.
        in.clear();
        in.seekg(0);
        std::vector<std::uint8_t> all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        exif = read_exif(all);
    }
    // Called with null EXIF too, so the file name and last-write time can still give a date.
    return exif_datetime(exif.get(), path);
}

}  // namespace qm::media
