// A PKI of the PCK certificate profile's shape, made for the tests with the
// command-line openssl, and quotes signed through it.
//
// The certificates carry fixed validity dates, so that the tests judge them
// at kTestPKITime whatever the day: every certificate is valid from
// 2025-01-01 to 2035-01-01, except the expired leaf, which ends on
// 2028-01-01.
#ifndef TDX_EVIDENCE_TESTING_TEST_PKI_H_
#define TDX_EVIDENCE_TESTING_TEST_PKI_H_

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emulated_platform/emulated_platform.h"
#include "emulated_platform/quote_builder.h"

namespace tdx::testing {

// 2030-01-01T00:00:00Z, inside every test certificate's validity but the
// expired leaf's.
inline constexpr std::int64_t kTestPKITime = 1893456000;

struct TestPKI {
  std::string Dir;                  // where the files are
  std::string RootPem;              // "Intel SGX Root CA", self-made
  std::string ImpostorRootPem;      // another root of the same name and form
  std::string PlatformChainPem;     // leaf, "Intel SGX PCK Platform CA", root
  std::string ProcessorChainPem;    // leaf, "Intel SGX PCK Processor CA", root
  std::string ExpiredChainPem;      // a Processor CA leaf that expired on 2028-01-01, its CA, root
  std::string NoExtensionChainPem;  // a Processor CA leaf without the SGX extension, its CA, root
  std::string PlatformLeafKeyPem;
  std::string ProcessorLeafKeyPem;  // the key of every Processor CA leaf
  std::string PlatformCaPem;        // "Intel SGX PCK Platform CA", alone
  std::string PlatformCaKeyPem;
  std::string RootKeyPem;
  // "Intel SGX TCB Signing" by the root, of Intel's profile (not a CA,
  // digitalSignature and nonRepudiation), and certificates of its name and
  // key that each break one rule: a CA, one whose key usage lacks
  // digitalSignature, one without basic constraints, and one issued by the
  // Platform CA.
  std::string TcbSigningPem;
  std::string TcbSigningKeyPem;  // the key of every TCB signing certificate
  std::string TcbSigningCaPem;
  std::string TcbSigningNoSignaturePem;
  std::string TcbSigningUnconstrainedPem;
  std::string TcbSigningUnderPlatformCaPem;
};

// The test PKI, made once per process in a temporary directory that lives
// as long as the process. Aborts the test program when openssl fails.
const TestPKI& testPKI();

// The SGX extension values of every test leaf.
inline constexpr const char* kTestFMSPC = "00906ed50000";
inline constexpr const char* kTestPCEID = "0000";
inline constexpr const char* kTestCPUSVN = "0102030405060708090a0b0c0d0e0f10";
inline constexpr std::uint16_t kTestPCESVN = 13;
// Component SVN i (1 to 16) is i + 20.

// `quote` with a fresh attestation key, Intel's QE vendor ID, `chainPem`
// as its PCK certificate chain, 32 bytes of QE authentication data, the
// QE report's report data binding the key, and both signatures made: the
// QE report's by `leafKeyPem`, the quote's by the attestation key: the
// emulator's signing (emulator/quote_signer.h) with the header's SVNs and
// the rest of the QE report as `quote` has them. `changeReport`, when given, changes the 384 bytes of the QE report
// before they are signed.
std::vector<std::uint8_t> signQuote(emulator::QuoteBuilder quote, const std::string& chainPem,
                                    const std::string& leafKeyPem,
                                    const std::function<void(std::span<std::uint8_t, 384>)>& changeReport = {});

// The Platform CA chain of the test PKI as the emulator's PKI holds it
// (the leaf with its key, the CA and the root, without their keys), and the
// platform its leaf describes (FMSPC, PCE SVN, and its CPUSVN as the SGX TCB
// SVNs, which the test leaves' component SVNs are not).
emulator::EmulatedPki platformPki();
emulator::PlatformTcb platformTcb();

// The ECDSA P-256 / SHA-256 signature of `text` by the PEM key `keyPem`,
// as the hex of r || s, the form of the collateral's signatures. Aborts the
// test program when the key does not read.
std::string signText(std::string_view text, const std::string& keyPem);

// The result of a command, run without a shell: exit status and output.
struct CommandResult {
  int ExitCode = -1;
  std::string Output;  // standard output and standard error
};

// Runs the command-line openssl with `args`.
CommandResult runOpenSSL(const std::vector<std::string>& args);

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_TEST_PKI_H_
