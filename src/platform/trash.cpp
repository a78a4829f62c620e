/*
 * Hands one file to GIO's trash call and turns its GError into a Result, telling a missing file
 * from other failures.
 */
#include "platform/trash.hpp"

#include <gio/gio.h>

#include <string>

namespace qm::platform {

Result<void> move_to_trash(const std::filesystem::path& file) {
    GFile* f = g_file_new_for_path(file.c_str());
    GError* err = nullptr;
    const gboolean moved = g_file_trash(f, nullptr, &err);
    g_object_unref(f);
    if (moved) return {};
    const bool gone = err != nullptr && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_NOT_FOUND);
    // The message is copied before g_error_free releases it.
    std::string text = err != nullptr ? err->message : "unknown error";
    if (err != nullptr) g_error_free(err);
    return fail_text(gone ? ErrorCode::not_found : ErrorCode::io, text);
}

}  // namespace qm::platform
