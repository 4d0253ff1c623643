// The TD report that the TDX module gives a trust domain (TDG.MR.REPORT),
// which the TDX guest device hands out for its TD report request and the
// host's quoting enclave turns into a quote.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_TD_REPORT_H_
#define TDX_EVIDENCE_KERNEL_MODEL_TD_REPORT_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "emulated_platform/quote_builder.h"
#include "kernel_model/kernel_abi.h"

namespace tdx::emulator {

// TDREPORT_STRUCT of the Intel TDX module ABI: REPORTMACSTRUCT (256 bytes),
// TEE_TCB_INFO (239), 17 reserved bytes, TDINFO (512).
inline constexpr std::size_t kTdReportSize = kernel_abi::kTdReportSize;
inline constexpr std::size_t kTdReportDataOffset = 128;  // REPORTDATA in REPORTMACSTRUCT
inline constexpr std::size_t kTeeTcbInfoOffset = 256;
inline constexpr std::size_t kTdInfoOffset = 512;

// The TD report of `td` for `reportData`: REPORTTYPE 0x81 (TDX, subtype 0,
// version 0), CPUSVN a run of 04, the two hashes the SHA-384 of
// TEE_TCB_INFO and of TDINFO, and a zero MAC (only the CPU could make it).
// TEE_TCB_INFO holds TEE_TCB_SVN, MRSEAM, MRSIGNERSEAM and the SEAM
// attributes, VALID marking its eight-byte words up to them; TDINFO the TD
// attributes, XFAM, MRTD, the three configuration IDs and RTMR0 to RTMR3:
// the values that the TD quote body of a quote of this TD shows.
std::array<std::uint8_t, kTdReportSize> tdReport(const TdIdentity& td, std::span<const std::uint8_t, 64> reportData);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_TD_REPORT_H_
