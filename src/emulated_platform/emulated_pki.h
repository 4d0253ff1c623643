// The test PKI of the emulated platform: made for one run in memory, or kept
// in a directory (--pki-dir) so that a CI job gives its verifier one root
// across runs.
//
// Four certificates, ECDSA P-256 keys and SHA-256 signatures throughout,
// with the names, basic constraints, key usages and key identifiers of
// Intel's PCK certificate profile, but the organisation "tdx-emulated-td
// test PKI":
//   root-ca          "Intel SGX Root CA", self-signed, path length 1
//   pck-platform-ca  "Intel SGX PCK Platform CA", by the root, path length 0
//   pck-leaf         "Intel SGX PCK Certificate", by the Platform CA, with
//                    the SGX extension (1.2.840.113741.1.13.1) stating the
//                    PlatformTcb
//   tcb-signing      "Intel SGX TCB Signing", by the root
// Each is valid from an hour before `now` (for clocks that lag); the CAs for
// ten years, the leaf and the TCB signing certificate for one.
#ifndef TDX_EVIDENCE_EMULATED_PLATFORM_EMULATED_PKI_H_
#define TDX_EVIDENCE_EMULATED_PLATFORM_EMULATED_PKI_H_

#include <cstdint>
#include <string>
#include <string_view>

#include <tdx-evidence/error.h>
#include "emulated_platform/emulated_platform.h"

namespace tdx::emulator {

struct PkiOptions {
  std::string dir;  // where the PKI is kept; empty: made in memory for this run only
  PlatformTcb platform;
  std::int64_t now = 0;  // Unix seconds: the time the certificates are issued and judged at
};

// The files of a PKI directory: each certificate NAME.pem (0644) and its
// key NAME.key (PKCS#8, 0600). root-ca.pem is the trust anchor to give a
// verifier.
inline constexpr std::string_view kRootCaName = "root-ca";
inline constexpr std::string_view kPckCaName = "pck-platform-ca";
inline constexpr std::string_view kPckLeafName = "pck-leaf";
inline constexpr std::string_view kTcbSigningName = "tcb-signing";

// A certificate that would expire within this many seconds of `now` is
// issued anew, so that what is signed with it at start (collateral current
// for 30 days) verifies for as long.
inline constexpr std::int64_t kRenewalMargin = std::int64_t{30} * 86400;

// The test PKI for `options`.
//
// Without a directory, a fresh PKI. With one: a directory that does not
// exist is made (0700; its parent must exist) and the fresh PKI stored in
// it, keys created exclusively and never through a symbolic link; one that
// exists is loaded, under an exclusive lock on it (flock) so that runs
// sharing it take turns. A stored certificate other than the root that
// states other values than `options` ask (the leaf's SGX extension, a
// subject, its issuer's name) or expires within kRenewalMargin of `now` is
// issued anew for its stored key and replaces its file; the root is never
// replaced. An existing directory without the root's files is filled as a
// new one.
//
// Fails, naming the directory or file, when the directory or a file in it
// is not the caller's (the effective user's), when group or others can
// write the directory or a file, or read a key; when a file is not a
// regular file, does not parse, or has its pair (certificate or key)
// missing; when a key is not P-256 or is not its certificate's; when a
// certificate's issuer is missing or its stored key did not sign it; when
// the root is not valid at `now`; or when making, reading or writing fails.
Result<EmulatedPki> obtainPki(const PkiOptions& options);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATED_PLATFORM_EMULATED_PKI_H_
