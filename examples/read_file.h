// What the examples share: reading a whole file into memory.
#ifndef TDX_EVIDENCE_EXAMPLES_READ_FILE_H_
#define TDX_EVIDENCE_EXAMPLES_READ_FILE_H_

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

namespace examples {

// Reads the file at `path` into `out`; false when it cannot be opened or read.
inline bool readWholeFile(const char* path, std::vector<std::uint8_t>& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace examples

#endif  // TDX_EVIDENCE_EXAMPLES_READ_FILE_H_
