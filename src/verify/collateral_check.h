// The steps that collateral adds to a verification: the signed documents,
// revocation, the quoting enclave's identity, the platform's and the TDX
// module's TCB levels, and the final TCB status.
#ifndef TDX_EVIDENCE_VERIFY_COLLATERAL_CHECK_H_
#define TDX_EVIDENCE_VERIFY_COLLATERAL_CHECK_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <tdx-evidence/verify.h>
#include "verify/platform_facts.h"

namespace tdx::verify {

// The names of the steps, as their findings carry them.
inline constexpr std::string_view kStepTcbInfo = "tcb-info";
inline constexpr std::string_view kStepQeIdentity = "qe-identity";
inline constexpr std::string_view kStepRevocation = "revocation";
inline constexpr std::string_view kStepQeTcb = "qe-tcb";
inline constexpr std::string_view kStepPlatformTcb = "platform-tcb";
inline constexpr std::string_view kStepTdxModule = "tdx-module";
inline constexpr std::string_view kStepTcbStatus = "tcb-status";

// Runs the collateral's steps in this order, appending one finding each to
// `out.Steps` and stopping after the first Fail:
//   "tcb-info", "qe-identity"  each document signed by the TCB signing
//                  certificate: the issuer chain exactly it and the root,
//                  verified to the facts' anchor at `at`; the certificate's
//                  common name "Intel SGX TCB Signing" (under Intel's root
//                  its whole subject Intel's), basic constraints that make
//                  it no CA, digitalSignature in its key usage; the document
//                  current at `at` (issueDate <= at <= nextUpdate); the TCB
//                  info of id "TDX" for the PCK leaf's FMSPC and PCE-ID, the
//                  identity that of the TD quoting enclave ("TD_QE");
//   "revocation"   the PCK CRL signed by the PCK leaf's issuer (its issuer
//                  chain to the anchor), the root CA CRL by the root, both
//                  current; neither lists the PCK leaf, the PCK
//                  intermediate or a TCB signing certificate;
//   "qe-tcb"       the QE report matches the identity; its TCB level;
//   "platform-tcb" the platform's TCB level;
//   "tdx-module"   the TDX module's identity and TCB level;
//   "tcb-status"   the three statuses combined: Ok for UpToDate, Warn for
//                  a status accepted by default or listed in `accepted`,
//                  Fail otherwise (Revoked always).
// Fills `out.TCB` once the platform's level is known (with the combined
// status), and sets `out.Accepted` when every step passed.
void checkCollateral(const collateral& c, const platformFacts& facts, std::int64_t at,
                     std::span<const std::string> accepted, verification& out);

}  // namespace tdx::verify

#endif  // TDX_EVIDENCE_VERIFY_COLLATERAL_CHECK_H_
