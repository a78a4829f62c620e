// updater: the signed self-update. The feed address and minisign public key are build-time
// values (QM_UPDATE_FEED, QM_UPDATE_PUBKEY; empty unless the maker's build sets them), which
// QUILLMERE_UPDATE_FEED / QUILLMERE_UPDATE_PUBKEY / QUILLMERE_UPDATE_CA_FILE replace when set
// (read once, logged). Only https is fetched, the address and every redirect checked. The
// package (at most 1 GiB) stays in memory until its signature holds; it is never run. It is
// installed only over a single-file package ($APPIMAGE, a regular file the user owns and can
// write): written beside it, fsynced, made executable and renamed over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.hpp"
#include "records/command_results.hpp"

namespace qm::service {

inline constexpr std::uint64_t kMaxUpdatePackageBytes = 1ull << 30;

struct UpdaterConfig {
    std::string feed_url;
    std::string public_key;
    std::string ca_file;  // empty: the system's trust store
};
// The build's values with the environment's in their place; read once per process.
const UpdaterConfig& updater_config();

struct UpdaterDeps {
    UpdaterConfig config;
    std::string current_version;
    std::function<bool()> busy;  // indexing or thumbnail generation running
    std::function<std::optional<std::filesystem::path>()> single_file_package;  // $APPIMAGE
};
// Whether an update feed is configured (the build's or the environment's): without one there is
// nothing to check, and the window's background check is not run.
bool has_update_feed();
// The process's: updater_config(), the build's version, the embed and thumbnail states.
UpdaterDeps process_updater_deps();
bool update_precheck_busy();

// The reason a build without a feed answers the check with (can_update false): nothing to
// retry. Installing still fails, as there is nothing to install from.
inline constexpr std::string_view kNoUpdateFeedReason = "此版本未配置更新源，不会检查或安装更新";
// The reason when the process does not run from a single-file package ($APPIMAGE): can_update
// false, and the feed is not asked.
inline constexpr std::string_view kNoSingleFilePackageReason =
    "当前不是以 AppImage 单文件包运行，无法在应用内更新，请从发布页下载新版本";
Result<UpdateInfo> check_for_updates(const UpdaterDeps& deps);
Result<void> download_and_install_update(const UpdaterDeps& deps,
                                         const std::function<void(const UpdateProgress&)>& send);

// Replaces `target` by `bytes` (the checks above, then write, fsync, chmod 0755, rename).
Result<void> replace_single_file_package(const std::filesystem::path& target, std::string_view bytes);

}  // namespace qm::service
