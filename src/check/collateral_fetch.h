// The companion's fetch of a quote's collateral from Intel's PCS or a
// PCCS, with its cache (collateral_fetch/): the options that `collateral`
// and `verify` share, and the findings that say where each document came
// from.
#ifndef TDX_EVIDENCE_CHECK_COLLATERAL_FETCH_H_
#define TDX_EVIDENCE_CHECK_COLLATERAL_FETCH_H_

#include <cstdint>
#include <string>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/collateral_fetch.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/verify.h>
#include "check/findings.h"
#include "frontend/flags.h"
#include "tool_support/kernel.h"

namespace tdx::check {

// The option texts of the fetch; an empty text is an absent option.
struct FetchFlags {
  std::string pccsURL;                  // --pccs-url
  bool pcs = false;                     // --pcs: Intel's PCS
  std::string update;                   // --update early|standard
  std::string tcbEvaluationDataNumber;  // --tcb-evaluation-data-number N
  std::string cacheDir;                 // --cache-dir
  bool refresh = false;                 // --refresh
  std::string caFile;                   // --ca-file: PEM
  std::string timeout;                  // --timeout SECONDS

  bool operator==(const FetchFlags&) const = default;
};

void addFetchFlags(frontend::FlagSet& flags, FetchFlags& out);

// Whether a server is named (--pccs-url or --pcs).
bool fetchAsked(const FetchFlags& flags);

// The fetch's settings from the texts that need no file. Fails with a
// usage error's message: both servers or neither, --update with
// --tcb-evaluation-data-number, a value out of its range, an option of
// the fetch without a server.
Result<collateral_fetch::serverOptions> parseFetchFlags(const FetchFlags& flags);

// Fetches the collateral of `quote` (its PCK leaf's FMSPC, PCE-ID and CA)
// through the cache, reading --ca-file through `kernel`, the stop check
// being the kernel's, and adds for each document a finding
// "DOCUMENT-source" that says where it came from. Fails with "read CA file
// PATH: ...", "the quote's PCK leaf: ...", the fetch's error, or
// "interrupted by SIGNAME".
Result<verify::collateral> fetchQuoteCollateral(Kernel& kernel, const FetchFlags& flags,
                                                collateral_fetch::serverOptions server, Bytes quote, Findings& findings,
                                                std::int64_t now);

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_COLLATERAL_FETCH_H_
