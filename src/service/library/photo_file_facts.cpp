/*
 * Answers questions about one photo's file and hands it to the desktop's openers. The caller
 * supplies the scope check and the openers as callables; in_scope turns a path into the checked
 * path or an error, and an opener runs only after that check has passed.
 */
#include "service/library/photo_file_facts.hpp"

#include <sys/stat.h>

#include "db/row_maintenance.hpp"
#include "platform/file_times.hpp"
#include "service/library/folders/photo_discovery.hpp"
#include "service/library/scope/asset_scope.hpp"

namespace qm::service {
namespace {

// An empty check refuses the path, so a caller that sets none opens nothing.
Result<fs::path> in_scope(const ScopeCheck& check, const std::string& path) {
    if (!check) return out_of_scope(path);
    return check(path);
}

std::optional<double> since_1970(std::optional<double> t) {
    if (!t || *t < 0) return std::nullopt;
    return t;
}

}  // namespace

std::uint64_t photo_file_size(db::LibraryDatabase* database, const ScopeCheck& check, const std::string& path) {
    if (database != nullptr) {
        auto stored = db::get_file_size(*database, path);
        if (stored && stored->has_value() && **stored > 0) return static_cast<std::uint64_t>(**stored);
    }
    // A row that is missing, unreadable or holds 0 or less falls through to the file. The 0
    // answered below also stands for a refused path or a failed read.
    auto real = in_scope(check, path);
    if (!real) return 0;
    std::error_code ec;
    const auto size = fs::file_size(*real, ec);
    return ec ? 0 : size;
}

Result<PhotoFileTimes> photo_file_times(const ScopeCheck& check, const std::string& path) {
    auto times = platform::file_times(path);
    if (!times) return std::unexpected(times.error());
    if (auto real = in_scope(check, path); !real) return std::unexpected(real.error());
    return PhotoFileTimes{since_1970(times->created), since_1970(times->modified)};
}

Result<void> open_image(const ScopeCheck& check, const ShellOpener& opener, const std::string& path) {
    auto real = in_scope(check, path);
    if (!real) return std::unexpected(real.error());
    std::error_code ec;
    if (!fs::is_regular_file(*real, ec) || !is_photo_extension(*real))
        return fail(ErrorCode::invalid_argument, "不是照片文件: {}", path);
    return opener.open(path);
}

Result<void> open_in_explorer(const ScopeCheck& check, const ShellOpener& opener, const std::string& path) {
    auto real = in_scope(check, path);
    if (!real) return std::unexpected(real.error());
    struct stat st {};
    // lstat does not follow links, so a link to a folder is revealed rather than opened; so is a
    // path that lstat fails on.
    const bool folder = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    return folder ? opener.open(path) : opener.reveal(path);
}

}  // namespace qm::service
