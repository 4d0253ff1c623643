#include "quote_retrieval/quote_retrieval.h"

namespace tdx {

Result<rawQuote> fetchRawQuote(Kernel& /*kernel*/, const reportData& /*data*/) {
  return Error("neither TDX device, nor ConfigFs is available to fetch attestation quote");
}

}  // namespace tdx
