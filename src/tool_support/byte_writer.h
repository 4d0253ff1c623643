// The writer of records of the program's own making.
//
// ByteWriter is ByteReader's counterpart: it appends little-endian integers,
// byte runs and zero bytes to a byte vector, so that a record is written in
// its layout's order, one field after the other, and never by storing at
// offsets computed by hand.
#ifndef TDX_EVIDENCE_TOOL_SUPPORT_BYTE_WRITER_H_
#define TDX_EVIDENCE_TOOL_SUPPORT_BYTE_WRITER_H_

#include <cstddef>
#include <cstdint>
#include <vector>

#include <tdx-evidence/byte_reader.h>

namespace tdx {

class ByteWriter {
 public:
  // Appends to `out`, which must outlive the writer.
  explicit ByteWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(v); }
  void u16(std::uint16_t v) { le(v); }
  void u32(std::uint32_t v) { le(v); }
  void u64(std::uint64_t v) { le(v); }
  void bytes(Bytes b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }

  // Bytes written so far, counted from the start of the vector.
  [[nodiscard]] std::size_t size() const { return out_.size(); }

 private:
  template <typename T>
  void le(T v) {
    for (std::size_t i = 0; i < sizeof(T); ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  std::vector<std::uint8_t>& out_;
};

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_BYTE_WRITER_H_
