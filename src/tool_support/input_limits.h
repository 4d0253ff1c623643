// The most the tools read of each kind of input. Each is far above any real
// input of its kind and keeps a run on an endless file (a FIFO, a character
// device such as /dev/zero, a file that keeps growing) short and its memory
// bounded: reading stops at the limit and the input is refused.
#ifndef TDX_EVIDENCE_TOOL_SUPPORT_INPUT_LIMITS_H_
#define TDX_EVIDENCE_TOOL_SUPPORT_INPUT_LIMITS_H_

#include <cstdint>
#include <string>

#include <tdx-evidence/error.h>

namespace tdx {

inline constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;

// A quote, from a file or from a configfs report attribute: the largest
// outblob Linux allows (16 MiB since 7.0, for quotes in CBOR Web Token form;
// 32 KiB before).
inline constexpr std::uint64_t kQuoteLimit = 16 * kMiB;
// An event log (a CCEL is some KiB to a few MiB; the benchmarks read
// generated logs of hundreds of MiB).
inline constexpr std::uint64_t kEventLogLimit = kGiB;
// An attest document: its quote and event log, in Base64 and hex text.
inline constexpr std::uint64_t kAttestDocumentLimit = 256 * kMiB;
// A certificate in PEM (a root CA of some KiB).
inline constexpr std::uint64_t kCertificateLimit = kMiB;
// A collateral file: TCB info, QE identity, two CRLs and three chains (some
// tens of KiB; a PCK CRL grows with the certificates it revokes).
inline constexpr std::uint64_t kCollateralLimit = 16 * kMiB;
// A text file of the system, such as /proc/cpuinfo.
inline constexpr std::uint64_t kSystemTextLimit = 64 * kMiB;

// "N GiB", "N MiB" or "N bytes": a limit as the messages name it.
std::string limitText(std::uint64_t limit);

// The refusal of an input beyond `limit`: "read PATH: larger than the limit
// of N MiB", with EFBIG.
Error tooLargeError(const std::string& path, std::uint64_t limit);

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_INPUT_LIMITS_H_
