// What the two oracles share: checked little-endian reads from a byte
// vector, and the shapes of their results.
#ifndef TDX_EVIDENCE_TESTS_DIFFERENTIAL_ORACLE_COMMON_H_
#define TDX_EVIDENCE_TESTS_DIFFERENTIAL_ORACLE_COMMON_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tdx::differential {

// One field of a decoded structure: its name and its bytes as stored
// (numbers in little-endian, at their stored width).
struct namedField {
  std::string Name;
  std::vector<std::uint8_t> Bytes;

  bool operator==(const namedField&) const = default;
};

// Where a number sits in an input: a length, count or type code that the
// mutator tweaks.
struct fieldPlace {
  std::size_t Offset;
  std::size_t Width;  // 1, 2 or 4
};

// Whether `width` bytes at `offset` lie inside `bytes`.
inline bool present(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width) {
  return offset <= bytes.size() && width <= bytes.size() - offset;
}

// The little-endian number of `width` (at most 8) bytes at `offset`. The
// oracles test present() first; a read outside the input is a fault of the
// oracle and throws std::logic_error, which fails the test.
std::uint64_t readLE(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width);

// The `width` bytes at `offset`, checked as readLE() checks.
std::vector<std::uint8_t> slice(const std::vector<std::uint8_t>& bytes, std::size_t offset, std::size_t width);

// `value` as `width` little-endian bytes.
std::vector<std::uint8_t> littleEndian(std::uint64_t value, std::size_t width);

// printf-style "%x" (no leading zeros) and "%02x" of `value`.
std::string hexNumber(std::uint64_t value);
std::string hexByte(std::uint8_t value);

}  // namespace tdx::differential

#endif  // TDX_EVIDENCE_TESTS_DIFFERENTIAL_ORACLE_COMMON_H_
