// Offline verification of TDX quotes (DCAP quote format, versions 4 and 5).
//
// verifyQuote tells whether a quote is what it claims to be: that its
// signature data proves it was made by a genuine Intel quoting enclave on a
// genuine platform. It runs these steps in this order and stops at the
// first that fails, each step one stepResult:
//   1. "header"           the quote decodes (the decoder's checks) and its
//                         header names an ECDSA P-256 attestation key, TEE
//                         type TDX and Intel's QE vendor ID;
//   2. "pck-chain"        the PCK certificate chain of the certification
//                         data is exactly leaf, intermediate (Intel SGX PCK
//                         Platform CA or Processor CA) and root, each
//                         signed by the next and valid at the verification
//                         time, the root being the trust anchor; the
//                         leaf's SGX extensions decode (pckFields). The
//                         chain's text holds nothing but the certificates,
//                         line ends (CR, LF) and NUL bytes at its end;
//   3. "qe-report"        the QE report is signed by the PCK leaf's key;
//                         under Intel's root (pinned, or given as the
//                         root) it is Intel's TD quoting enclave's
//                         (kIntelTDQEMRSigner, kIntelTDQEISVProdID), which
//                         is checked first. Under another root the
//                         collateral's QE identity judges the enclave
//                         ("qe-tcb"); without collateral the step is a
//                         Warn: the enclave is not judged;
//   4. "attestation-key"  the QE report's report data is SHA-256 of the
//                         attestation key and the QE authentication data,
//                         then 32 zero bytes;
//   5. "quote-signature"  the header and body are signed by the
//                         attestation key.
// A genuine quote with bytes after its signature data adds a Warn finding
// "trailing-bytes" ("N bytes after the signature data, which no signature
// covers (M not zero)"). A TD whose attributes have DEBUG set adds a Warn
// finding "td-debug": its quote may be genuine, but the host can read and
// change the TD.
//
// A genuine quote is not unique as bytes. ECDSA lets anyone who holds a
// signature (r, s) make its twin (r, n - s), of the "high S", and both
// verify here, for the quote's signature as for the QE report's; nor does
// a signature cover the PCK certificate chain's line ends and trailing NUL
// bytes, or bytes after the signature data. So anyone can make, from a
// genuine quote, other bytes that are as genuine. A verifier that tells
// quotes apart (to refuse one seen before, or to keep each once) must
// compare what is signed: hashSignedPart.
//
// The verification time is the caller's to give (verifyOptions::At);
// without it verification fails at once, with the step "verification"
// ("no verification time").
//
// The trust anchor is the Intel SGX Root CA, pinned by the SHA-256 of its
// DER encoding, or a root given in PEM (for test PKIs): the root in the
// quote counts only as far as it is byte for byte the anchor.
//
// The library keeps no global state, reads no files and uses no network;
// verifyQuote may run on several threads at once. Cryptography and X.509
// are OpenSSL's libcrypto.
#ifndef TDX_EVIDENCE_VERIFY_H_
#define TDX_EVIDENCE_VERIFY_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/quote_decoder.h>

namespace tdx::verify {

template <std::size_t N>
using ByteArray = quote_decoder::ByteArray<N>;

// SHA-256 of the DER encoding of the Intel SGX Root CA certificate.
inline constexpr ByteArray<32> kIntelSGXRootCAFingerprint = {
    0x44, 0xa0, 0x19, 0x6b, 0x2b, 0x99, 0xf8, 0x89, 0xb8, 0xe1, 0x49, 0xe9, 0x5b, 0x80, 0x7a, 0x35,
    0x0e, 0x74, 0x24, 0x96, 0x43, 0x99, 0xe8, 0x85, 0xa7, 0xcb, 0xb8, 0xcc, 0xfa, 0xb6, 0x74, 0xd3};

// Intel's QE vendor ID, in the header of every quote its quoting enclave makes.
inline constexpr ByteArray<16> kIntelQEVendorID = {0x93, 0x9a, 0x72, 0x33, 0xf7, 0x9c, 0x4c, 0xa9,
                                                   0x94, 0x0a, 0x0d, 0xb3, 0x95, 0x7f, 0x06, 0x07};

// Intel's TD quoting enclave, as its QE report names it: the MRSIGNER
// (SHA-256 of Intel's enclave signing key's modulus) and ISVPRODID of
// Intel's TD_QE identity.
inline constexpr ByteArray<32> kIntelTDQEMRSigner = {0xdc, 0x9e, 0x2a, 0x7c, 0x6f, 0x94, 0x8f, 0x17, 0x47, 0x4e, 0x34,
                                                     0xa7, 0xfc, 0x43, 0xed, 0x03, 0x0f, 0x7c, 0x15, 0x63, 0xf1, 0xba,
                                                     0xbd, 0xdf, 0x63, 0x40, 0xc8, 0x2e, 0x0e, 0x54, 0xa8, 0xc5};
inline constexpr std::uint16_t kIntelTDQEISVProdID = 2;

// The names of the steps, as their findings carry them.
inline constexpr std::string_view kStepHeader = "header";
inline constexpr std::string_view kStepPCKChain = "pck-chain";
inline constexpr std::string_view kStepQEReport = "qe-report";
inline constexpr std::string_view kStepAttestationKey = "attestation-key";
inline constexpr std::string_view kStepQuoteSignature = "quote-signature";
inline constexpr std::string_view kStepTrailingBytes = "trailing-bytes";
inline constexpr std::string_view kStepTDDebug = "td-debug";
// A fault of the call rather than of the quote: no verification time, or
// no memory for the verification.
inline constexpr std::string_view kStepVerification = "verification";

enum class Verdict : std::uint8_t { Ok, Warn, Fail };

// One finding: the step's name, how it came out and what it saw (one line).
struct stepResult {
  std::string Check;
  Verdict Outcome = Verdict::Ok;
  std::string Saw;
};

// The CA that issued a PCK leaf, named in its issuer: Intel SGX PCK
// Platform CA or Intel SGX PCK Processor CA. Each has a CRL of its own
// (the PCS's pckcrl?ca=platform or ca=processor).
enum class pckCA : std::uint8_t { Platform, Processor };

// The PCK leaf's SGX extensions (OID 1.2.840.113741.1.13.1). Entries not
// listed here (a Platform CA leaf's platform instance ID and
// configuration, or any unknown one) are skipped.
struct pckFields {
  ByteArray<6> FMSPC{};
  ByteArray<2> PCEID{};
  ByteArray<16> CPUSVN{};
  std::uint16_t PCESVN = 0;
  ByteArray<16> Components{};  // the 16 SGX TCB component SVNs, component 1 first
  std::vector<std::uint8_t> PPID;
  std::optional<std::int64_t> SGXType;  // 0 Standard, 1 Scalable, 2 Scalable with integrity; when present
  pckCA IssuingCA = pckCA::Platform;    // the chain's intermediate
};

// "platform" or "processor", as the PCS's pckcrl request names the CA.
std::string_view pckCAName(pckCA ca);

// The platform's TCB status, from the collateral.
struct tcbResult {
  std::string Status;
  std::vector<std::string> AdvisoryIDs;
  std::string TcbDate;
};

// The collateral of a quote as Intel's PCS (or a PCCS) serves it: the nine
// fields, each text exactly as given.
struct collateral {
  std::string TcbInfo;
  std::string TcbInfoSignature;
  std::string TcbInfoIssuerChain;
  std::string QeIdentity;
  std::string QeIdentitySignature;
  std::string QeIdentityIssuerChain;
  std::string PckCrl;
  std::string PckCrlIssuerChain;
  std::string RootCaCrl;
};

// Reads the collateral document, one JSON object with the nine fields.
// Fails with a message that names the field at fault, the key that an
// object has twice ("an object has the key \"KEY\" twice"), or where the
// JSON breaks off ("not JSON at line L, column C: ..."); what a message
// shows of the input is quoted, so that it is printable text.
Result<collateral> parseCollateral(Bytes json);
// parseCollateral() that asks `stop` after every MiB it reads and fails
// with its error once it fails (a long read that a signal must end).
Result<collateral> parseCollateral(Bytes json, const std::function<Status()>& stop);

struct verifyOptions {
  // A root certificate in PEM that replaces the pinned Intel SGX Root CA.
  std::optional<std::string> RootCAPem;
  std::optional<collateral> Collateral;
  // The verification time, Unix seconds: required. The caller chooses it
  // (the current time, usually, or parseRFC3339 of a given time, text.h);
  // certificates and collateral are judged at it, a certificate being
  // valid from its notBefore to its notAfter, both included (RFC 5280).
  std::optional<std::int64_t> At;
  // TCB statuses accepted beyond those accepted by default.
  std::vector<std::string> AcceptedTcbStatuses;
};

struct verification {
  std::vector<stepResult> Steps;  // in the order made; the last is the first Fail, if any
  std::optional<pckFields> PCK;   // once the PCK leaf is read
  std::optional<tcbResult> TCB;   // with collateral only
  bool Genuine = false;           // steps 1 to 5 held: the quote's own proof
  bool Accepted = false;          // genuine and, with collateral, of an accepted TCB status
};

// SHA-256 of the part of `quote` that its attestation key signs: the
// header and body of version 4 (its first 632 bytes); of version 5 the
// header, the body descriptor and the body. Two genuine quotes with the
// same digest state the same. Fails with the decoder's message when the
// quote does not decode; says nothing of whether it is genuine.
Result<ByteArray<32>> hashSignedPart(Bytes quote);

// Verifies `quote`, bytes of any length. Never fails as a call: every fault
// of the quote, the chain or the options (a root CA that is not one PEM
// certificate, no verification time) is a Fail step. Only reads its inputs.
verification verifyQuote(Bytes quote, const verifyOptions& options);

// The PCK leaf's fields as the quote `raw` states them, nothing verified: what a
// fetch of its collateral needs (FMSPC, PCE-ID, the issuing CA) before
// verifyQuote judges the quote with it. Fails as steps 1 and 2 word a
// quote that does not decode, a chain that does not parse or is not leaf,
// intermediate and root, an intermediate that is neither PCK CA, and a
// leaf without its SGX extension.
Result<pckFields> readQuotePCK(Bytes raw);

}  // namespace tdx::verify

#endif  // TDX_EVIDENCE_VERIFY_H_
