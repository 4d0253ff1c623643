// What the quote's own proof established, for the checks that judge the
// platform against collateral.
#ifndef TDX_EVIDENCE_VERIFY_PLATFORM_FACTS_H_
#define TDX_EVIDENCE_VERIFY_PLATFORM_FACTS_H_

#include <vector>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/verify.h>
#include "verify/x509.h"

namespace tdx::verify {

// The facts of a quote whose steps 1 to 5 held.
struct platformFacts {
  quote_decoder::decodedAnyQuote Quote;  // the QE report, TEE_TCB_SVN, MRSIGNERSEAM, SEAMATTRIBUTES, ...
  std::vector<x509::certificate> Chain;  // the PCK leaf, its intermediate and the root, verified
  pckFields PCK;
  x509::trustAnchor Anchor;  // what the chains of the collateral must end in too
};

}  // namespace tdx::verify

#endif  // TDX_EVIDENCE_VERIFY_PLATFORM_FACTS_H_
