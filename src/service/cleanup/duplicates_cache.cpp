#include "service/cleanup/duplicates_cache.hpp"

#include "core/guarded.hpp"
#include "core/logger.hpp"

namespace qm::service {
namespace {

constexpr std::string_view kLog = "quillmere_lib::cleanup::duplicates";

core::Guarded<std::optional<std::string>>& duplicates_cache() {
    static core::Guarded<std::optional<std::string>> cache;
    return cache;
}

}  // namespace

void store_duplicates_cache(std::string groups) {
    duplicates_cache().with([&](auto& c) { c = std::move(groups); });
}

std::optional<std::string> cached_duplicates() {
    return duplicates_cache().with([](auto& c) { return c; });
}

void invalidate_duplicates_cache() {
    const bool had = duplicates_cache().with([](auto& c) { return std::exchange(c, std::nullopt).has_value(); });
    if (had) log::info(kLog, "[Duplicates] cache invalidated");
}

}  // namespace qm::service
