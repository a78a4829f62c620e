/*
 * Answers two GET routes with bytes from disk or from the embedded UI. For an asset, the requested
 * path goes through the scope, the file is opened and sized, its extension gives the type, and
 * resolve_range picks the bytes that a content provider then reads in blocks. The guard has
 * emptied the library's own list of ranges, so the Range header is read again here and the
 * provider's bytes are not cut a second time. Providers run after the handler has returned, so
 * whatever they use must live until the body is sent. Refusals go out as JSON error texts.
 */
#include "app/server/static_routes.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/server/http_answers.hpp"

namespace qm::app {

namespace {

namespace fs = std::filesystem;

// The policy of the UI's pages, and (sandboxed) of a page served as an asset.
constexpr const char* kCsp =
    "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'";

// Matches the lowercased extension, dot included: "A.JPG" gives ".jpg" and so image/jpeg. An
// unknown or absent extension falls through to the generic binary type. The returned view points
// at string literals, so it outlives `p`.
std::string_view mime_for(const fs::path& p) {
    std::string ext = p.extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".jpg", "image/jpeg"},      {".jpeg", "image/jpeg"},     {".png", "image/png"},
        {".gif", "image/gif"},       {".webp", "image/webp"},     {".bmp", "image/bmp"},
        {".tif", "image/tiff"},      {".tiff", "image/tiff"},     {".heic", "image/heic"},
        {".heif", "image/heif"},     {".avif", "image/avif"},     {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},    {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".mp4", "video/mp4"}, {".mov", "video/quicktime"},
    };
    for (const auto& [e, m] : kTypes) {
        if (e == ext) return m;
    }
    return "application/octet-stream";
}

// What a Range request gets of a file of `size` bytes: one satisfiable range, the whole file
// (no range, an open "bytes=-", or several ranges, which a server may answer whole), or nothing.
struct ByteRange {
    // `first` and `length` mean something only for `part`, whose length is at least 1; a
    // default-made value stands for the whole file.
    enum class Kind { whole, part, unsatisfiable } kind = Kind::whole;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
};

// A header that does not parse is ignored and the whole file is sent. For 1000 bytes, "bytes=-200"
// gives first 800 and length 200, and "bytes=900-5000" is cut to 900-999, length 100.
ByteRange resolve_range(const httplib::Request& req, std::uint64_t size) {
    if (!req.has_header("Range")) return {};
    httplib::Ranges ranges;
    if (!httplib::detail::parse_range_header(req.get_header_value("Range"), ranges)) return {};
    if (ranges.size() != 1) return {};
    const auto [first, last] = ranges.front();  // -1: not given; never otherwise negative
    if (first < 0 && last < 0) return {};
    if (first < 0) {  // the last `last` bytes
        const auto suffix = static_cast<std::uint64_t>(last);
        if (suffix == 0 || size == 0) return {ByteRange::Kind::unsatisfiable};
        // A suffix longer than the file means all of it; without the min, size - n would wrap.
        const std::uint64_t n = std::min(suffix, size);
        return {ByteRange::Kind::part, size - n, n};
    }
    const auto start = static_cast<std::uint64_t>(first);
    // This also catches an empty file, so size - 1 below cannot wrap.
    if (start >= size) return {ByteRange::Kind::unsatisfiable};
    const std::uint64_t end = last < 0 ? size - 1 : std::min(static_cast<std::uint64_t>(last), size - 1);
    return {ByteRange::Kind::part, start, end - start + 1};
}

}  // namespace

// Checks run before any success header is set, so each failure is still a plain JSON error. After
// the scope's check only the path it returned is used, not the requested one.
void answer_asset(const service::AssetScope* scope, const httplib::Request& req, httplib::Response& res) {
    if (!req.has_param("path")) {
        json_answer(res, 400, "missing path");
        return;
    }
    const fs::path requested(req.get_param_value("path"));
    auto real = scope != nullptr ? scope->check(requested) : fail("no asset scope");
    if (!real) {
        // A photo of the library whose file is away is in scope, only not there.
        json_answer(res, real.error().code == ErrorCode::not_found ? 404 : 403, real.error().message);
        return;
    }
    std::error_code ec;
    if (!fs::is_regular_file(*real, ec)) {
        json_answer(res, 404, "not a file");
        return;
    }
    const auto size = fs::file_size(*real, ec);
    if (ec) {
        json_answer(res, 404, "unreadable");
        return;
    }
    // Shared because the provider is stored as a copyable function while a stream can only be
    // moved; the last copy closes the file.
    auto file = std::make_shared<std::ifstream>(*real, std::ios::binary);
    if (!*file) {
        json_answer(res, 404, "unreadable");
        return;
    }
    res.set_header("Cache-Control", "no-cache");
    res.set_header("X-Content-Type-Options", "nosniff");
    const std::string_view mime = mime_for(*real);
    // A page or drawing from a source folder opened at this origin would run its scripts with
    // the token cookie: it gets the page's policy, sandboxed (no scripts, an origin of its own).
    if (mime.starts_with("text/html") || mime == "image/svg+xml")
        res.set_header("Content-Security-Policy", std::string(kCsp) + "; sandbox");
    const ByteRange range = resolve_range(req, size);
    if (range.kind == ByteRange::Kind::unsatisfiable) {
        res.status = 416;
        res.set_header("Content-Range", fmt::format("bytes */{}", size));
        return;
    }
    const std::uint64_t first = range.kind == ByteRange::Kind::part ? range.first : 0;
    const std::uint64_t count = range.kind == ByteRange::Kind::part ? range.length : size;
    if (range.kind == ByteRange::Kind::part) {
        res.status = 206;
        // Content-Range names the last byte inclusively: first 800 and count 200 of 1000 give
        // "bytes 800-999/1000".
        res.set_header("Content-Range", fmt::format("bytes {}-{}/{}", first, first + count - 1, size));
    }
    // Only an empty file sent whole gets here.
    if (count == 0) {
        res.set_content("", std::string(mime));
        return;
    }
    res.set_content_provider(
        count, std::string(mime),
        [file, first](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            char buf[64 * 1024];
            // The provider may be called several times on one stream; an end-of-file state left by
            // an earlier read would make the seek or the next read fail. `offset` counts from the
            // start of the range, hence first + offset.
            file->clear();
            file->seekg(static_cast<std::streamoff>(first + offset));
            while (length > 0) {
                const auto n = std::min(length, sizeof buf);
                file->read(buf, static_cast<std::streamsize>(n));
                const auto got = static_cast<std::size_t>(file->gcount());
                // The file became shorter after its size was taken: the promised length can't be
                // met, so the transfer is aborted.
                if (got == 0) return false;
                if (!sink.write(buf, got)) return false;
                length -= got;
            }
            return true;
        });
}

// The gzip branch keeps the raw pointer `file`, so the embedded entry must stay valid until the
// body is sent.
void answer_ui(const EmbeddedAssets& assets, const httplib::Request& req, httplib::Response& res) {
    const std::string path = req.path == "/" ? std::string("/index.html") : req.path;
    const EmbeddedFile* file = assets.find(path);
    if (file == nullptr) {
        json_answer(res, 404, "not found");
        return;
    }
    const bool html = file->mime.starts_with("text/html");
    if (html) {
        res.set_header("Content-Security-Policy", kCsp);
        res.set_header("Cache-Control", "no-cache");
    }
    res.set_header("X-Content-Type-Options", "nosniff");
    // One path has two encodings, so a cache must key on the request's Accept-Encoding.
    res.set_header("Vary", "Accept-Encoding");
    const std::string accept = req.get_header_value("Accept-Encoding");
    if (accept.find("gzip") != std::string::npos && file->gz_size > 0) {
        res.set_header("Content-Encoding", "gzip");
        // A sized provider keeps the library from compressing the bytes a second time.
        res.set_content_provider(file->gz_size, std::string(file->mime),
                                 [file](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                     return sink.write(reinterpret_cast<const char*>(file->gz) + offset, length);
                                 });
        return;
    }
    // Reached when the client doesn't name gzip or the entry has no compressed bytes; the text is
    // inflated anew for each such request.
    auto plain = inflate_file(*file);
    if (!plain) {
        json_answer(res, 500, plain.error().message);
        return;
    }
    res.set_content(std::move(*plain), std::string(file->mime));
}

}  // namespace qm::app
