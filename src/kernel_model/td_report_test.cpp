/*
 * Builds a TD report and a quote from the same measurements and report data. It checks them byte
 * for byte on every field listed in kSharedFields. It then checks the report's own fixed parts:
 * REPORTTYPE, the VALID bytes, both SHA-384 hashes recomputed over TEE_TCB_INFO and TDINFO, a zero
 * MAC, and zero bytes after RTMR3.
 */
#include "kernel_model/td_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <tdx-evidence/replay.h>
#include "emulated_platform/quote_builder.h"

namespace tdx::emulator {
namespace {

// The fields of the TD report that the TD quote body repeats: offset in the
// report, offset in a version 4 quote, size (the TDX module ABI's
// TEE_TCB_INFO and TDINFO; Intel's TDX DCAP quote format's TD quote body).
struct SharedField {
  const char* name;
  std::size_t reportOffset;
  std::size_t quoteOffset;
  std::size_t size;
};
// Report offsets follow tdReport's put chain. For example, the RTMR row is four 48-byte registers
// from 720 to 912, and REPORTDATA sits at 128 as kTdReportDataOffset says.
constexpr SharedField kSharedFields[] = {
    {"TEE_TCB_SVN", 264, 48, 16},    {"MRSEAM", 280, 64, 48},       {"MRSIGNERSEAM", 328, 112, 48},
    {"SEAMATTRIBUTES", 376, 160, 8}, {"TDATTRIBUTES", 512, 168, 8}, {"XFAM", 520, 176, 8},
    {"MRTD", 528, 184, 48},          {"MRCONFIGID", 576, 232, 48},  {"MROWNER", 624, 280, 48},
    {"MROWNERCONFIG", 672, 328, 48}, {"RTMR0..3", 720, 376, 192},   {"REPORTDATA", 128, 568, 64},
};

TEST(TdReport, CarriesTheTdOfItsQuotesAndTheReportDataAskedFor) {
  TdMeasurements m = sampleMeasurements();
  // Distinct nonzero values make a field that is written at the wrong offset, or never written,
  // show up as a mismatch instead of matching zeros.
  m.tdAttributes = {1, 2, 3, 4, 5, 6, 7, 8};
  m.mrtd.fill(0x2d);
  for (std::size_t i = 0; i < m.rtmrs.size(); ++i) m.rtmrs[i].fill(static_cast<std::uint8_t>(0x70 + i));
  std::array<std::uint8_t, 64> data{};
  // The report data runs 0xff, 0xfe, down to 0xc0, with no zero byte, so the REPORTDATA row cannot
  // pass on an untouched buffer.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0xff - i);

  const std::array<std::uint8_t, kTdReportSize> report = tdReport(emulatedTd(m), data);
  const std::vector<std::uint8_t> quote = sampleQuote(data, m);
  // Compares f.size bytes at each pair of offsets, and prints the field's name when they differ.
  for (const SharedField& f : kSharedFields) {
    EXPECT_TRUE(std::equal(report.begin() + static_cast<std::ptrdiff_t>(f.reportOffset),
                           report.begin() + static_cast<std::ptrdiff_t>(f.reportOffset + f.size),
                           quote.begin() + static_cast<std::ptrdiff_t>(f.quoteOffset)))
        << f.name;
  }
  EXPECT_EQ(report[0], 0x81);    // REPORTTYPE: TDX
  // Bits 0 to 15 stored little-endian: the first two bytes are ff and the third is 00.
  EXPECT_EQ(report[256], 0xff);  // VALID, bits 0 to 15
  EXPECT_EQ(report[257], 0xff);
  EXPECT_EQ(report[258], 0x00);
  const Bytes whole(report);
  // Recomputed over the same ranges tdReport hashes: 239 bytes from 256 and 512 bytes from 512.
  const replay::RegisterValue teeTcbInfoHash = replay::sha384(whole.subspan(256, 239));
  const replay::RegisterValue teeInfoHash = replay::sha384(whole.subspan(512, 512));
  EXPECT_TRUE(std::equal(teeTcbInfoHash.begin(), teeTcbInfoHash.end(), report.begin() + 32));
  EXPECT_TRUE(std::equal(teeInfoHash.begin(), teeInfoHash.end(), report.begin() + 80));
  // Bytes 224 to 255 are never written by tdReport.
  EXPECT_TRUE(std::all_of(report.begin() + 224, report.begin() + 256, [](std::uint8_t b) { return b == 0; }))
      << "the MAC";
  // 912 is 720 + 4 * 48, just past RTMR3.
  EXPECT_TRUE(std::all_of(report.begin() + 912, report.end(), [](std::uint8_t b) { return b == 0; }))
      << "TDINFO's reserved bytes";
}

}  // namespace
}  // namespace tdx::emulator
