/*
 * Reads and changes the machine-learning settings stored in config.json. The readers fall back to
 * defaults, or to no value, when the configuration cannot be loaded, so they report no error. The
 * setters that take values check them first and then go through core::edit_config; a new batch
 * size is handed to the engine side only once its save has succeeded.
 */
#include "service/models/ml_settings.hpp"

#include "core/config.hpp"
#include "ml/engine/embed_batch.hpp"
#include "core/setting_checks.hpp"

namespace qm::service {
namespace {

Result<void> saved(const Result<bool>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// No download address is built in: an unset address answers empty, so a settings form saved
// back never turns a placeholder into a configured source.
std::string configured_url(const std::optional<std::string>& url) { return url.value_or(std::string()); }

// Clears the cached choice together with the list of failures, so that neither one steers the next
// choice.
void forget_chosen_providers(AppConfig& c) {
    c.cached_ep.reset();
    c.failed_eps.clear();
}

}  // namespace

MlConfig ml_config(const std::filesystem::path& config_dir) {
    const AppConfig c = core::load_config(config_dir).value_or(AppConfig{});
    return {c.image_dirs, c.compute_backend.value_or("auto"), configured_url(c.model_download_url),
            configured_url(c.model_download_url_txt)};
}

Result<void> set_ml_config(const std::string& compute_backend, const std::string& model_download_url,
                           const std::filesystem::path& config_dir) {
    if (auto ok = core::check_compute_backend(compute_backend, "computeBackend"); !ok) return ok;
    if (auto ok = core::check_model_address(model_download_url, "modelDownloadUrl"); !ok) return ok;
    // The backend, the address and the cleared provider choice go into one edit, so they are saved
    // or refused together.
    return saved(core::edit_config(
        [&](AppConfig& c) {
            c.compute_backend = compute_backend;
            c.model_download_url = model_download_url;
            forget_chosen_providers(c);
            return true;
        },
        config_dir));
}

std::optional<std::uint64_t> embed_batch(const std::filesystem::path& config_dir) {
    auto config = core::load_config(config_dir);
    return config ? config->embed_batch : std::nullopt;
}

Result<void> set_embed_batch(std::optional<std::uint64_t> size, const std::filesystem::path& config_dir) {
    if (auto ok = core::check_embed_batch(size); !ok) return ok;
    auto stored = saved(core::edit_config(
        [&](AppConfig& c) {
            c.embed_batch = size;
            return true;
        },
        config_dir));
    // A failed save returns before the lock below, so the batch size in use does not run ahead of
    // the stored one.
    if (!stored) return stored;
    ml::lock_embed_batch(size ? std::optional<std::size_t>(*size) : std::nullopt);
    return {};
}

Result<void> reset_ep_cache(const std::filesystem::path& config_dir) {
    return saved(core::edit_config(
        [](AppConfig& c) {
            forget_chosen_providers(c);
            return true;
        },
        config_dir));
}

}  // namespace qm::service
