/*
 * Keeps a mutex-guarded set of photo paths whose files were missing. note_absent fills it, and
 * still_absent takes a path out once file_present finds the file again.
 */
#include "service/ocr/absent_photos.hpp"

#include <filesystem>
#include <mutex>
#include <set>

namespace qm::service::ocr_parts {
namespace {

std::mutex g_absent_mu;
std::set<std::string> g_absent;

}  // namespace

bool file_present(const std::string& path) {
    std::error_code ec;
    return std::filesystem::exists(path, ec) && !ec;
}

void note_absent(const std::string& path) {
    std::lock_guard lock(g_absent_mu);
    g_absent.insert(path);
}

std::size_t absent_count() {
    std::lock_guard lock(g_absent_mu);
    return g_absent.size();
}

bool still_absent(const std::string& path) {
    {
        std::lock_guard lock(g_absent_mu);
        if (!g_absent.contains(path)) return false;
    }
    // Checked with the mutex released, so a slow drive does not hold up other threads.
    if (!file_present(path)) return true;
    std::lock_guard lock(g_absent_mu);
    g_absent.erase(path);
    return false;
}

}  // namespace qm::service::ocr_parts
