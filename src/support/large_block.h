// Memory for large blocks that are filled once, front to back: the records
// of a million events and the document made of them (and, through
// adviseHugePages, the buffer a large file is read into).
#ifndef TDX_EVIDENCE_SUPPORT_LARGE_BLOCK_H_
#define TDX_EVIDENCE_SUPPORT_LARGE_BLOCK_H_

#include <cstddef>
#include <new>

namespace tdx {

inline constexpr std::size_t kHugePageSize = std::size_t{2} << 20;

// Asks the operating system to back the 2 MiB-aligned inside of a large, not
// yet touched block with transparent huge pages. Page faults dominate
// filling fresh memory (on virtual machines especially, where one costs
// about 10 us); huge pages take 512 times fewer of them. Only advice: where
// the kernel declines, nothing changes. Defined with the real kernel, the
// one file of the tool that calls the operating system.
void adviseHugePages(void* data, std::size_t size);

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
    const std::size_t size = n * sizeof(T);
    if (!isLarge(size)) return static_cast<T*>(::operator new(size));
    void* block = ::operator new (size, std::align_val_t{kHugePageSize});
    adviseHugePages(block, size);
    return static_cast<T*>(block);
  }

  void deallocate(T* block, std::size_t n) noexcept {
    const std::size_t size = n * sizeof(T);
    if (!isLarge(size)) {
      ::operator delete(block);
    } else {
      ::operator delete (block, std::align_val_t{kHugePageSize});
    }
  }

  template <typename U>
  bool operator==(const LargeBlockAllocator<U>& /*other*/) const noexcept {
    return true;
  }

 private:
  static bool isLarge(std::size_t size) { return size >= 2 * kHugePageSize; }
};

}  // namespace tdx

#endif  // TDX_EVIDENCE_SUPPORT_LARGE_BLOCK_H_
