/*
 * Hands out memory for large blocks, aligned to a 2 MiB huge page and advised for huge pages when
 * they are at least 4 MiB, and from the ordinary heap otherwise. The size given on freeing picks
 * the matching operator delete.
 */
#include "tool_support/large_block.h"

#include <sys/mman.h>

#include <cstdint>
#include <new>

namespace tdx {
namespace {

bool isLarge(std::size_t size) { return size >= 2 * kHugePageSize; }

}  // namespace

void adviseHugePages(void* data, std::size_t size) {
  if (!isLarge(size)) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  // The start is rounded up and the end rounded down to 2 MiB. A start of 0x201000 with a 6 MiB
  // size gives begin 0x400000 and end 0x800000, so 4 MiB is advised.
  const std::uintptr_t begin = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePageSize - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // NOLINT(performance-no-int-to-ptr)
}

void* allocateLargeBlock(std::size_t size) {
  if (!isLarge(size)) return ::operator new(size);
  void* block = ::operator new (size, std::align_val_t{kHugePageSize});
  adviseHugePages(block, size);
  return block;
}

// The size must be the one allocated with, since it picks the aligned or the plain delete.
void freeLargeBlock(void* block, std::size_t size) noexcept {
  if (!isLarge(size)) {
    ::operator delete(block);
  } else {
    ::operator delete (block, std::align_val_t{kHugePageSize});
  }
}

}  // namespace tdx
