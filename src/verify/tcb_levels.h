// Matching a platform, a TDX module and a quoting enclave to the TCB levels
// of their collateral, and combining the three statuses into one.
//
// Pure functions on parsed documents: no OpenSSL, no time.
#ifndef TDX_EVIDENCE_VERIFY_TCB_LEVELS_H_
#define TDX_EVIDENCE_VERIFY_TCB_LEVELS_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "verify/collateral.h"

namespace tdx::verify {

// The TCB statuses of Intel's TCB info.
inline constexpr std::string_view kUpToDate = "UpToDate";
inline constexpr std::string_view kSWHardeningNeeded = "SWHardeningNeeded";
inline constexpr std::string_view kConfigurationNeeded = "ConfigurationNeeded";
inline constexpr std::string_view kConfigurationAndSWHardeningNeeded = "ConfigurationAndSWHardeningNeeded";
inline constexpr std::string_view kOutOfDate = "OutOfDate";
inline constexpr std::string_view kOutOfDateConfigurationNeeded = "OutOfDateConfigurationNeeded";
inline constexpr std::string_view kRevoked = "Revoked";

// Whether `status` is one of the seven above.
bool knownTcbStatus(std::string_view status);

// Whether `status` is accepted without being asked for: UpToDate and the
// three that call for configuration or software hardening alone.
bool acceptedByDefault(std::string_view status);

// What the platform's TCB is: the PCK leaf's 16 SGX component SVNs and
// PCESVN, and the quote's TEE_TCB_SVN.
struct platformTcb {
  componentSVNs SGXComponents{};
  std::uint16_t PCESVN = 0;
  componentSVNs TEETCBSVN{};
};

// The first of `levels` whose SGX component SVNs and PCESVN are all at most
// the platform's and whose TDX component SVNs are at most the platform's
// TEE_TCB_SVN: all 16, or from index 2 on when TEE_TCB_SVN[1] is not zero
// (bytes 0 and 1 are then the TDX module's SVN and major version, which the
// module's own levels judge). Null when none is.
const platformTcbLevel* matchPlatformLevel(std::span<const platformTcbLevel> levels, const platformTcb& platform);

// The first of `levels` whose isvsvn is at most `isvsvn`; null when none is.
const isvTcbLevel* matchIsvLevel(std::span<const isvTcbLevel> levels, std::uint16_t isvsvn);

// The final status of the platform's `platform` status with the TDX
// module's and the quoting enclave's: a Revoked one makes it Revoked; a
// module or enclave that is not UpToDate makes it OutOfDate, or
// OutOfDateConfigurationNeeded when the platform's status calls for
// configuration; otherwise it is the platform's.
std::string combineTcbStatus(std::string_view platform, std::string_view module, std::string_view qe);

}  // namespace tdx::verify

#endif  // TDX_EVIDENCE_VERIFY_TCB_LEVELS_H_
