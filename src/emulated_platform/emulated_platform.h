// The emulated platform's place in Intel's attestation PKI: the test PKI
// that stands in for Intel's, what the platform's PCK certificate states of
// it, and the identity of its TD quoting enclave. The PKI maker, the quote
// signer and the collateral writer all take their facts from here, so that
// what the emulator signs and the collateral it writes agree.
#ifndef TDX_EVIDENCE_EMULATED_PLATFORM_EMULATED_PLATFORM_H_
#define TDX_EVIDENCE_EMULATED_PLATFORM_EMULATED_PLATFORM_H_

#include <array>
#include <cstdint>
#include <string>

namespace tdx::emulator {

// A certificate and its private key, both PEM. The key is held in memory
// and, with --pki-dir, in that directory only.
struct PkiCredential {
  std::string certificatePem;
  std::string privateKeyPem;  // PKCS#8
};

// The test PKI, shaped as Intel's: the names of Intel's chain with the
// organisation "tdx-emulated-td test PKI", ECDSA P-256 throughout.
struct EmulatedPki {
  PkiCredential root;        // "Intel SGX Root CA", self-signed
  PkiCredential pckCa;       // "Intel SGX PCK Platform CA", issued by the root
  PkiCredential pckLeaf;     // "Intel SGX PCK Certificate", issued by the CA, with the SGX extension
  PkiCredential tcbSigning;  // "Intel SGX TCB Signing", issued by the root

  // The PCK certificate chain as a quote carries it: leaf, CA, root.
  [[nodiscard]] std::string pckChainPem() const {
    return pckLeaf.certificatePem + pckCa.certificatePem + root.certificatePem;
  }
};

// What the PCK leaf's SGX extension states of the platform. --fmspc,
// --pce-svn and --tcb-svns set them.
struct PlatformTcb {
  std::array<std::uint8_t, 6> fmspc = {0x00, 0x80, 0x6f, 0x05, 0x00, 0x00};
  std::array<std::uint8_t, 2> pceId = {0x00, 0x00};
  std::uint16_t pceSvn = 13;
  // The 16 SGX TCB component SVNs; CPUSVN is the same 16 bytes.
  std::array<std::uint8_t, 16> sgxTcbSvns = {0x02, 0x02, 0x02, 0x02, 0x03, 0x01, 0x00, 0x03,
                                             0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::array<std::uint8_t, 16> ppid = {0x70, 0x70, 0x69, 0x64, 0x20, 0x6f, 0x66, 0x20,
                                       0x74, 0x68, 0x65, 0x20, 0x74, 0x65, 0x73, 0x74};  // "ppid of the test"
};

// The test TD quoting enclave, as its QE report states it and as the QE
// identity of the collateral expects it. Its MRSIGNER is not Intel's.
inline constexpr std::array<std::uint8_t, 32> kTestQeMrSigner = {
    0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e,
    0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e, 0x7e};
inline constexpr std::uint16_t kTestQeIsvProdId = 2;
inline constexpr std::uint16_t kTestQeIsvSvn = 4;
inline constexpr std::uint32_t kTestQeMiscSelect = 0;
// INIT and MODE64BIT set, as a production enclave has them.
inline constexpr std::array<std::uint8_t, 16> kTestQeAttributes = {0x11, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATED_PLATFORM_EMULATED_PLATFORM_H_
