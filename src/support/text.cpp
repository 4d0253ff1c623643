/*
 * Turns bytes and runes into text for messages: lower-case hex of byte strings, hex numbers padded
 * to a width, Base64 with the standard alphabet and '=' padding in both directions, and
 * double-quoted strings whose malformed or unprintable content is written as escapes. quote and
 * quoteUnlessPlain walk their input with decodeRune, a strict UTF-8 decoder, and ask isPrintable,
 * which searches the sorted ranges of kPrintable. quote writes its numeric escapes through
 * hexNumber. appendLowerHex sizes the string before writeLowerHex fills it in place.
 */
#include <tdx-evidence/text.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace tdx {
namespace {

// Digit tables indexed by a nibble, 0 to 15.
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// An inclusive range of code points. isPrintable checks only the last range starting at or below a
// rune, so kPrintable must be sorted by lo and its ranges must not overlap.
struct RuneRange {
  char32_t lo;
  char32_t hi;  // cppcheck-suppress unusedStructMember ; read through an iterator
};

constexpr RuneRange kPrintable[] = {
#include "support/unicode_printable.inc"
};

}  // namespace

// Writes two digits per byte, high nibble first, so out must have room for 2 * bytes.size() chars.
// Returns the position after the last digit. For example, 0xa1 gives 'a' then '1'.
char* writeLowerHex(char* out, std::span<const std::uint8_t> bytes) {
  for (const std::uint8_t b : bytes) {
    *out++ = kHexDigits[b >> 4];
    *out++ = kHexDigits[b & 0xF];
  }
  return out;
}

void appendLowerHex(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t start = out.size();
  // Grows the string first so writeLowerHex can fill the new tail in place; text already in out
  // stays in front.
  out.resize(start + 2 * bytes.size());
  writeLowerHex(out.data() + start, bytes);
}

std::string toLowerHex(std::span<const std::uint8_t> bytes) {
  std::string out;
  appendLowerHex(out, bytes);
  return out;
}

// Collects digits least significant first in reversed, whose 16 places fit any 64-bit value. The
// do-while gives "0" for zero. Zeros pad up to minDigits but never cut: 0x3fc with minDigits 5
// gives reversed "cf3" and n = 3, then two zeros, then "003fc". 0x123 with minDigits 2 stays
// "123".
std::string hexNumber(std::uint64_t value, std::size_t minDigits, LetterCase letters) {
  const char* const digits = letters == LetterCase::kUpper ? kUpperHexDigits : kHexDigits;
  char reversed[16];
  std::size_t n = 0;
  do {
    reversed[n++] = digits[value & 0xF];
    value >>= 4;
  } while (value != 0);
  std::string out(minDigits > n ? minDigits - n : 0, '0');
  while (n > 0) out.push_back(reversed[--n]);
  return out;
}

std::string base64Encode(std::span<const std::uint8_t> bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes takes four characters, so 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.resize((bytes.size() + 2) / 3 * 4);
  char* p = out.data();
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    *p++ = kAlphabet[(v >> 18) & 0x3F];
    *p++ = kAlphabet[(v >> 12) & 0x3F];
    *p++ = kAlphabet[(v >> 6) & 0x3F];
    *p++ = kAlphabet[v & 0x3F];
  }
  // One or two leftover bytes are filled with zero bits. "f" (0x66) gives v = 0x660000, indexes 25
  // and 32, so "Zg==". Two leftover bytes give three characters and one '='.
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (rest == 2) v |= std::uint32_t{bytes[i + 1]} << 8;
    *p++ = kAlphabet[(v >> 18) & 0x3F];
    *p++ = kAlphabet[(v >> 12) & 0x3F];
    *p++ = rest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *p++ = '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  // Only padded input is accepted, so each group of four decodes on its own.
  if (text.size() % 4 != 0) {
    return Error("base64 text of " + std::to_string(text.size()) + " characters is not a multiple of 4");
  }
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    std::uint32_t group = 0;
    std::size_t padding = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      std::size_t value = 0;
      // "=" stands only in the last two places of the last group, and
      // nothing but "=" follows it.
      if (c == '=' && i + 4 == text.size() && j >= 2 && (j == 3 || text[i + 3] == '=')) {
        ++padding;
      } else if (padding > 0 || (value = kAlphabet.find(c)) == std::string_view::npos) {
        // The position reported is the offset into text of the rejected character, counting from
        // 0. A padding '=' keeps value 0 and so adds six zero bits to group.
        return Error("illegal base64 data at input byte " + std::to_string(i + j));
      }
      group = group << 6 | static_cast<std::uint32_t>(value);
    }
    // Four characters hold 24 bits, and a group emits 3 - padding bytes from its top. "Zg=="
    // builds group 0x660000 with padding 2, giving one byte, 0x66.
    for (std::size_t k = 0; k < 3 - padding; ++k) out.push_back(static_cast<std::uint8_t>(group >> (16 - 8 * k)));
  }
  return out;
}

// Reads text[0] before any size check, so text must not be empty; quote and quoteUnlessPlain call
// it only while text remains. A rejected sequence reports width 1 and kRuneError, so callers step
// over one byte and retry from the next. Each byte of a malformed sequence is therefore handled
// alone.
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
    // E0 needs A0 or more, which keeps three-byte values at U+0800 and above; ED stops at 9F. For
    // example, E0 A0 80 decodes to 0x20 << 6 = U+0800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4;
    rune = b0 & 0x07u;
    // F0 needs 90 or more; F4 stops at 8F, so F4 90 80 80 is rejected.
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return invalid;
  }
  // A sequence cut off by the end of text is invalid as a whole, e.g. F0 9F 98.
  if (text.size() < width) return invalid;
  for (std::size_t i = 1; i < width; ++i) {
    const unsigned char b = byte(i);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return invalid;
    rune = (rune << 6) | (b & 0x3Fu);
  }
  return {rune, width, true};
}

bool isPrintable(char32_t rune) {
  const auto* end = std::end(kPrintable);
  // Finds the first range whose lo is above rune; only the range before it can hold rune.
  const auto* it = std::upper_bound(std::begin(kPrintable), end, rune,
                                    [](char32_t r, const RuneRange& range) { return r < range.lo; });
  if (it == std::begin(kPrintable)) return false;
  return rune <= (it - 1)->hi;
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
      // Casts through unsigned char so a byte such as 0xff prints as ff rather than a
      // sign-extended value.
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

// Returns text unchanged when decodeRune accepts every rune and each is printable and neither '"'
// nor backslash; otherwise the whole text goes through quote. Empty text comes back empty and
// unquoted, since the loop never runs.
std::string quoteUnlessPlain(std::string_view text) {
  for (std::string_view rest = text; !rest.empty();) {
    const DecodedRune rune = decodeRune(rest);
    if (!rune.valid || !isPrintable(rune.rune) || rune.rune == '"' || rune.rune == '\\') return quote(text);
    rest.remove_prefix(rune.width);
  }
  return std::string(text);
}

}  // namespace tdx
