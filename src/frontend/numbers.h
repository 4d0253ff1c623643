// Numbers in option values: decimal, or hexadecimal after "0x".
#ifndef TDX_EVIDENCE_FRONTEND_NUMBERS_H_
#define TDX_EVIDENCE_FRONTEND_NUMBERS_H_

#include <charconv>
#include <optional>
#include <string_view>
#include <system_error>

namespace tdx::frontend {

// `text` as a value of the integer type T: decimal digits, or hexadecimal
// digits of either case after "0x" or "0X"; for a signed T the digits may
// follow a minus sign (which for hexadecimal stands after the prefix). None
// for an empty text, any other character, and a value that T cannot hold.
// (The decimal-only form of the kernel's files and the companion's
// --timeout is parseUnsignedDecimal, tool_support/tool_text.h.)
template <typename T>
std::optional<T> parseNumber(std::string_view text) {
  T value{};
  int base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

}  // namespace tdx::frontend

#endif  // TDX_EVIDENCE_FRONTEND_NUMBERS_H_
