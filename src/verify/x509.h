// The OpenSSL side of verification: owners of libcrypto's objects, PEM
// certificate chains, the trust anchor, chains verified at a given time and
// ECDSA P-256 signatures in the r || s form of the quote format.
//
// Every function reports a fault as an Error whose message says what was
// found; none reads files, keeps state or leaves anything on OpenSSL's
// error queue.
#ifndef TDX_EVIDENCE_VERIFY_X509_H_
#define TDX_EVIDENCE_VERIFY_X509_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/verify.h>

namespace tdx::verify::x509 {

struct certificateFree {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct keyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using certificate = std::unique_ptr<X509, certificateFree>;
using publicKey = std::unique_ptr<EVP_PKEY, keyFree>;

inline constexpr std::size_t kP256SignatureSize = 64;  // r || s, big-endian
inline constexpr std::size_t kP256RawKeySize = 64;     // x || y, big-endian

// What parsePemChain makes of what is not a certificate block.
enum class OtherText : std::uint8_t {
  kSkipped,  // skipped, as PEM readers skip text and blocks of other types
  kRefused,  // only line ends (CR, LF) between and around the blocks, and
             // NUL bytes after the last, as a C string ends
};

// The certificates of `pem`, in their order: every "-----BEGIN
// CERTIFICATE-----" block, other text being skipped or refused as `other`
// says. Fails when a block does not parse, when there is no certificate at
// all, or, where refused, with "byte N of the PEM text is not part of a
// certificate: it starts \"TEXT\"" (N counting from 0, TEXT quoted, at
// most 16 bytes).
Result<std::vector<certificate>> parsePemChain(std::string_view pem, OtherText other = OtherText::kSkipped);

// SHA-256 of the certificate's DER encoding (fails only when libcrypto
// cannot allocate).
Result<ByteArray<32>> derFingerprint(X509* cert);

// The subject's or issuer's name in OpenSSL's one-line form, such as
// "CN = Intel SGX Root CA, O = Intel Corporation, ...", and the subject's
// common name alone (empty when it has none): texts of the certificate,
// for comparing, that a message shows quoted (quote()). The messages of
// this header name a certificate by its quoted common name.
std::string subjectName(X509* cert);
std::string issuerName(X509* cert);
std::string commonName(X509* cert);

// A certificate named for a message: its subject's common name, or its
// whole subject when it has none, quoted as every text of a certificate.
std::string certificateLabel(X509* cert);

// What a chain ends in: a root certificate known by the SHA-256 of its DER.
struct trustAnchor {
  ByteArray<32> Fingerprint{};
  std::string Description;  // "the pinned Intel SGX Root CA" or "the given root CA ..."
};

// Whether `anchor` is the Intel SGX Root CA, pinned or given as the root.
bool isIntelRoot(const trustAnchor& anchor);

// The pinned Intel SGX Root CA, or the one certificate of `rootPem` when
// given (more than one, or none, fails).
Result<trustAnchor> trustAnchorFor(const std::optional<std::string>& rootPem);

// Verifies that `chain` is exactly leaf, intermediates..., root in that
// order: each signed by the next and valid at `at` (Unix seconds), the
// root being `anchor` (by fingerprint; a root of the same name but other
// bytes fails). The chain's own copy of the root is what is trusted, once
// it matches. Fails naming the certificate at fault by its subject.
Status verifyChain(std::span<const certificate> chain, const trustAnchor& anchor, std::int64_t at);

// What the certificate's extensions let it do: whether it has basic
// constraints and they make it a CA, and whether it has a key usage and it
// holds digitalSignature. A certificate whose extensions do not decode has
// none of these.
struct certificateUse {
  bool BasicConstraints = false;
  bool CA = false;
  bool KeyUsage = false;
  bool DigitalSignature = false;
};
certificateUse certificateUseOf(X509* cert);

// The certificate's public key (owned by the certificate).
EVP_PKEY* certificateKey(X509* cert);

// A P-256 public key from its raw x || y form; fails when the point is not
// on the curve.
Result<publicKey> p256KeyFromRaw(Bytes xy);

// Verifies the ECDSA P-256 / SHA-256 signature `rs` (r || s, 64 bytes,
// big-endian) of `message` by `key`. Fails with "the signature does not
// verify" when it does not, or with what is wrong with the signature's or
// key's form.
Status verifyP256Signature(EVP_PKEY* key, Bytes message, Bytes rs);

// SHA-256 of the concatenation of `parts` (fails only when libcrypto
// cannot allocate).
Result<ByteArray<32>> sha256(std::span<const Bytes> parts);

struct revocationListFree {
  void operator()(X509_CRL* crl) const { X509_CRL_free(crl); }
};
using revocationList = std::unique_ptr<X509_CRL, revocationListFree>;

// A certificate revocation list in PEM ("-----BEGIN X509 CRL-----") or
// DER; fails when it does not parse, when a PEM text does not start with
// the CRL's block, or when bytes follow the CRL ("N bytes after the DER
// CRL"; "N bytes after the PEM CRL", line ends after it being allowed).
Result<revocationList> parseCrl(Bytes pemOrDer);

// The CRL's issuer name in the form of subjectName.
std::string crlIssuerName(X509_CRL* crl);

// Verifies that `crl` is issued by `issuer` (the CRL's issuer name is the
// certificate's subject, its signature by the certificate's key) and is
// current at `at` (Unix seconds): thisUpdate <= at <= nextUpdate, a CRL
// without nextUpdate never being current. Fails saying which of these does
// not hold.
Status verifyCrl(X509_CRL* crl, X509* issuer, std::int64_t at);

// Whether `crl` lists `cert` (its serial number, under the CRL's issuer).
bool listsCertificate(X509_CRL* crl, X509* cert);

}  // namespace tdx::verify::x509

#endif  // TDX_EVIDENCE_VERIFY_X509_H_
