/*
 * Asks the release feed for a newer version and, on request, downloads, verifies and installs it
 * over the single-file package. check_for_updates only reports; download_and_install_update asks
 * the feed again and does not depend on an earlier check. Both work from an UpdaterDeps, which
 * process_updater_deps fills for the real process. The order in the install path matters: the busy
 * check, key, offer and target come before the download, and the signature is verified before
 * replace_single_file_package touches the disk.
 */
#include "service/updates/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "build_info.hpp"
#include "core/log/logger.hpp"
#include "core/shared_state.hpp"
#include "media/thumbnails/thumbnail_scheduler.hpp"
#include "platform/file_io.hpp"
#include "platform/model_http.hpp"
#include "service/updates/minisign.hpp"
#include "service/updates/update_feed.hpp"

namespace qm::service {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kLog = "quillmere_lib::updater";
constexpr std::size_t kMaxFeedBytes = 1 << 20;

// A default Offer, with newer false, stands for "nothing offered"; its release is then empty.
struct Offer {
    FeedRelease release;
    bool newer = false;
};

Result<MinisignKey> obtain_updater(const UpdaterDeps& deps) {
    if (deps.config.feed_url.empty()) return fail_text("no update feed is configured in this build");
    if (deps.config.public_key.empty()) return fail_text("no update signing key is configured in this build");
    return parse_minisign_key(deps.config.public_key);
}

platform::MemoryFetch base_request(const UpdaterDeps& deps) {
    platform::MemoryFetch r;
    r.https_only = true;
    r.ca_file = deps.config.ca_file;
    r.user_agent = fmt::format("quillmere-updater/{}", deps.current_version);
    return r;
}

// The running version is parsed first, so a build whose version is not semantic fails before any
// request. An equal or older version in the feed yields newer false, not an error.
Result<Offer> check_feed(const UpdaterDeps& deps) {
    auto current = parse_semver(deps.current_version);
    if (!current) return std::unexpected(current.error());
    auto request = base_request(deps);
    request.headers = {"Accept: application/json"};
    request.max_bytes = kMaxFeedBytes;
    auto answer = platform::fetch_to_memory(deps.config.feed_url, request);
    if (!answer) return std::unexpected(answer.error());
    // 204 means the server has no release to offer; it has to be caught before parsing, as its
    // empty body is no JSON.
    if (answer->status == 204) return Offer{};
    if (answer->status < 200 || answer->status >= 300)
        return fail("the update feed answered with status {}", answer->status);
    auto release = parse_update_feed(answer->body);
    if (!release) return std::unexpected(release.error());
    auto offered = parse_semver(release->version);
    if (!offered) return std::unexpected(offered.error());
    return Offer{std::move(*release), compare_semver(*offered, *current) > 0};
}

std::string errno_text(int e) { return std::strerror(e); }

Result<void> install_check(const UpdaterDeps& deps, fs::path& target) {
    auto package = deps.single_file_package ? deps.single_file_package() : std::nullopt;
    if (!package) return fail_text("cannot update this installation: only a single-file package (AppImage) updates itself");
    target = *package;
    return {};
}

}  // namespace

const UpdaterConfig& updater_config() {
    static const UpdaterConfig config = [] {
        UpdaterConfig c{build_info::update_feed, build_info::update_pubkey, ""};
        // A variable that is set but empty still replaces the build's value, so an empty
        // QUILLMERE_UPDATE_FEED turns the feed off and has_update_feed returns false.
        if (const char* v = std::getenv("QUILLMERE_UPDATE_FEED")) {
            c.feed_url = v;
            log::info(kLog, "[Updater] QUILLMERE_UPDATE_FEED set: {}", platform::display_url(c.feed_url));
        }
        if (const char* v = std::getenv("QUILLMERE_UPDATE_PUBKEY")) {
            c.public_key = v;
            log::info(kLog, "[Updater] QUILLMERE_UPDATE_PUBKEY set");
        }
        if (const char* v = std::getenv("QUILLMERE_UPDATE_CA_FILE")) {
            c.ca_file = v;
            log::info(kLog, "[Updater] QUILLMERE_UPDATE_CA_FILE set: {}", c.ca_file);
        }
        return c;
    }();
    return config;
}

bool update_precheck_busy() {
    if (core::embed_status()->with([](const core::EmbedStatus& s) { return s.running; })) return true;
    return media::thumbnail_gen_state().running;
}

bool has_update_feed() { return !updater_config().feed_url.empty(); }

UpdaterDeps process_updater_deps() {
    return {updater_config(), build_info::version, [] { return update_precheck_busy(); },
            []() -> std::optional<fs::path> {
                // Read at each call, unlike the configuration. A relative path is refused, as its
                // meaning would depend on the current folder.
                const char* image = std::getenv("APPIMAGE");
                if (image == nullptr || image[0] != '/') return std::nullopt;
                return fs::path(image);
            }};
}

Result<UpdateInfo> check_for_updates(const UpdaterDeps& deps) {
    UpdateInfo info;
    info.current_version = deps.current_version;
    // A build made without a feed is no failed check: it answers that it cannot update, so the
    // page says so instead of asking the user to try again later.
    if (deps.config.feed_url.empty()) {
        log::info(kLog, "[Updater] No update feed in this build; nothing to check");
        info.can_update = false;
        info.reason = std::string(kNoUpdateFeedReason);
        return info;
    }
    // Only a single-file package replaces itself: any other installation would be promised an
    // install that download_and_install_update refuses, so the page shows the reason instead.
    if (fs::path target; !install_check(deps, target)) {
        log::info(kLog, "[Updater] Not running from a single-file package; no update can be installed");
        info.can_update = false;
        info.reason = std::string(kNoSingleFilePackageReason);
        return info;
    }
    // The check itself does not use the key; parsing it now keeps an update from being offered
    // when the install would fail on an unusable key.
    if (auto key = obtain_updater(deps); !key) {
        log::warn(kLog, "[Updater] Failed to get updater handle: {}", key.error().message);
        return fail("更新组件初始化失败: {}", key.error().message);
    }
    auto offer = check_feed(deps);
    if (!offer) {
        log::warn(kLog, "[Updater] Failed to check for updates: {}", offer.error().message);
        return fail("检查更新失败: {}", offer.error().message);
    }
    if (!offer->newer) {
        log::info(kLog, "[Updater] No update available, current={}", deps.current_version);
        return info;
    }
    log::info(kLog, "[Updater] Update available: {} -> {}, date={}", deps.current_version, offer->release.version,
              offer->release.date.value_or("-"));
    info.available = true;
    info.version = offer->release.version;
    info.date = offer->release.date;
    info.body = offer->release.notes;
    return info;
}

Result<void> download_and_install_update(const UpdaterDeps& deps,
                                         const std::function<void(const UpdateProgress&)>& send) {
    // Tested once, before any request; an unset busy counts as idle.
    if (deps.busy && deps.busy()) {
        log::warn(kLog, "[Updater] Download blocked: ML/index task is running");
        return fail_text("索引或缩略图任务正在进行中，请等待完成或停止任务后再更新");
    }
    auto key = obtain_updater(deps);
    if (!key) return fail("更新组件初始化失败: {}", key.error().message);
    auto offer = check_feed(deps);
    if (!offer) {
        log::warn(kLog, "[Updater] Download pre-check failed: {}", offer.error().message);
        return fail("检查更新失败: {}", offer.error().message);
    }
    if (!offer->newer) return fail_text("没有可用的更新");
    // Known before a byte is fetched: a package that could not be installed is not downloaded.
    fs::path target;
    if (auto where = install_check(deps, target); !where) return fail("更新安装失败: {}", where.error().message);

    const auto& release = offer->release;
    log::info(kLog, "[Updater] Starting download: version={}", release.version);
    send({"downloading", 0, 0, 0, fmt::format("正在下载版本 {}...", release.version)});
    std::uint64_t downloaded = 0;
    std::uint64_t total = 0;
    auto request = base_request(deps);
    request.headers = {"Accept: application/octet-stream"};
    request.max_bytes = kMaxUpdatePackageBytes;
    // Runs during fetch_to_memory and writes to locals by reference, so downloaded and total must
    // outlive that call. Without a known length total stays 0 and so does percent; 512 of 2048
    // bytes gives 25.
    request.on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t> length) {
        downloaded += chunk;
        if (length && *length != 0) total = *length;
        std::uint32_t percent = 0;
        if (total != 0) {
            // Clamped before the cast, since converting a double that does not fit the integer is
            // undefined; more bytes than announced still show as 100.
            const double p = std::clamp(static_cast<double>(downloaded) * 100.0 / static_cast<double>(total), 0.0,
                                        4294967295.0);
            percent = std::min<std::uint32_t>(static_cast<std::uint32_t>(p), 100);
        }
        send({"downloading", downloaded, total, percent, std::nullopt});
    };
    // From here on a failure is logged, sent through send as an "error" step and returned. The
    // earlier returns send no progress.
    const auto failed = [&](const std::string& why) -> Result<void> {
        log::warn(kLog, "[Updater] Failed to download/install update: {}", why);
        send({"error", 0, total, 0, fmt::format("更新失败: {}", why)});
        return fail("更新安装失败: {}", why);
    };
    auto answer = platform::fetch_to_memory(release.url, request);
    if (!answer) return failed(answer.error().message);
    if (answer->status < 200 || answer->status >= 300)
        return failed(fmt::format("Download request failed with status: {}", answer->status));
    // Sent before the signature check, so "installing" may still be followed by "error".
    send({"installing", total, total, 100, "下载完成，正在安装..."});
    if (auto ok = verify_minisign(answer->body, release.signature, *key); !ok) return failed(ok.error().message);
    if (auto ok = replace_single_file_package(target, answer->body); !ok) return failed(ok.error().message);
    log::info(kLog, "[Updater] Update installed successfully");
    // "done" means the file was replaced; this function does not restart the process itself.
    send({"done", total, total, 100, "更新安装完成，应用即将重启"});
    return {};
}

Result<void> replace_single_file_package(const fs::path& target, std::string_view bytes) {
    struct stat st {};
    // lstat does not follow a link, so a symbolic link at target fails the regular-file test below
    // instead of being replaced by the package.
    if (::lstat(target.c_str(), &st) != 0)
        return fail("cannot update this installation: {}: {}", target.string(), errno_text(errno));
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || ::access(target.c_str(), W_OK) != 0)
        return fail("cannot update this installation: {} is not a file this user owns and can write", target.string());
    // The same folder keeps the temporary file on the target's filesystem, which rename needs.
    // mkstemp writes the final name into this string in place of the six X's: a target named "app"
    // starts from ".app.update-XXXXXX".
    std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail("cannot update this installation: {}", errno_text(errno));
    // Takes the error number by value because close and unlink may change errno before the message
    // is built. For use only while fd is still open.
    const auto abandon = [&](int e) -> Result<void> {
        ::close(fd);
        ::unlink(temp.c_str());
        return fail("cannot write the update: {}", errno_text(e));
    };
    if (auto w = platform::write_whole(fd, bytes); !w) return abandon(errno);
    // Flushed before the rename; otherwise a crash could leave the target's name on a file whose
    // contents never reached the disk.
    if (::fsync(fd) != 0) return abandon(errno);
    // mkstemp creates the file with mode 0600, which could not be started as a program.
    if (::fchmod(fd, 0755) != 0) return abandon(errno);
    if (::close(fd) != 0) {
        ::unlink(temp.c_str());
        return fail("cannot write the update: {}", errno_text(errno));
    }
    // rename swaps the name in one step, so a reader finds the old package or the new one, never a
    // partial file, and on failure the old one stays. A process running from the old file keeps
    // its contents.
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        const int e = errno;
        ::unlink(temp.c_str());
        return fail("cannot write the update: {}", errno_text(e));
    }
    // The new name is recorded in the folder, not in the file, so the folder needs its own sync
    // for the swap to outlast a crash.
    platform::sync_folder(target.parent_path());
    return {};
}

}  // namespace qm::service
