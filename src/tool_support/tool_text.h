// The tool's own text helpers, not installed: the UTF-8 helpers beyond the
// decoding and quoting of the installed text helpers (<tdx-evidence/text.h>)
// and decimal numbers.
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

// Decodes the character that ends `text`, which must not be empty.
DecodedRune decodeLastRune(std::string_view text);

// Appends the UTF-8 form of a valid code point to `out`.
void appendUtf8(std::string& out, char32_t rune);

// Parses `text` as an unsigned decimal number of at most 64 bits: digits
// only, no sign, blank or base prefix. Fails with `number "TEXT" is
// malformed` or `number "TEXT" is out of range`.
Result<std::uint64_t> parseUnsignedDecimal(std::string_view text);

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_TOOL_TEXT_H_
