/*
 * Gives a provider with nothing to load its life cycle: loading succeeds at once, it counts as
 * ready, and an error passed to set_init_error() is dropped, so init_error() stays empty.
 */
#include "ml/provider.hpp"

namespace qm::ml {

Result<void> EmbeddingProvider::load(const std::filesystem::path&) const { return {}; }
Result<void> EmbeddingProvider::ensure_loaded() const { return {}; }
bool EmbeddingProvider::unload_if_idle() const { return false; }
bool EmbeddingProvider::ready() const { return true; }
std::optional<std::filesystem::path> EmbeddingProvider::model_dir() const { return std::nullopt; }
std::optional<std::string> EmbeddingProvider::init_error() const { return std::nullopt; }
void EmbeddingProvider::set_init_error(std::string) const {}

}  // namespace qm::ml
