#include "frontend/numbers.h"

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tdx::frontend {
namespace {

TEST(ParseNumber, ReadsDecimalAndPrefixedHexadecimal) {
  const struct {
    std::string text;
    std::optional<std::uint32_t> want;
  } cases[] = {
      {"0", 0u},
      {"42", 42u},
      {"0x2a", 42u},
      {"0X2A", 42u},
      {"0x0000002a", 42u},
      {"4294967295", 4294967295u},
      {"0xffffffff", 4294967295u},
      {"4294967296", std::nullopt},  // beyond the type
      {"0x100000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"-1", std::nullopt},  // no sign for an unsigned type
      {"+1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1a", std::nullopt},
      {"0x1g", std::nullopt},
      {"2a", std::nullopt},  // hexadecimal needs its prefix
  };
  for (const auto& c : cases) EXPECT_EQ(parseNumber<std::uint32_t>(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseNumber, TakesAMinusSignForASignedType) {
  EXPECT_EQ(parseNumber<int>("-1"), -1);
  EXPECT_EQ(parseNumber<int>("-2147483648"), -2147483647 - 1);
  EXPECT_EQ(parseNumber<int>("-2147483649"), std::nullopt);
  // The sign stands before the digits, so after the prefix.
  EXPECT_EQ(parseNumber<int>("0x-1"), -1);
  EXPECT_EQ(parseNumber<int>("-0x1"), std::nullopt);
}

}  // namespace
}  // namespace tdx::frontend
