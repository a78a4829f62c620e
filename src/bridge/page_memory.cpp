/*
 * Reads the page's remembered keys and merges changes into them. A change is checked as a whole
 * before the store is touched, then applied inside the store's update, so concurrent merges do not
 * lose each other's keys. The limit on the number of keys can only be tested there, against the
 * record just read.
 */
#include "bridge/page_memory.hpp"

#include <algorithm>

namespace qm::bridge {
namespace {

bool plain_key(const std::string& key) {
    if (key.empty() || key.size() > kPageMemoryMaxKeyBytes) return false;
    return std::all_of(key.begin(), key.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    });
}

Result<void> check_change(const json::Value& data) {
    if (!data.is_object()) return fail(ErrorCode::invalid_argument, "页面记忆必须是 JSON 对象，未写入");
    for (auto it = data.begin(); it != data.end(); ++it) {
        // The refused key is not echoed: it may hold anything.
        if (!plain_key(it.key()))
            return fail(ErrorCode::invalid_argument, "页面记忆的键只能由字母、数字、'.'、'_'、'-' 组成，最长 {} 字节，未写入",
                        kPageMemoryMaxKeyBytes);
        if (it.value().is_null()) continue;
        if (!it.value().is_string()) return fail(ErrorCode::invalid_argument, "页面记忆的值必须是文本或 null，未写入: {}", it.key());
        // The size is in bytes of UTF-8, so a three-byte character counts three times; the
        // reference avoids copying a long text just to measure it.
        if (it.value().get_ref<const std::string&>().size() > kPageMemoryMaxValueBytes)
            return fail(ErrorCode::invalid_argument, "页面记忆的值超过 {} 字节，未写入: {}", kPageMemoryMaxValueBytes, it.key());
    }
    return {};
}

}  // namespace

PageMemory page_memory(const SyncStore& store) {
    auto stored = store.load<PageMemory>();
    if (stored && *stored) return **stored;
    return PageMemory{};
}

Result<PageMemory> merge_page_memory(const json::Value& data, SyncStore& store) {
    if (auto ok = check_change(data); !ok) return std::unexpected(ok.error());
    bool too_many = false;
    auto saved = store.update(PageMemory{}, [&](PageMemory& memory) {
        // Changes go into a copy, so a merge that ends with too many keys leaves the record as it
        // was read. Only the final count matters: with 64 keys held, forgetting one and adding
        // another passes in either order.
        PageMemory next = memory;
        for (auto it = data.begin(); it != data.end(); ++it) {
            if (it.value().is_null()) next.values.erase(it.key());
            else next.values[it.key()] = it.value().get<std::string>();
        }
        if (next.values.size() > kPageMemoryMaxKeys) too_many = true;
        else memory = std::move(next);
    });
    if (!saved) return std::unexpected(saved.error());
    if (too_many) return fail(ErrorCode::invalid_argument, "页面记忆最多保存 {} 个键，未写入", kPageMemoryMaxKeys);
    return saved;
}

}  // namespace qm::bridge
