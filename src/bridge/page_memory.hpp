// page_memory: what the page-memory commands read and write. The web page keeps a few of its
// storage keys here (onboarding done, notices seen, view settings), so that a page served on a
// new port, whose browser storage starts empty, finds them again. Values are texts, as the
// browser's storage holds them; limits keep the file small and its keys plain.
#pragma once

#include "bridge/stores.hpp"
#include "platform/error.hpp"
#include "records/bridge_store_records.hpp"
#include "records/json_codec.hpp"

namespace qm::bridge {

inline constexpr std::size_t kPageMemoryMaxKeys = 64;
inline constexpr std::size_t kPageMemoryMaxKeyBytes = 64;
inline constexpr std::size_t kPageMemoryMaxValueBytes = 64 * 1024;

// The stored memory; empty when the file is missing or does not read.
PageMemory page_memory(const SyncStore& store = page_memory_store());

// Applies `data`, an object of key -> text (stored) or null (forgotten), under the store's save
// lock, and answers the saved memory. Nothing is stored when `data` is not such an object, a key
// is empty, longer than 64 bytes or holds other than letters, digits, '.', '_' and '-', a text is
// longer than 64 KiB, or the memory would hold more than 64 keys.
Result<PageMemory> merge_page_memory(const json::Value& data, SyncStore& store = page_memory_store());

}  // namespace qm::bridge
