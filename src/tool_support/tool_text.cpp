#include "tool_support/tool_text.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace tdx {
namespace {

struct RuneRange {
  char32_t lo;
  char32_t hi;  // cppcheck-suppress unusedStructMember ; read through an iterator
};

constexpr RuneRange kPrintable[] = {
#include "tool_support/unicode_printable.inc"
};

}  // namespace

DecodedRune decodeRune(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const DecodedRune invalid{kRuneError, 1, false};
  const unsigned char b0 = byte(0);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t width = 0;
  char32_t rune = 0;
  // The second byte's range depends on the first (RFC 3629, section 4): it
  // excludes overlong forms, surrogates and values above U+10FFFF.
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2;
    rune = b0 & 0x1Fu;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3;
    rune = b0 & 0x0Fu;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07u;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  if (text.size() < width) return invalid;
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return invalid;
    rune = (rune << 6) | (b & 0x3Fu);
  }
  return {rune, width, true};
}

DecodedRune decodeLastRune(std::string_view text) {
  // A character is at most four bytes long: try the widest start first that
  // decodes to exactly the rest of the text.
  const std::size_t n = text.size();
  for (std::size_t w = std::min<std::size_t>(4, n); w >= 2; --w) {
    const DecodedRune r = decodeRune(text.substr(n - w));
    if (r.valid && r.width == w) return r;
  }
  return decodeRune(text.substr(n - 1));
}

bool isPrintable(char32_t rune) {
  const auto* end = std::end(kPrintable);
  const auto* it = std::upper_bound(std::begin(kPrintable), end, rune,
                                    [](char32_t r, const RuneRange& range) { return r < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  return rune <= (it - 1)->hi;
}

void appendUtf8(std::string& out, char32_t rune) {
  const auto put = [&](unsigned v) { out.push_back(static_cast<char>(v)); };
  const auto r = static_cast<unsigned>(rune);
  if (r < 0x80) {
    put(r);
  } else if (r < 0x800) {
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

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const DecodedRune r = decodeRune(text);
    const std::string_view raw = text.substr(0, r.width);
    text.remove_prefix(r.width);
    if (!r.valid) {
      out += "\\x" + hexNumber(static_cast<unsigned char>(raw[0]), 2);
      continue;
    }
    switch (r.rune) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (isPrintable(r.rune)) {
      out += raw;
    } else if (r.rune < 0x20 || r.rune == 0x7F) {
      out += "\\x" + hexNumber(r.rune, 2);
    } else if (r.rune < 0x10000) {
      out += "\\u" + hexNumber(r.rune, 4);
    } else {
      out += "\\U" + hexNumber(r.rune, 8);
    }
  }
  out.push_back('"');
  return out;
}

Result<std::uint64_t> parseUnsignedDecimal(std::string_view text) {
  if (text.empty()) return Error("number " + quote(text) + " is malformed");
  std::uint64_t value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return Error("number " + quote(text) + " is malformed");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) overflow = true;
    value = value * 10 + digit;
  }
  if (overflow) return Error("number " + quote(text) + " is out of range");
  return value;
}

}  // namespace tdx
