// Memory for large blocks that are filled once, front to back: the records
// of a million events and the document made of them (and, through
// adviseHugePages, the buffer a large file is read into).
#ifndef TDX_EVIDENCE_TOOL_SUPPORT_LARGE_BLOCK_H_
#define TDX_EVIDENCE_TOOL_SUPPORT_LARGE_BLOCK_H_

#include <cstddef>
#include <new>

namespace tdx {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Asks the operating system to back the 2 MiB-aligned inside of a large, not
// yet touched block with transparent huge pages. Page faults dominate
// filling fresh memory (on virtual machines especially, where one costs
// about 10 us); huge pages take 512 times fewer of them. Only advice: where
// the kernel declines, nothing changes; blocks under 4 MiB are left alone.
void adviseHugePages(void* data, std::size_t size);

// A block of `size` bytes: from 4 MiB on aligned to a huge page and advised
// for huge pages, below that from the ordinary heap. Throws std::bad_alloc
// when memory runs out.
void* allocateLargeBlock(std::size_t size);

// Frees a block of allocateLargeBlock(), given the same size.
void freeLargeBlock(void* block, std::size_t size) noexcept;

// A standard allocator whose blocks of 4 MiB and more start on a huge-page
// boundary and are advised for huge pages; smaller blocks come from the
// ordinary heap.
template <typename T>
class LargeBlockAllocator {
 public:
  using value_type = T;

  LargeBlockAllocator() = default;
  // Implicit, as the allocator requirements ask of the rebinding copy.
  template <typename U>
  // cppcheck-suppress noExplicitConstructor
  LargeBlockAllocator(const LargeBlockAllocator<U>& /*other*/) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(allocateLargeBlock(n * sizeof(T)));
  }

  void deallocate(T* block, std::size_t n) noexcept { freeLargeBlock(block, n * sizeof(T)); }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U>& /*other*/) const noexcept {
    return true;
  }
};

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_LARGE_BLOCK_H_
