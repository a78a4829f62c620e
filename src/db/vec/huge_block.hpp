// huge_block: raw storage for the vector store's large arrays (row values, path tables). From a
// huge page's size on, a block starts on a huge-page boundary and asks for huge pages, so that
// the first touch of a large fresh array costs one fault a huge page, not one every 4 KiB.
#pragma once

#include <cstddef>

namespace qm::db {

// Uninitialised, aligned for any type; never null (throws std::bad_alloc, as new does).
// Freed with free_huge_block.
void* allocate_huge_block(std::size_t bytes);
void free_huge_block(void* block) noexcept;

}  // namespace qm::db
