#include "frontend/report_data.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "tool_support/tool_text.h"

namespace tdx::frontend {
namespace {

// The 64 bytes as hex, for comparing whole results.
std::string padded(const std::string& hexPrefix) { return hexPrefix + std::string(128 - hexPrefix.size(), '0'); }

struct Case {
  std::string in;
  std::string want;  // 128 hex digits, or the error message
};

TEST(DecodeReportData, DecodesTrimsAndPads) {
  const std::vector<Case> cases = {
      {"  0xA1\n", padded("a1")},
      {"  ", padded("")},
      {"0x", padded("")},
      {"0X", padded("")},
      {"0x0X", padded("")},
      {"0x0X12", padded("12")},
      {"Ab", padded("ab")},
      {"aB", padded("ab")},
      {"00", padded("")},
      {"\t\v\f\r 0102 \n", padded("0102")},
      // White space beyond ASCII: U+0085, U+00A0, U+1680, U+2000, U+200A,
      // U+2028, U+2029, U+202F, U+205F, U+3000.
      {"\xc2\x85\xc2\xa0\xe1\x9a\x80\xe2\x80\x80\xe2\x80\x8a"
       "ff"
       "\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\x9f\xe3\x80\x80",
       padded("ff")},
      {std::string(128, 'f'), std::string(128, 'f')},
  };
  for (const Case& c : cases) {
    const Result<reportData> r = decodeReportData(c.in);
    ASSERT_TRUE(r.ok()) << toLowerHex(asBytes(c.in)) << ": " << r.error().message();
    EXPECT_EQ(toLowerHex(*r), c.want) << toLowerHex(asBytes(c.in));
  }
}

TEST(DecodeReportData, RejectsInOrder) {
  const std::vector<Case> cases = {
      {"0X0x00", "invalid hexadecimal character U+0078 'x'"},
      {"0x 12", "invalid hexadecimal character U+0020 ' '"},
      {"abc", "odd number of hexadecimal digits"},
      {"abg", "invalid hexadecimal character U+0067 'g'"},
      {"gb", "invalid hexadecimal character U+0067 'g'"},
      {"ag", "invalid hexadecimal character U+0067 'g'"},
      {"a\tb", "invalid hexadecimal character U+0009"},
      {"00\x7f", "invalid hexadecimal character U+007F"},
      // The first byte of a two-byte character shows as the Latin-1
      // character of the same value; a C1 control value is not printable.
      {"\xc3\xa9", "invalid hexadecimal character U+00C3 '\xc3\x83'"},
      {"\xc2\x80", "invalid hexadecimal character U+00C2 '\xc3\x82'"},
      {"0\x85", "invalid hexadecimal character U+0085"},
      // Invalid UTF-8 stops trimming, so the blank before it stays.
      {"\xff 00", "invalid hexadecimal character U+00FF '\xc3\xbf'"},
      {"00 \xff", "invalid hexadecimal character U+0020 ' '"},
      {"12 34", "invalid hexadecimal character U+0020 ' '"},
      {std::string(130, '0'), "report data is 65 bytes, exceeds 64 bytes"},
      {std::string(129, '0'), "odd number of hexadecimal digits"},
      {std::string(200, '0') + "x", "invalid hexadecimal character U+0078 'x'"},
  };
  for (const Case& c : cases) {
    const Result<reportData> r = decodeReportData(c.in);
    ASSERT_FALSE(r.ok()) << toLowerHex(asBytes(c.in));
    EXPECT_EQ(r.error().message(), c.want) << toLowerHex(asBytes(c.in));
  }
}

}  // namespace
}  // namespace tdx::frontend
