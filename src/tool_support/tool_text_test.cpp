#include "tool_support/tool_text.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>

namespace tdx {
namespace {

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeMessagesNeed) {
  const std::vector<QuoteCase> cases = {
      {"", R"("")"},
      {"attest ", R"("attest ")"},
      {"Attest", R"("Attest")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")"},
      {"\xff", R"("\xff")"},                          // never valid in UTF-8
      {"\xc3", R"("\xc3")"},                          // cut-off sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},                  // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},          // surrogate U+D800
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},             // printable non-ASCII stays
      {"\xe2\x82\xac", "\"\xe2\x82\xac\""},           // euro sign
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},   // emoji (So)
      {"\xc2\x85", R"("\u0085")"},                    // C1 control
      {"\xc2\xa0", R"("\u00a0")"},                    // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},                // line separator
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},        // language tag (Cf)
      {"\xf0\x9f\x98", R"("\xf0\x9f\x98")"},          // truncated four-byte sequence
  };
  for (const QuoteCase& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << toLowerHex(asBytes(c.in));
}

TEST(DecodeLastRune, FindsTheFinalCharacter) {
  const DecodedRune euro = decodeLastRune("a\xe2\x82\xac");
  EXPECT_TRUE(euro.valid);
  EXPECT_EQ(euro.rune, U'\u20ac');
  EXPECT_EQ(euro.width, 3u);
  const DecodedRune bad = decodeLastRune("a\x82\xac");
  EXPECT_FALSE(bad.valid);
  EXPECT_EQ(bad.width, 1u);
}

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
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, c.value);
  } else {
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message(), c.message);
  }
}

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
