#include "support/utc_time.h"

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

namespace tdx {
namespace {

TEST(FormatUtcTime, WritesTheDocumentsForm) {
  const struct {
    std::int64_t t;
    std::string text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1751624191, "2025-07-04T10:16:31Z"},
      {951782400, "2000-02-29T00:00:00Z"},     // a leap day of a year divisible by 400
      {4107542399, "2100-02-28T23:59:59Z"},    // 2100 has none
      {-1, "1969-12-31T23:59:59Z"},            // before the epoch, rounded down to its day
      {253402300799, "9999-12-31T23:59:59Z"},  // the last of four-digit years
  };
  for (const auto& c : cases) EXPECT_EQ(formatUtcTime(c.t), c.text) << c.t;
}

}  // namespace
}  // namespace tdx
