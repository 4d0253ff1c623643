// Obtaining a TDX quote from the kernel.
#ifndef TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_
#define TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_

#include "support/error.h"
#include "support/evidence_types.h"
#include "support/kernel.h"

namespace tdx {

// Returns a quote whose report data is `data`, through the configfs TSM
// report interface when its root directory exists, else through the TDX
// guest device.
Result<rawQuote> fetchRawQuote(Kernel& kernel, const reportData& data);

}  // namespace tdx

#endif  // TDX_EVIDENCE_QUOTE_RETRIEVAL_QUOTE_RETRIEVAL_H_
