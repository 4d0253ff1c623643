// The verification of a quote's signatures and PCK chain in the
// companion: the options that `verify` and `evidence` share, and the
// findings and --json members that the verification library's result
// becomes.
#ifndef TDX_EVIDENCE_CHECK_VERIFICATION_H_
#define TDX_EVIDENCE_CHECK_VERIFICATION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/verify.h>
#include "check/findings.h"
#include "frontend/flags.h"
#include "tool_support/kernel.h"

namespace tdx::check {

// The option texts of the verification; an empty text is an absent option.
struct VerificationFlags {
  std::string rootCA;      // --root-ca: a PEM file
  std::string at;          // --at: RFC 3339
  std::string collateral;  // --collateral: a JSON file of the nine collateral fields
  std::string acceptTcb;   // --accept-tcb: TCB statuses, comma-separated
};

// Adds the verification's options to `flags`.
void addVerificationFlags(frontend::FlagSet& flags, VerificationFlags& out);

// The library's options from the texts that need no file: the time of
// --at (parseRFC3339 of text.h), `now` when it is absent, and the statuses of --accept-tcb, each one
// of the TCB statuses but Revoked, which is never accepted. Fails with
// "--at: ..." or "--accept-tcb: ..." (a usage error).
Result<verify::verifyOptions> parseVerificationFlags(const VerificationFlags& flags, std::int64_t now);

// Reads the files that the options name, through `kernel`, into `options`:
// the root CA of --root-ca and the collateral of --collateral. Fails with
// "read root CA file PATH: CAUSE" or "read collateral file PATH: CAUSE". A
// collateral file that is read but is not the collateral's form is no
// failure of the run: `collateralFault` gets "collateral file PATH: FIELD:
// ...", for checkVerification to report after the quote's own proof.
Status readVerificationFiles(Kernel& kernel, const VerificationFlags& flags, verify::verifyOptions& options,
                             std::string& collateralFault);

// Verifies `quote` and adds a finding for each step, then the PCK leaf's
// FMSPC and TCB and, for a genuine quote without collateral, a warning that
// the TCB status and revocation were not checked; for a genuine quote
// whose collateral file is not the collateral's form (`collateralFault`,
// not empty), a Fail finding "collateral" with it in place of that warning.
// Returns the --json members: "pck" once the
// PCK leaf is read, and with collateral "tcb" (status, advisoryIds, tcbDate)
// once the platform's TCB level is known.
nlohmann::ordered_json checkVerification(Bytes quote, const verify::verifyOptions& options, Findings& findings,
                                         std::string_view collateralFault = {});

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_VERIFICATION_H_
