/*
 * Checks the text helpers against fixed expectations. It covers hex of bytes, hex numbers with
 * padding in both letter cases, and Base64 encoding with each amount of padding. quote is tested
 * on plain ASCII, named escapes, control bytes, malformed UTF-8, and printable and unprintable
 * non-ASCII runes.
 */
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
  // {} yields an empty span, so no digits and an empty string.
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
  // Streams the expected text so a failure shows which case broke.
  for (const HexNumberCase& c : cases) EXPECT_EQ(hexNumber(c.value, c.minDigits, c.letters), c.want) << c.want;
}

TEST(Base64, StandardAlphabetWithPadding) {
  // asBytes views the string's characters as the bytes to encode.
  const auto enc = [](std::string_view s) { return base64Encode(asBytes(s)); };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
  const std::vector<std::uint8_t> high = {0xfb, 0xff, 0xbf};
  // 0xfb 0xff 0xbf split into six-bit indexes 62, 63, 62, 63, the last two characters of the
  // alphabet, twice over.
  EXPECT_EQ(base64Encode(high), "+/+/");
}

struct QuoteCase {
  std::string in;
  std::string want;
};

TEST(Quote, EscapesLikeMessagesNeed) {
  // Each byte of a malformed sequence gets its own \x escape, since decodeRune rejects with width
  // 1. For "\xed\xa0\x80", the lead ED allows at most 9F next, so ED, A0 and 80 are escaped one by
  // one.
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
  // Prints the input as hex on failure, since it may hold bytes a terminal would not show.
  for (const QuoteCase& c : cases) EXPECT_EQ(quote(c.in), c.want) << "input bytes: " << toLowerHex(asBytes(c.in));
}

}  // namespace
}  // namespace tdx
