// The one reader of untrusted bytes.
//
// Quote files, event logs and kernel replies are read only through a
// ByteReader: a cursor over a span that yields little-endian integers, byte
// runs and sub-readers of an exact length. A read either yields the whole
// field or reports that the data ended before it, as kEof when none of the
// field's bytes is present and kUnexpectedEof when only some are. A failed
// read does not move the cursor.
//
// FieldReader reads the fields of a part whose size was checked before:
// its reads yield the fields themselves, and its status is checked once,
// after the part is read.
#ifndef TDX_EVIDENCE_BYTE_READER_H_
#define TDX_EVIDENCE_BYTE_READER_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include <tdx-evidence/error.h>

namespace tdx {

enum class ReadStatus : std::uint8_t { kOk, kEof, kUnexpectedEof };

// "EOF" or "unexpected EOF"; `status` must not be kOk.
inline Error readError(ReadStatus status) { return Error(status == ReadStatus::kEof ? "EOF" : "unexpected EOF"); }

// A field read by ByteReader, or the reason it is missing.
template <typename T>
class [[nodiscard]] Read {
 public:
  // cppcheck-suppress noExplicitConstructor
  Read(T value) : value_(value), status_(ReadStatus::kOk) {}  // NOLINT: implicit by design
  // cppcheck-suppress noExplicitConstructor
  Read(ReadStatus status) : value_{}, status_(status) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const { return status_ == ReadStatus::kOk; }
  explicit operator bool() const { return ok(); }
  [[nodiscard]] ReadStatus status() const { return status_; }
  [[nodiscard]] const T& value() const { return value_; }
  const T& operator*() const { return value_; }
  const T* operator->() const { return &value_; }
  [[nodiscard]] Error error() const { return readError(status_); }

 private:
  T value_;
  ReadStatus status_;
};

class ByteReader;
using Bytes = std::span<const std::uint8_t>;

class ByteReader {
 public:
  ByteReader() = default;
  explicit ByteReader(Bytes data) : data_(data) {}

  // Bytes not yet read.
  [[nodiscard]] std::size_t remaining() const { return data_.size() - pos_; }
  [[nodiscard]] bool empty() const { return remaining() == 0; }
  // Bytes read so far.
  [[nodiscard]] std::size_t offset() const { return pos_; }
  // The bytes not yet read, without reading them.
  [[nodiscard]] Bytes rest() const { return data_.subspan(pos_); }

  Read<std::uint8_t> u8() { return fixed<std::uint8_t, 1>(); }
  Read<std::uint16_t> u16() { return fixed<std::uint16_t, 2>(); }
  Read<std::uint32_t> u32() { return fixed<std::uint32_t, 4>(); }
  Read<std::uint64_t> u64() { return fixed<std::uint64_t, 8>(); }

  // The next `n` bytes.
  Read<Bytes> bytes(std::size_t n) {
    if (const ReadStatus s = check(n); s != ReadStatus::kOk) return s;
    const Bytes out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  // A reader over exactly the next `n` bytes, which this reader skips.
  Read<ByteReader> sub(std::size_t n) {
    const Read<Bytes> b = bytes(n);
    if (!b) return b.status();
    return ByteReader(*b);
  }

  // Skips `n` bytes.
  ReadStatus skip(std::size_t n) {
    const ReadStatus s = check(n);
    if (s == ReadStatus::kOk) pos_ += n;
    return s;
  }

 private:
  [[nodiscard]] ReadStatus check(std::size_t n) const {
    const std::size_t left = remaining();
    if (n <= left) return ReadStatus::kOk;
    return left == 0 ? ReadStatus::kEof : ReadStatus::kUnexpectedEof;
  }

  template <typename T, std::size_t N>
  Read<T> fixed() {
    if (const ReadStatus s = check(N); s != ReadStatus::kOk) return s;
    T v = 0;
    for (std::size_t i = 0; i < N; ++i) v = static_cast<T>(v | (static_cast<T>(data_[pos_ + i]) << (8 * i)));
    pos_ += N;
    return v;
  }

  Bytes data_;
  std::size_t pos_ = 0;
};

// A cursor over bytes already checked to hold every field read from it: a
// part of a layout whose size was compared with its fields' first, or a
// record of the program's own. A read that overruns all the same is a
// fault of the program, not of the input: it yields zeros (an empty run),
// reads nothing outside the bytes and makes ok() false for good. The
// reader's maker checks ok() once, when the part is read.
class FieldReader {
 public:
  explicit FieldReader(Bytes data) : reader_(data) {}
  // The bytes `reader` has not read yet.
  explicit FieldReader(const ByteReader& reader) : reader_(reader.rest()) {}

  // Whether every read so far yielded its whole field.
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] std::size_t remaining() const { return reader_.remaining(); }

  std::uint8_t u8() { return take(reader_.u8()); }
  std::uint16_t u16() { return take(reader_.u16()); }
  std::uint32_t u32() { return take(reader_.u32()); }
  std::uint64_t u64() { return take(reader_.u64()); }
  Bytes bytes(std::size_t n) { return take(reader_.bytes(n)); }
  // Copies the next N bytes to `out`, which an overrun leaves as it was.
  template <std::size_t N>
  void copyTo(std::array<std::uint8_t, N>& out) {
    const Bytes b = bytes(N);
    std::copy(b.begin(), b.end(), out.begin());
  }
  // A reader over exactly the next `n` bytes, which this reader skips.
  FieldReader sub(std::size_t n) { return FieldReader(bytes(n)); }
  void skip(std::size_t n) {
    if (reader_.skip(n) != ReadStatus::kOk) ok_ = false;
  }

 private:
  template <typename T>
  T take(const Read<T>& r) {
    if (r) return *r;
    ok_ = false;
    return T{};
  }

  ByteReader reader_;
  bool ok_ = true;
};

}  // namespace tdx

#endif  // TDX_EVIDENCE_BYTE_READER_H_
