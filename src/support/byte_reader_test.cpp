/*
 * Tests the little-endian ByteReader, the FieldReader that latches failure, and the ByteWriter
 * that produces their input. ByteReader reports a short read as a status and stays where it was.
 * FieldReader returns zero instead and keeps failing.
 */
#include <tdx-evidence/byte_reader.h>

#include <array>
#include <vector>

#include <gtest/gtest.h>

#include "tool_support/byte_writer.h"

namespace tdx {
namespace {

TEST(ByteReader, ReadsLittleEndianAndAdvances) {
  const std::vector<std::uint8_t> data = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,
                                          0x09, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f};
  ByteReader r(data);
  // The four reads take 1+2+4+8 = 15 bytes, ending exactly at the end of the data.
  EXPECT_EQ(*r.u8(), 0x01);
  EXPECT_EQ(*r.u16(), 0x0302);
  EXPECT_EQ(*r.u32(), 0x07060504u);
  EXPECT_EQ(*r.u64(), 0x0f0e0d0c0b0a0908u);
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(r.offset(), 15u);
}

TEST(ByteReader, ShortReadsReportEofOrUnexpectedEofAndDoNotAdvance) {
  const std::vector<std::uint8_t> data = {0xaa, 0xbb, 0xcc};
  ByteReader r(data);
  const Read<std::uint32_t> partial = r.u32();
  // Three bytes remain but four are asked, which is kUnexpectedEof; a read with nothing left
  // (below) is kEof.
  EXPECT_EQ(partial.status(), ReadStatus::kUnexpectedEof);
  EXPECT_EQ(partial.error().message(), "unexpected EOF");
  EXPECT_EQ(r.offset(), 0u);
  EXPECT_EQ(r.bytes(4).status(), ReadStatus::kUnexpectedEof);
  ASSERT_TRUE(r.skip(3) == ReadStatus::kOk);
  EXPECT_EQ(r.u8().status(), ReadStatus::kEof);
  EXPECT_EQ(r.u8().error().message(), "EOF");
  // A zero-length read succeeds even with nothing left.
  EXPECT_TRUE(r.bytes(0).ok());
}

TEST(ByteReader, SubReaderCoversExactlyItsBytes) {
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5};
  ByteReader r(data);
  // The sub-reader takes the next three bytes and moves the parent past them, so the parent's next
  // byte is 4.
  Read<ByteReader> sub = r.sub(3);
  ASSERT_TRUE(sub.ok());
  ByteReader inner = *sub;
  EXPECT_EQ(inner.remaining(), 3u);
  EXPECT_EQ(*inner.u16(), 0x0201);
  EXPECT_EQ(inner.u16().status(), ReadStatus::kUnexpectedEof);
  EXPECT_EQ(*r.u8(), 4);
  EXPECT_EQ(r.sub(2).status(), ReadStatus::kUnexpectedEof);
}

TEST(FieldReader, YieldsFieldsAndLatchesAnOverrun) {
  const std::vector<std::uint8_t> data = {1, 2, 3, 4, 5, 6, 7};
  FieldReader r(data);
  EXPECT_EQ(r.u16(), 0x0201);
  std::array<std::uint8_t, 2> pair{};
  r.copyTo(pair);
  EXPECT_EQ(pair, (std::array<std::uint8_t, 2>{3, 4}));
  FieldReader sub = r.sub(2);
  EXPECT_EQ(sub.u16(), 0x0605);
  EXPECT_TRUE(sub.ok());
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r.remaining(), 1u);

  // One byte is left, so the four-byte read returns zero and consumes nothing.
  EXPECT_EQ(r.u32(), 0u);  // overruns: zero, nothing read
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.remaining(), 1u);
  r.copyTo(pair);
  EXPECT_EQ(pair, (std::array<std::uint8_t, 2>{3, 4}));
  EXPECT_TRUE(r.sub(2).bytes(0).empty());
  // The remaining byte still reads, but the failure stays.
  EXPECT_EQ(r.u8(), 7);
  EXPECT_FALSE(r.ok());  // for good

  ByteReader partly(data);
  ASSERT_EQ(partly.skip(5), ReadStatus::kOk);
  // A FieldReader made from a ByteReader starts at that reader's offset, here 5.
  FieldReader rest(partly);
  EXPECT_EQ(rest.u16(), 0x0706);
  EXPECT_TRUE(rest.ok());
}

TEST(ByteWriter, WritesWhatByteReaderReads) {
  std::vector<std::uint8_t> out = {0xee};
  ByteWriter w(out);
  w.u8(0x01);
  w.u16(0x0302);
  w.u32(0x07060504);
  w.u64(0x0f0e0d0c0b0a0908);
  const std::vector<std::uint8_t> run = {0xaa, 0xbb};
  w.bytes(run);
  w.zeros(3);
  // size() counts the whole vector: the 0xee already there plus 20 written bytes.
  EXPECT_EQ(w.size(), 21u);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0xee, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0a,
                                            0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0xaa, 0xbb, 0x00, 0x00, 0x00}));
}

}  // namespace
}  // namespace tdx
