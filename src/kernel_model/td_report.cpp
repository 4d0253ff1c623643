/*
 * Fills a zeroed TD report field by field with put, which copies a field at an offset and returns
 * the offset just past it, so consecutive fields chain without hand-written offsets. TEE_TCB_INFO
 * is laid out from 256 and TDINFO from 512. Both regions are then hashed with SHA-384 into the two
 * hash fields near the front of the report. The hashing must come after every hashed byte is in
 * place.
 */
#include "kernel_model/td_report.h"

#include <algorithm>

#include <tdx-evidence/replay.h>

namespace tdx::emulator {
namespace {

constexpr std::uint8_t kReportTypeTdx = 0x81;
constexpr std::size_t kCpuSvnOffset = 16;
constexpr std::size_t kTeeTcbInfoHashOffset = 32;
constexpr std::size_t kTeeInfoHashOffset = 80;
constexpr std::size_t kTeeTcbInfoSize = 239;
constexpr std::size_t kTdInfoSize = 512;
// VALID: bit i set when the eight bytes at 8 * i of TEE_TCB_INFO are valid;
// VALID, TEE_TCB_SVN, MRSEAM, MRSIGNERSEAM and ATTRIBUTES fill 128 bytes.
constexpr std::uint64_t kTeeTcbInfoValid = 0xffff;

template <typename Field>
std::size_t put(std::array<std::uint8_t, kTdReportSize>& report, std::size_t offset, const Field& field) {
  // Returns offset + field.size(): for example, a 16-byte field put at 264 returns 280, which is
  // where the next field goes.
  std::copy(field.begin(), field.end(), report.begin() + static_cast<std::ptrdiff_t>(offset));
  return offset + field.size();
}

}  // namespace

std::array<std::uint8_t, kTdReportSize> tdReport(const TdIdentity& td, std::span<const std::uint8_t, 64> reportData) {
  // Zero-initialised, so the MAC, the reserved bytes and anything not written below stay zero.
  std::array<std::uint8_t, kTdReportSize> report{};
  report[0] = kReportTypeTdx;
  std::fill_n(report.begin() + kCpuSvnOffset, 16, std::uint8_t{0x04});
  put(report, kTdReportDataOffset, reportData);

  std::array<std::uint8_t, 8> valid{};
  // Stored little-endian, so the eight bytes come out as ff ff 00 00 00 00 00 00.
  for (std::size_t i = 0; i < valid.size(); ++i) valid[i] = static_cast<std::uint8_t>(kTeeTcbInfoValid >> (8 * i));
  // The chain runs 256 (VALID), 264 (TEE_TCB_SVN), 280 (MRSEAM), 328 (MRSIGNERSEAM), 376 (SEAM
  // attributes) and ends at 384.
  std::size_t at = put(report, kTeeTcbInfoOffset, valid);
  at = put(report, at, td.teeTcbSvn);
  at = put(report, at, td.mrSeam);
  at = put(report, at, td.mrSignerSeam);
  put(report, at, td.seamAttributes);

  // The chain runs 512, 520, 528, 576, 624, 672, which leaves at at 720, where the RTMRs begin.
  at = put(report, kTdInfoOffset, td.tdAttributes);
  at = put(report, at, td.xfam);
  at = put(report, at, td.mrtd);
  at = put(report, at, td.mrConfigId);
  at = put(report, at, td.mrOwner);
  at = put(report, at, td.mrOwnerConfig);
  // Each RTMR goes at at plus i times its own size. With 48-byte registers RTMR3 lands at 864 and
  // ends at 912, and the rest of TDINFO stays zero.
  for (std::size_t i = 0; i < td.rtmrs.size(); ++i) put(report, at + i * td.rtmrs[i].size(), td.rtmrs[i]);

  const Bytes whole(report);
  // The hash fields at 32 and 80 lie outside the hashed ranges 256..494 and 512..1023, so writing
  // them does not change either hash.
  put(report, kTeeTcbInfoHashOffset, replay::sha384(whole.subspan(kTeeTcbInfoOffset, kTeeTcbInfoSize)));
  put(report, kTeeInfoHashOffset, replay::sha384(whole.subspan(kTdInfoOffset, kTdInfoSize)));
  return report;
}

}  // namespace tdx::emulator
