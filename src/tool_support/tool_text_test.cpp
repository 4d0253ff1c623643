/*
 * Unit tests for the tool's text helpers: decodeLastRune on a valid and a broken ending, and
 * parseUnsignedDecimal over a table of accepted and rejected texts, compared by exact error
 * message.
 */
#include "tool_support/tool_text.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>

namespace tdx {
namespace {

TEST(DecodeLastRune, FindsTheFinalCharacter) {
  const DecodedRune euro = decodeLastRune("a\xe2\x82\xac");
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.rune, U'\u20ac');
  EXPECT_EQ(euro.width, 3u);
  // Without its lead byte, the euro sign leaves two continuation bytes. The test expects them to
  // come back as one invalid byte of width 1.
  const DecodedRune bad = decodeLastRune("a\x82\xac");
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.width, 1u);
}

// One table row: the text, its value when it is accepted, and otherwise the exact error message
// expected.
struct NumberCase {
  const char* text;
  std::uint64_t value;
  const char* message;  // nullptr: parses to `value`
};

class ParseUnsignedDecimalTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ParseUnsignedDecimalTest, ParsesOrNamesTheText) {
  const NumberCase& c = GetParam();
  const Result<std::uint64_t> got = parseUnsignedDecimal(c.text);
  if (c.message == nullptr) {
    // The streamed error message shows why an accepted row was rejected.
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.value);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

// The largest 64-bit value parses, and one more, or a longer number, is out of range. A non-digit
// after an overflow still reads as malformed, and the message quotes the text with the newline
// escaped.
INSTANTIATE_TEST_SUITE_P(
    Numbers, ParseUnsignedDecimalTest,
    ::testing::Values(NumberCase{"0", 0, nullptr}, NumberCase{"8", 8, nullptr}, NumberCase{"007", 7, nullptr},
                      NumberCase{"18446744073709551615", 18446744073709551615u, nullptr},
                      NumberCase{"18446744073709551616", 0, "number \"18446744073709551616\" is out of range"},
                      NumberCase{"99999999999999999999", 0, "number \"99999999999999999999\" is out of range"},
                      NumberCase{"99999999999999999999x", 0, "number \"99999999999999999999x\" is malformed"},
                      NumberCase{"", 0, "number \"\" is malformed"}, NumberCase{"-1", 0, "number \"-1\" is malformed"},
                      NumberCase{"+1", 0, "number \"+1\" is malformed"},
                      NumberCase{" 1", 0, "number \" 1\" is malformed"},
                      NumberCase{"1 ", 0, "number \"1 \" is malformed"},
                      NumberCase{"0x1", 0, "number \"0x1\" is malformed"},
                      NumberCase{"1\n", 0, "number \"1\\n\" is malformed"}));

}  // namespace
}  // namespace tdx
