/*
 * Counts heap use by replacing every global form of operator new and delete. Each allocation comes
 * from malloc or aligned_alloc, adds its usable size to gLive, and raises gPeak when the live
 * total exceeds it. Each delete subtracts the usable size before free. The three exported
 * functions read or reset these counters, which are atomics updated without locks.
 */
#include "testing/allocation_counter.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace tdx::testing {
namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gPeak{0};

void* counted(void* block) {
  if (block == nullptr) throw std::bad_alloc();
  // fetch_add returns the old total, so the block's size is added again to get the total including
  // this block. The usable size is counted rather than the requested size, so that the subtraction
  // on delete matches exactly.
  const std::size_t live = gLive.fetch_add(malloc_usable_size(block)) + malloc_usable_size(block);
  std::size_t peak = gPeak.load();
  // On failure, compare_exchange_weak reloads peak, so the loop ends once the stored peak is at
  // least live, whichever thread raised it.
  while (live > peak && !gPeak.compare_exchange_weak(peak, live)) {
  }
  return block;
}

void uncounted(void* block) noexcept {
  if (block == nullptr) return;
  gLive.fetch_sub(malloc_usable_size(block));
  std::free(block);
}

void* aligned(std::size_t size, std::align_val_t alignment) {
  const auto a = static_cast<std::size_t>(alignment);
  // Rounds the size up to a multiple of the alignment, the size aligned_alloc takes; 10 bytes at
  // alignment 64 ask for 64.
  return std::aligned_alloc(a, (size + a - 1) / a * a);
}

}  // namespace

std::size_t liveHeapBytes() { return gLive.load(); }
// Starts a new measurement from what is live now, so earlier peaks drop out.
void resetHeapPeak() { gPeak.store(gLive.load()); }
std::size_t heapPeakBytes() { return gPeak.load(); }

}  // namespace tdx::testing

// NOLINTBEGIN(misc-new-delete-overloads): every form the program may call
void* operator new(std::size_t size) { return tdx::testing::counted(std::malloc(size == 0 ? 1 : size)); }
// Size 0 asks for one byte, since operator new must return a distinct non-null pointer even then.
void* operator new[](std::size_t size) { return tdx::testing::counted(std::malloc(size == 0 ? 1 : size)); }
void* operator new(std::size_t size, std::align_val_t a) {
  return tdx::testing::counted(tdx::testing::aligned(size == 0 ? 1 : size, a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return tdx::testing::counted(tdx::testing::aligned(size == 0 ? 1 : size, a));
}
// The nothrow forms reuse the throwing ones and turn the bad_alloc that counted throws on a null
// block into nullptr.
void* operator new(std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  try {
    return operator new(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& /*unused*/) noexcept {
  try {
    return operator new[](size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Every delete form, sized or aligned, ends in uncounted, which ignores null and releases with
// free; aligned_alloc blocks are released by free too.
void operator delete(void* block) noexcept { tdx::testing::uncounted(block); }
void operator delete[](void* block) noexcept { tdx::testing::uncounted(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept { tdx::testing::uncounted(block); }
void operator delete[](void* block, std::size_t /*size*/) noexcept { tdx::testing::uncounted(block); }
void operator delete(void* block, std::align_val_t /*a*/) noexcept { tdx::testing::uncounted(block); }
void operator delete[](void* block, std::align_val_t /*a*/) noexcept { tdx::testing::uncounted(block); }
void operator delete(void* block, std::size_t /*size*/, std::align_val_t /*a*/) noexcept {
  tdx::testing::uncounted(block);
}
void operator delete[](void* block, std::size_t /*size*/, std::align_val_t /*a*/) noexcept {
  tdx::testing::uncounted(block);
}
// NOLINTEND(misc-new-delete-overloads)
