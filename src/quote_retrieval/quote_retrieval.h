// Obtaining a TDX quote from the kernel.
#ifndef TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_
#define TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <tdx-evidence/error.h>
#include "kernel_model/kernel_abi.h"
#include "tool_support/evidence_types.h"
#include "tool_support/kernel.h"

namespace tdx::quote_retrieval {

// The configfs TSM report interface; its presence as a directory selects it.
inline constexpr const char* kTsmReportRoot = kernel_abi::kTsmReportRoot;
// The TDX guest device, used when the TSM report interface is absent.
inline constexpr const char* kTdxGuestDevice = kernel_abi::kTdxGuestDevice;

// The message of a quote that came back empty (with success) on either
// route: an empty quote binds nothing, and a misconfigured host can hand one
// back.
inline constexpr const char* kEmptyQuoteMessage = "the kernel returned an empty quote";

// The two routes to a quote.
enum class Route : std::uint8_t {
  kConfigfs,  // the TSM report root is a directory
  kDevice,    // anything else: the TDX guest device
};

// The route fetchRawQuote takes now: configfs when the report root, its
// symbolic links followed, is a directory (any failure to see it counts as
// absent), else the device.
Route chooseRoute(Kernel& kernel);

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

// The "provider" attribute of a fresh report entry, read as fetchRawQuote
// reads it (with its generation check) before anything is written, the
// entry removed again: the kernel's name of its attestation provider, such
// as "tdx_guest\n". Fails as fetchRawQuote's configfs route does.
Result<std::string> readFreshProvider(Kernel& kernel);

// Opens the TDX guest device and issues its TD report request for `data`,
// as fetchRawQuote's device route does, and closes it again. Fails with
// "open /dev/tdx_guest: TEXT" when the device cannot be opened, else with
// the route's messages for the report request.
Status requestTdReport(Kernel& kernel, const reportData& data);

}  // namespace tdx::quote_retrieval

#endif  // TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_
