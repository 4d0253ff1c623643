// RFC 3339 times: the forms that parse and the seconds they give, the texts
// that do not (each with the whole message), and the one printed form.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>

namespace tdx {
namespace {

// Each instant here is written in several forms: 12:16:31+02:00 less the 7200-second offset, and
// 04:46:31-05:30 plus 19800 seconds, both give 10:16:31Z, and the fraction of a second is dropped.
TEST(RFC3339, ParsesItsFormsToUnixSeconds) {
  const struct {
    const char* text;
    std::int64_t seconds;
  } kCases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2025-07-04T10:16:31Z", 1751624191},
      {"2025-07-04t10:16:31z", 1751624191},
      {"2025-07-04T10:16:31.250Z", 1751624191},
      {"2025-07-04T12:16:31+02:00", 1751624191},
      {"2025-07-04T04:46:31.9-05:30", 1751624191},
      {"2024-02-29T23:59:59Z", 1709251199},
      // A leap second counts as the second before it, in UTC or local time.
      {"2016-12-31T23:59:60Z", 1483228799},
      {"2016-12-31T15:59:60-08:00", 1483228799},
      {"2017-01-01T00:59:60+01:00", 1483228799},
      {"0999-12-31T23:59:59Z", -30610224001},
      {"0000-01-01T00:00:00Z", -62167219200},
      {"9999-12-31T23:59:59Z", 253402300799},
  };
  for (const auto& c : kCases) {
    const Result<std::int64_t> t = parseRFC3339(c.text);
    // ASSERT rather than EXPECT, so a failed result is never dereferenced on the next line.
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error().message();
    EXPECT_EQ(*t, c.seconds) << c.text;
  }
}

// Every refused text must give the same message, quoting the whole text, including the one with an
// embedded NUL.
TEST(RFC3339, RefusesEveryOtherText) {
  // At +01:00, a local 23:59:60 falls at 22:59:59 UTC, which is not the last second of a UTC day,
  // so it is refused.
  const std::string kBad[] = {"", "2025-07-04", "2025-07-04 10:16:31Z", "2025-07-04T10:16:31", "2025-07-04T10:16:31.Z",
                              "2025-07-04T10:16:31+0200", "2025-07-04T10:16:31+24:00", "2025-07-04T10:16:31+02:60",
                              "2025-07-04T10:16:31Zjunk", "2025-13-01T00:00:00Z", "2025-04-31T00:00:00Z",
                              "2025-02-29T00:00:00Z", "2025-07-04T24:00:00Z", "2025-07-04T10:60:00Z",
                              "2025-07-04T10:16:61Z", "+2025-07-04T10:16:31Z",
                              // 60 seconds only in the last minute of a UTC day.
                              "2025-07-04T10:16:60Z", "2016-12-31T23:58:60Z", "2016-12-31T23:59:60+01:00",
                              std::string("2025-07-04T10:16:31\0Z", 21)};
  for (const std::string& bad : kBad) {
    const Result<std::int64_t> t = parseRFC3339(bad);
    // The value is streamed only when the assertion fails, that is, when t holds a value.
    ASSERT_FALSE(t.ok()) << bad << " gives " << *t;
    EXPECT_EQ(t.error().message(), "not an RFC 3339 time such as 2026-01-31T12:00:00Z: " + quote(bad));
  }
}

// Outside the four-digit years the number itself is printed: 253402300800 is one second past
// 9999-12-31T23:59:59Z.
TEST(RFC3339, PrintsUTCWithFourDigitsOfYear) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } kCases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {1751624191, "2025-07-04T10:16:31Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {-30610224001, "0999-12-31T23:59:59Z"},
      {-62135596800, "0001-01-01T00:00:00Z"},
      {-62167219200, "0000-01-01T00:00:00Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {253402300800, "253402300800 (Unix seconds)"},
      {-62167219201, "-62167219201 (Unix seconds)"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808 (Unix seconds)"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(formatRFC3339(c.seconds), c.text) << c.seconds;
    // Only the RFC 3339 forms end in "Z"; the "(Unix seconds)" fallback is not meant to parse
    // back.
    if (std::string(c.text).ends_with("Z")) {
      EXPECT_EQ(*parseRFC3339(c.text), c.seconds) << c.text;
    }
  }
}

}  // namespace
}  // namespace tdx
