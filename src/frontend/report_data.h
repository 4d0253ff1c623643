// Hexadecimal option values: the --report-data text turned into the 64
// bytes that the quote binds, and plain pairs of hexadecimal digits.
#ifndef TDX_EVIDENCE_FRONTEND_REPORT_DATA_H_
#define TDX_EVIDENCE_FRONTEND_REPORT_DATA_H_

#include <cstdint>
#include <string_view>
#include <vector>

#include <tdx-evidence/error.h>
#include "tool_support/evidence_types.h"

namespace tdx::frontend {

// Trims Unicode white space from both ends of `text`, removes one "0x" and
// then one "0X" prefix, decodes the rest as hexadecimal and pads the bytes
// with zeros to 64. Fails on a character that is not a hexadecimal digit,
// on an odd number of digits, and on more than 64 decoded bytes. The error
// carries no context of its own.
Result<reportData> decodeReportData(std::string_view text);

// Decodes `text`, exactly as given, as pairs of hexadecimal digits (either
// case), with decodeReportData's errors for a character that is not a
// digit and for an odd number of digits.
Result<std::vector<std::uint8_t>> decodeHex(std::string_view text);

}  // namespace tdx::frontend

#endif  // TDX_EVIDENCE_FRONTEND_REPORT_DATA_H_
