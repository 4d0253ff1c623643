// Text helpers for printing binary fields: hexadecimal bytes and numbers,
// and Base64. (The tool's other text helpers are in src/tool_support/tool_text.h.)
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

}  // namespace tdx

#endif  // TDX_EVIDENCE_TEXT_H_
