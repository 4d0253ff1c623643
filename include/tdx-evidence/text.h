// Text helpers for printing binary fields and untrusted texts: hexadecimal
// bytes and numbers, Base64, the quoting of texts in messages with the
// UTF-8 decoding it rests on, and RFC 3339 times. (The tool's other text helpers are in
// src/tool_support/tool_text.h.)
#ifndef TDX_EVIDENCE_TEXT_H_
#define TDX_EVIDENCE_TEXT_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/error.h>

namespace tdx {

// Lowercase hexadecimal, two digits per byte, high four bits first.
std::string toLowerHex(std::span<const std::uint8_t> bytes);

// Appends the lowercase hexadecimal of `bytes` to `out`.
void appendLowerHex(std::string& out, std::span<const std::uint8_t> bytes);

// Writes the lowercase hexadecimal of `bytes` to the 2 x size characters at
// `out` and returns the end of what it wrote.
char* writeLowerHex(char* out, std::span<const std::uint8_t> bytes);

enum class LetterCase : std::uint8_t { kLower, kUpper };

// `value` as a hexadecimal number, padded with zeros to `minDigits` digits
// (at most 16), with letters of `letters`: "%x" for 1 digit, "%02x" and
// "%08x" for 2 and 8; zero gives "0".
std::string hexNumber(std::uint64_t value, std::size_t minDigits = 1, LetterCase letters = LetterCase::kLower);

// Base64 with the standard alphabet and "=" padding (RFC 4648, section 4),
// on one line.
std::string base64Encode(std::span<const std::uint8_t> bytes);

// The bytes of a Base64 text of the same form: standard alphabet, "="
// padding to a multiple of four characters, nothing else (no line break, no
// blank). Fails with "illegal base64 data at input byte N", N counting from
// 0, or "base64 text of N characters is not a multiple of 4".
Result<std::vector<std::uint8_t>> base64Decode(std::string_view text);

// The bytes of a text, for writing it out or reading it as untrusted input.
inline std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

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

// Whether a code point is printable: a letter, mark, number, punctuation or
// symbol (Unicode general categories L, M, N, P and S), or the ASCII space.
bool isPrintable(char32_t rune);

// `text` in double quotes, as file paths, arguments and texts read from
// untrusted input appear in messages: a backslash before '"' and '\\';
// \a \b \f \n \r \t \v; \xNN for other control bytes, for 0x7f and for every
// byte that is not valid UTF-8; printable characters as they are; any other
// character as \uNNNN or \UNNNNNNNN. What it returns is printable UTF-8.
std::string quote(std::string_view text);

// The time of an RFC 3339 date-time (its section 5.6), such as
// "2026-01-31T12:00:00Z" or "2026-01-31T13:00:00+01:00", as Unix seconds:
// the years 0000 to 9999, "T" and "Z" in either case, fractions of a second
// dropped, and a leap second, whose second is 60, only at 23:59:60 UTC,
// where it counts as the second before it. Fails with "not an RFC 3339
// time such as 2026-01-31T12:00:00Z: TEXT", the text quoted, for any other
// text (a day that its month lacks included).
Result<std::int64_t> parseRFC3339(std::string_view text);

// Unix seconds `t` as an RFC 3339 time in UTC, "YYYY-MM-DDTHH:MM:SSZ",
// every year with four digits; a time outside the years 0000 to 9999 as
// "T (Unix seconds)". The form of every time that the
// verification's findings and the tools' messages show.
std::string formatRFC3339(std::int64_t t);

// `text` as it stands when every character of it is printable and it holds
// no double quote or backslash (a name such as "OutOfDate"), else quote(text):
// either way printable UTF-8 that no reader takes for more than one text.
std::string quoteUnlessPlain(std::string_view text);

}  // namespace tdx

#endif  // TDX_EVIDENCE_TEXT_H_
