/*
 * Provides the bounds-checked byte reads the oracles use, the little-endian encoding the mutator
 * writes back and the quote test flattens numbers with, and the hex formatting used in messages.
 */
#include "oracle_common.h"

#include <cstdio>
#include <stdexcept>

namespace tdx::differential {

std::uint64_t readLE(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width) {
  if (width > 8 || !present(bytes, offset, width)) throw std::logic_error("oracle read outside the input");
  std::uint64_t value = 0;
  // Builds the value from the last byte down, so bytes 34 12 at width 2 give 0x1234; width 0 gives
  // 0.
  for (std::size_t i = width; i > 0; --i) value = value << 8 | bytes[offset + i - 1];
  return value;
}

std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width) {
  if (!present(bytes, offset, width)) throw std::logic_error("oracle slice outside the input");
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = bytes[offset + i];
  return out;
}

std::vector<std::uint8_t> littleEndian(std::uint64_t value, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  for (std::size_t i = 0; i < width; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

std::string hexNumber(std::uint64_t value) {
  char buf[24];
  // 24 bytes hold the 16 hex digits of any uint64_t plus the terminator, so the output is never
  // cut short.
  static_cast<void>(std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(value)));
  return buf;
}

std::string hexByte(std::uint8_t value) {
  char buf[4];
  static_cast<void>(std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(value)));
  return buf;
}

}  // namespace tdx::differential
