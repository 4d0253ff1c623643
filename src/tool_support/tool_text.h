// The tool's own text helpers, not installed: UTF-8 decoding, the "%q"
// quoting of texts in messages, the bytes of a text and decimal numbers.
#ifndef TDX_EVIDENCE_TOOL_SUPPORT_TOOL_TEXT_H_
#define TDX_EVIDENCE_TOOL_SUPPORT_TOOL_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tdx-evidence/error.h>
#include <tdx-evidence/text.h>

namespace tdx {

// One character decoded from the front of a UTF-8 text.
struct DecodedRune {
  char32_t rune;      // the code point; kRuneError when `valid` is false
  std::size_t width;  // bytes taken: 1 to 4, or 1 for an invalid byte
  bool valid;
};

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes the character at the start of `text`, which must not be empty.
// Overlong forms, surrogates and values above U+10FFFF are invalid; an
// invalid sequence is reported as one byte wide.
DecodedRune decodeRune(std::string_view text);

// Decodes the character that ends `text`, which must not be empty.
DecodedRune decodeLastRune(std::string_view text);

// Whether a code point is printable: a letter, mark, number, punctuation or
// symbol (Unicode general categories L, M, N, P and S), or the ASCII space.
bool isPrintable(char32_t rune);

// Appends the UTF-8 form of a valid code point to `out`.
void appendUtf8(std::string& out, char32_t rune);

// `text` in double quotes, as file paths and arguments appear in messages:
// a backslash before '"' and '\\'; \a \b \f \n \r \t \v; \xNN for other
// control bytes, for 0x7f and for every byte that is not valid UTF-8;
// printable characters as they are; any other character as \uNNNN or
// \UNNNNNNNN.
std::string quote(std::string_view text);

// The bytes of a text, for writing it out.
inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Parses `text` as an unsigned decimal number of at most 64 bits: digits
// only, no sign, blank or base prefix. Fails with `number "TEXT" is
// malformed` or `number "TEXT" is out of range`.
Result<std::uint64_t> parseUnsignedDecimal(std::string_view text);

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_TOOL_TEXT_H_
