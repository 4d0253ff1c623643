// The collateral of the emulated platform, for the test PKI that signs its
// quotes: what a verifier needs beside a quote (TCB info, the TD quoting
// enclave's identity, the PCK CA's and the root CA's revocation lists), in
// the companion's --collateral form, a JSON object of nine texts.
//
// The documents are shaped as Intel's PCS serves them (TDX TCB info version
// 3, enclave identity version 2), each signed by the PKI's TCB signing key
// over its exact text, the CRLs by the PCK Platform CA and the root. The
// platform's TCB level carries the status asked for, so that a verifier
// meets each status on a quote that is otherwise good.
#ifndef TDX_EVIDENCE_EMULATED_PLATFORM_COLLATERAL_WRITER_H_
#define TDX_EVIDENCE_EMULATED_PLATFORM_COLLATERAL_WRITER_H_

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tdx-evidence/error.h>
#include "emulated_platform/emulated_platform.h"
#include "emulated_platform/quote_builder.h"
#include "tool_support/kernel.h"

namespace tdx::emulator {

// The TCB statuses of Intel's TCB info, which the platform's level states.
enum class TcbStatus : std::uint8_t {
  kUpToDate,
  kSWHardeningNeeded,
  kConfigurationNeeded,
  kConfigurationAndSWHardeningNeeded,
  kOutOfDate,
  kOutOfDateConfigurationNeeded,
  kRevoked,
};

// Each status with its name in the documents, in the order above.
inline constexpr std::array<std::pair<std::string_view, TcbStatus>, 7> kTcbStatusNames = {{
    {"UpToDate", TcbStatus::kUpToDate},
    {"SWHardeningNeeded", TcbStatus::kSWHardeningNeeded},
    {"ConfigurationNeeded", TcbStatus::kConfigurationNeeded},
    {"ConfigurationAndSWHardeningNeeded", TcbStatus::kConfigurationAndSWHardeningNeeded},
    {"OutOfDate", TcbStatus::kOutOfDate},
    {"OutOfDateConfigurationNeeded", TcbStatus::kOutOfDateConfigurationNeeded},
    {"Revoked", TcbStatus::kRevoked},
}};
inline std::span<const std::pair<std::string_view, TcbStatus>> tcbStatusNames() { return kTcbStatusNames; }

// What the collateral states of the platform: its TCB level's status, and
// whether the PCK CRL lists its PCK certificate (revoked keys, which a
// Revoked TCB level is not).
struct CollateralChoices {
  TcbStatus tcbStatus = TcbStatus::kUpToDate;
  bool revokePck = false;
};

// How long the documents and CRLs are current: 30 days from their issue.
inline constexpr std::int64_t kCollateralLifetime = 30LL * 24 * 60 * 60;

// The collateral for the platform of `pki`'s PCK leaf (`platform`, as the
// leaf's SGX extension states it) running the trust domain `td`, issued at
// `now` (Unix seconds) and current until `now` + kCollateralLifetime:
//   - TCB info for the FMSPC and PCE-ID: for a status that a newer TCB
//     would lift (OutOfDate, OutOfDateConfigurationNeeded, Revoked), first
//     a level above the platform's, each SGX component SVN and the PCESVN
//     one higher (where below their largest), UpToDate (ConfigurationNeeded
//     above OutOfDateConfigurationNeeded); then a level at exactly the
//     platform's SGX component SVNs and PCESVN and the TD's TEE_TCB_SVN, of
//     `choices.tcbStatus`; then an older level, each SVN one lower,
//     OutOfDate; the TDX module
//     (tdxModule, and TDX_NN for TEE_TCB_SVN[1] = NN when not zero) with
//     the TD's MRSIGNERSEAM and SEAMATTRIBUTES, its level at
//     TEE_TCB_SVN[0] UpToDate;
//   - the TD_QE identity of the test quoting enclave (kTestQe*), its level
//     at kTestQeIsvSvn UpToDate;
//   - the PCK CRL of the PCK Platform CA (listing the leaf when
//     `choices.revokePck`) and the root CA's CRL, listing nothing.
// Statuses that call for action carry made-up advisory IDs
// ("EMULATED-SA-0000N"), no real advisory's. Fails when a credential of
// `pki` does not read or a key is not its certificate's, or when a level
// above the platform's is wanted and every SGX component SVN and the PCESVN
// are at their largest.
Result<std::string> collateralFor(const EmulatedPki& pki, const PlatformTcb& platform, const TdIdentity& td,
                                  const CollateralChoices& choices, std::int64_t now);

// Both need the verification library's document helpers: an emulator
// built without it (TDX_EVIDENCE_VERIFY off) has these fail, saying so.
//
// Writes collateralFor's document to `path` as the tool writes its outputs
// (tool_support/output_file.h: a regular file replaced whole, mode 0644
// under the umask for a new one). Errors name the step and the path.
Status writeCollateral(Kernel& kernel, const std::string& path, const EmulatedPki& pki, const PlatformTcb& platform,
                       const TdIdentity& td, const CollateralChoices& choices, std::int64_t now);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATED_PLATFORM_COLLATERAL_WRITER_H_
