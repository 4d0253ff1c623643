// Values that pass between the components of attest.
#ifndef TDX_EVIDENCE_TOOL_SUPPORT_EVIDENCE_TYPES_H_
#define TDX_EVIDENCE_TOOL_SUPPORT_EVIDENCE_TYPES_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace tdx {

inline constexpr std::size_t kReportDataSize = 64;

// The caller's report data: the decoded bytes at the start, zeros after.
// All 64 bytes go to the kernel.
using reportData = std::array<std::uint8_t, kReportDataSize>;

// Quote bytes exactly as the kernel returned them or as read from a file.
using rawQuote = std::vector<std::uint8_t>;

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_EVIDENCE_TYPES_H_
