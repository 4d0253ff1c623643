#include "frontend/report_data.h"

#include <algorithm>
#include <string>
#include <vector>

#include <tdx-evidence/text.h>
#include "tool_support/tool_text.h"

namespace tdx::frontend {
namespace {

// The characters of the Unicode White_Space property.
bool isWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000: return true;
    default: return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes white space from both ends. A byte that is not valid UTF-8 is not
// white space, so trimming stops there.
std::string_view trimWhiteSpace(std::string_view text) {
  while (!text.empty()) {
    const DecodedRune r = decodeRune(text);
    if (!r.valid || !isWhiteSpace(r.rune)) break;
    text.remove_prefix(r.width);
  }
  while (!text.empty()) {
    const DecodedRune r = decodeLastRune(text);
    if (!r.valid || !isWhiteSpace(r.rune)) break;
    text.remove_suffix(r.width);
  }
  return text;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Names the byte as the code point of the same value and, when that is
// printable, as the character itself: "U+0067 'g'", "U+00E9 'é'", "U+0009".
Error invalidHexCharacter(char c) {
  const auto value = static_cast<unsigned char>(c);
  std::string text = "invalid hexadecimal character U+" + hexNumber(value, 4, LetterCase::kUpper);
  if (isPrintable(value)) {
    text += " '";
    appendUtf8(text, value);
    text += "'";
  }
  return Error(std::move(text));
}

}  // namespace

// Decodes pairs of digits from the left; within a pair the first character
// is tested first, and an unpaired last character is tested before the
// length is judged.
Result<std::vector<std::uint8_t>> decodeHex(std::string_view text) {
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  std::size_t i = 0;
  for (; i + 1 < text.size(); i += 2) {
    const int hi = hexValue(text[i]);
    if (hi < 0) return invalidHexCharacter(text[i]);
    const int lo = hexValue(text[i + 1]);
    if (lo < 0) return invalidHexCharacter(text[i + 1]);
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  if (i < text.size()) {
    if (hexValue(text[i]) < 0) return invalidHexCharacter(text[i]);
    return Error("odd number of hexadecimal digits");
  }
  return out;
}

Result<reportData> decodeReportData(std::string_view text) {
  text = trimWhiteSpace(text);
  if (text.size() >= 2 && text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (text.size() >= 2 && text.substr(0, 2) == "0X") text.remove_prefix(2);
  Result<std::vector<std::uint8_t>> bytes = decodeHex(text);
  if (!bytes.ok()) return std::move(bytes).error();
  if (bytes->size() > kReportDataSize) {
    return Error("report data is " + std::to_string(bytes->size()) + " bytes, exceeds 64 bytes");
  }
  reportData data{};
  std::copy(bytes->begin(), bytes->end(), data.begin());
  return data;
}

}  // namespace tdx::frontend
