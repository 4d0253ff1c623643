#include <tdx-evidence/text.h>
#include "tool_support/tool_text.h"  // asBytes

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tdx {
namespace {

TEST(Hex, LowercaseTwoDigitsPerByte) {
  const std::vector<std::uint8_t> bytes = {0x00, 0x0f, 0xa1, 0xff};
  EXPECT_EQ(toLowerHex(bytes), "000fa1ff");
  EXPECT_EQ(toLowerHex({}), "");
}

struct HexNumberCase {
  std::uint64_t value;
  std::size_t minDigits;
  LetterCase letters;
  std::string want;
};

TEST(HexNumber, PadsToTheDigitsAsked) {
  const std::vector<HexNumberCase> cases = {
      {0, 1, LetterCase::kLower, "0"},
      {0x3fc, 1, LetterCase::kLower, "3fc"},
      {0x123, 2, LetterCase::kLower, "123"},  // wider than asked
      {2, 2, LetterCase::kLower, "02"},
      {0x1f, 8, LetterCase::kLower, "0000001f"},
      {0xe9, 4, LetterCase::kUpper, "00E9"},
      {0xffffffffffffffff, 1, LetterCase::kLower, "ffffffffffffffff"},
      {0xabcdef, 16, LetterCase::kUpper, "0000000000ABCDEF"},
  };
  for (const HexNumberCase& c : cases) EXPECT_EQ(hexNumber(c.value, c.minDigits, c.letters), c.want) << c.want;
}

TEST(Base64, StandardAlphabetWithPadding) {
  const auto enc = [](std::string_view s) { return base64Encode(asBytes(s)); };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  EXPECT_EQ(base64Encode(high), "+/+/");
}

}  // namespace
}  // namespace tdx
