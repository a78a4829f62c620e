/*
 * Serves small blocks from malloc and large ones from aligned_alloc, both released by free.
 */
#include "db/vec/huge_block.hpp"

#include <cstdlib>
#include <new>

#include <sys/mman.h>

namespace qm::db {
namespace {

constexpr std::size_t kHugePage = 2u << 20;

}  // namespace

void* allocate_huge_block(std::size_t bytes) {
    void* p = nullptr;
    if (bytes < kHugePage) {
        p = std::malloc(bytes == 0 ? 1 : bytes);
    } else {
        // aligned_alloc is given a multiple of the alignment: 3 MiB becomes 4 MiB. madvise is a
        // hint, so its failure is ignored.
        const std::size_t rounded = (bytes + kHugePage - 1) / kHugePage * kHugePage;
        p = std::aligned_alloc(kHugePage, rounded);
        if (p != nullptr) (void)::madvise(p, rounded, MADV_HUGEPAGE);
    }
    if (p == nullptr) throw std::bad_alloc();
    return p;
}

void free_huge_block(void* block) noexcept { std::free(block); }

}  // namespace qm::db
