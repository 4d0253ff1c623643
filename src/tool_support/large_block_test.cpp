/*
 * Checks that blocks from LargeBlockAllocator keep their values across a reallocation and that
 * large ones begin on a huge page.
 */
#include "tool_support/large_block.h"

#include <cstdint>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

namespace tdx {
namespace {

TEST(LargeBlockAllocator, LargeBlocksStartOnAHugePageAndHoldTheirValues) {
  for (const std::size_t n : {std::size_t{16}, kHugePageSize, 3 * kHugePageSize}) {
    std::vector<std::uint32_t, LargeBlockAllocator<std::uint32_t>> v(n);
    std::iota(v.begin(), v.end(), 0u);
    // 16 values (64 bytes) are too small to be aligned; kHugePageSize values take 8 MiB and are
    // checked.
    if (n * sizeof(std::uint32_t) >= 2 * kHugePageSize) {
      EXPECT_EQ(reinterpret_cast<std::uintptr_t>(v.data()) % kHugePageSize, 0u) << n;
    }
    // Growing by one allocates a new block, so the check below reads a moved value.
    v.resize(n + 1);  // moves the values into a new block
    EXPECT_EQ(v[n - 1], n - 1);
  }
}

}  // namespace
}  // namespace tdx
