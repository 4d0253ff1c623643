// Obtaining a TDX quote from the kernel.
#ifndef TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_
#define TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_

#include <cstdint>
#include <string_view>

#include <tdx-evidence/error.h>
#include "support/evidence_types.h"
#include "support/kernel.h"

namespace tdx::quote_retrieval {

// The configfs TSM report interface; its presence as a directory selects it.
inline constexpr const char* kTsmReportRoot = "/sys/kernel/config/tsm/report";
// The TDX guest device, used when the TSM report interface is absent.
inline constexpr const char* kTdxGuestDevice = "/dev/tdx_guest";

// Returns a quote whose report data is `data`, exactly as the kernel handed
// it over, through the configfs TSM report interface when its root directory
// exists, else through the TDX guest device. The choice is final: a failure
// on the configfs route never falls back to the device.
//
// On the configfs route a fresh report entry is created and always removed
// again; when its removal fails, the operation fails with the removal's
// error in front of any other ("remove PATH: TEXT; other"). The device is
// always closed. An empty quote is an error, never a result.
Result<rawQuote> fetchRawQuote(Kernel& kernel, const reportData& data);

}  // namespace tdx::quote_retrieval

#endif  // TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_
