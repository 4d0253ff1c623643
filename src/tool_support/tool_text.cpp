/*
 * Small text helpers for the tool: finding the UTF-8 character that ends a text, encoding a code
 * point as UTF-8, and parsing a plain unsigned decimal number with separate malformed and
 * out-of-range errors.
 */
#include "tool_support/tool_text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tdx {

DecodedRune decodeLastRune(std::string_view text) {
  // A character is at most four bytes long: try the widest start first that
  // decodes to exactly the rest of the text.
  const std::size_t n = text.size();
  // Widths run from 4 down to 2, so a one-byte text, or an ending no wider suffix decodes exactly,
  // falls through to decoding only the last byte.
  for (std::size_t w = std::min<std::size_t>(4, n); w >= 2; --w) {
    const DecodedRune r = decodeRune(text.substr(n - w));
    if (r.valid && r.width == w) return r;
  }
  return decodeRune(text.substr(n - 1));
}

void appendUtf8(std::string& out, char32_t rune) {
  const auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  const auto r = static_cast<unsigned>(rune);
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
    // Two bytes carry 11 bits: U+00E9 gives 0xC3 then 0xA9.
    put(0xC0 | (r >> 6));
    put(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    put(0xE0 | (r >> 12));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  } else {
    put(0xF0 | (r >> 18));
    put(0x80 | ((r >> 12) & 0x3F));
    put(0x80 | ((r >> 6) & 0x3F));
    put(0x80 | (r & 0x3F));
  }
}

Result<std::uint64_t> parseUnsignedDecimal(std::string_view text) {
  if (text.empty()) return Error("number " + quote(text) + " is malformed");
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return Error("number " + quote(text) + " is malformed");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value*10+digit exceeds the maximum exactly when value is above (max-digit)/10. Scanning goes
    // on after an overflow, so a later non-digit still reports malformed.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return Error("number " + quote(text) + " is out of range");
  return value;
}

}  // namespace tdx
