/*
 * Signs quote builders with OpenSSL the way a TD quoting enclave does. withChain reads the PCK
 * leaf's P-256 private key and generates a fresh attestation key, keeping its raw x || y. make
 * also checks the leaf key against the leaf certificate. sign fills the header SVNs and the QE
 * report from the platform TCB, then hands over to seal. seal adds the vendor ID, chain,
 * authentication data and key, and binds the key into the QE report data. It then signs that
 * report with the leaf key, and last signs header and body with the attestation key.
 */
#include "kernel_model/quote_signer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <utility>

#include <tdx-evidence/verify.h>
#include "support/owned_by.h"
#include "tool_support/byte_writer.h"

namespace tdx::emulator {
namespace {

using keyOwner = ownedBy<EVP_PKEY, EVP_PKEY_free>;
using bioOwner = ownedBy<BIO, BIO_free_all>;
using digestContext = ownedBy<EVP_MD_CTX, EVP_MD_CTX_free>;

constexpr std::uint16_t kEcdsaP256Key = 2;
constexpr std::uint32_t kTeeTypeTdx = 0x81;
constexpr std::uint16_t kCertificationDataQeReport = 6;
constexpr std::uint16_t kCertificationDataPckChain = 5;
// Width of one P-256 coordinate or scalar; r and s are each padded to it.
constexpr std::size_t kP256Size = 32;
constexpr std::size_t kSignatureSize = 2 * kP256Size;  // r || s
constexpr std::size_t kBindingSize = 32;               // SHA-256, the first half of the report data

// The QE authentication data as Intel's TD quoting enclave writes it (real
// quotes carry it so): 32 bytes counting up from 0.
constexpr std::array<std::uint8_t, 32> kQeAuthData = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15,
                                                      16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// BIO_new_mem_buf reads the caller's bytes in place, so `text` must outlive the returned BIO.
bioOwner memoryBio(std::string_view text) {
  return bioOwner(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// True only for an EC key whose group name reads prime256v1, OpenSSL's name for P-256.
bool isP256(EVP_PKEY* key) {
  std::array<char, 32> group{};
  return EVP_PKEY_is_a(key, "EC") == 1 && EVP_PKEY_get_group_name(key, group.data(), group.size(), nullptr) == 1 &&
         std::string_view(group.data()) == "prime256v1";
}

// An unmade BIO, text that is no PEM private key, and a key of another type or curve each give an
// Error. The first two share one message, and a wrong curve gets the other.
Result<keyOwner> readP256Key(std::string_view pem) {
  const bioOwner bio = memoryBio(pem);
  keyOwner key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key) return Error("the PCK leaf's private key is no PEM private key");
  if (!isP256(key.get())) return Error("the PCK leaf's private key is not an ECDSA P-256 key");
  return key;
}

// The ECDSA P-256 / SHA-256 signature of `message` by `key`, as r || s.
Result<std::array<std::uint8_t, kSignatureSize>> signP256(EVP_PKEY* key, Bytes message) {
  // OpenSSL yields a DER ECDSA-Sig-Value, which is parsed back so that r and s can be laid out as
  // fixed 32-byte halves. The 80-byte buffer leaves room for the longest DER form of a P-256
  // signature.
  const digestContext ctx(EVP_MD_CTX_new());
  std::array<unsigned char, 80> der{};
  std::size_t size = der.size();
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), der.data(), &size, message.data(), message.size()) != 1) {
    return Error("ECDSA signing failed");
  }
  const unsigned char* p = der.data();
  const ownedBy<ECDSA_SIG, ECDSA_SIG_free> sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(size)));
  std::array<std::uint8_t, kSignatureSize> out{};
  // BN_bn2binpad left-pads with zeros, so an r of 31 bytes becomes 0x00 followed by its 31 bytes.
  // A value that does not fit returns -1 and fails the check.
  if (!sig || BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), out.data(), kP256Size) != kP256Size ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), out.data() + kP256Size, kP256Size) != kP256Size) {
    return Error("an ECDSA signature of no P-256 form");
  }
  return out;
}

// Hashes `a` then `b` as one stream; seal uses it for SHA-256(attestation key || QE authentication
// data).
Result<std::array<std::uint8_t, kBindingSize>> sha256(Bytes a, Bytes b) {
  const digestContext ctx(EVP_MD_CTX_new());
  std::array<std::uint8_t, kBindingSize> out{};
  unsigned int size = 0;
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), a.data(), a.size()) != 1 || EVP_DigestUpdate(ctx.get(), b.data(), b.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), out.data(), &size) != 1) {
    return Error("SHA-256 failed");
  }
  return out;
}

// The QE report of the test quoting enclave on the platform of `tcb`, its
// report data zero: CPUSVN, MISCSELECT, ATTRIBUTES, MRENCLAVE, MRSIGNER,
// ISVPRODID and ISVSVN; zero where an SGX report body is reserved, and
// for CONFIGID, CONFIGSVN, ISVEXTPRODID and ISVFAMILYID, which the
// enclave does not use.
std::vector<std::uint8_t> qeReport(const PlatformTcb& tcb) {
  // sign copies this over the start of qeReportAndSignature, and seal later overwrites the 64 zero
  // report-data bytes at offset 320 (384 - 64).
  std::vector<std::uint8_t> report;
  ByteWriter w(report);
  w.bytes(tcb.sgxTcbSvns);  // CPUSVN
  w.u32(kTestQeMiscSelect);
  w.zeros(28);  // reserved, ISVEXTPRODID
  w.bytes(kTestQeAttributes);
  w.bytes(kTestQeMrEnclave);
  w.zeros(32);  // reserved
  w.bytes(kTestQeMrSigner);
  w.zeros(96);  // reserved, CONFIGID
  w.u16(kTestQeIsvProdId);
  w.u16(kTestQeIsvSvn);
  w.zeros(60);  // CONFIGSVN, reserved, ISVFAMILYID
  w.zeros(64);  // REPORTDATA
  return report;
}

}  // namespace

// pckLeaf signs QE reports and attestation signs quotes. attestationPublic is the attestation
// key's x || y without the 0x04 prefix.
struct QuoteSigner::Keys {
  keyOwner pckLeaf;
  keyOwner attestation;
  std::array<std::uint8_t, 64> attestationPublic{};
};

QuoteSigner::QuoteSigner(std::unique_ptr<Keys> keys, std::string chain, const PlatformTcb& tcb)
    : keys_(std::move(keys)), chain_(std::move(chain)), tcb_(tcb) {}
// A moved-from signer's keys_ is null, so only the moved-to object may sign or report its key.
QuoteSigner::QuoteSigner(QuoteSigner&&) noexcept = default;
QuoteSigner& QuoteSigner::operator=(QuoteSigner&&) noexcept = default;
QuoteSigner::~QuoteSigner() = default;

Result<QuoteSigner> QuoteSigner::withChain(std::string pckChainPem, std::string_view pckLeafKeyPem,
                                           const PlatformTcb& tcb) {
  auto keys = std::make_unique<Keys>();
  Result<keyOwner> leaf = readP256Key(pckLeafKeyPem);
  if (!leaf.ok()) return std::move(leaf).error();
  keys->pckLeaf = std::move(leaf).value();
  // Each call generates a new P-256 pair, so every signer made has an attestation key of its own.
  keys->attestation.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  std::array<unsigned char, 65> point{};  // 04 || x || y
  std::size_t pointSize = 0;
  // An uncompressed P-256 point is exactly 65 bytes starting 0x04; any other size or prefix is
  // refused.
  if (!keys->attestation ||
      EVP_PKEY_get_octet_string_param(keys->attestation.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size(),
                                      &pointSize) != 1 ||
      pointSize != point.size() || point[0] != POINT_CONVERSION_UNCOMPRESSED) {
    return Error("cannot make an ECDSA P-256 attestation key");
  }
  // Drops the prefix byte, leaving the 64 bytes of x || y that the quote carries.
  std::copy(point.begin() + 1, point.end(), keys->attestationPublic.begin());
  return QuoteSigner(std::move(keys), std::move(pckChainPem), tcb);
}

// The key is read before the certificate, so a bad key reports its own error even when the
// certificate is also bad.
Result<QuoteSigner> QuoteSigner::make(const EmulatedPki& pki, const PlatformTcb& tcb) {
  Result<QuoteSigner> signer = withChain(pki.pckChainPem(), pki.pckLeaf.privateKeyPem, tcb);
  if (!signer.ok()) return signer;
  const bioOwner bio = memoryBio(pki.pckLeaf.certificatePem);
  const ownedBy<X509, X509_free> leaf(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!leaf) return Error("the PCK leaf's certificate is no PEM certificate");
  // Compares the certificate's public key with the private key read by withChain.
  if (X509_check_private_key(leaf.get(), signer->keys_->pckLeaf.get()) != 1) {
    return Error("the PCK leaf's private key is not the key of its certificate");
  }
  return signer;
}

const std::array<std::uint8_t, 64>& QuoteSigner::attestationKey() const { return keys_->attestationPublic; }

std::span<const std::uint8_t> QuoteSigner::qeAuthData() { return kQeAuthData; }

// Writes the PCE SVN, then the QE SVN, into the first 4 bytes of headerRest; seal puts the vendor
// ID right after them, at offset 4.
Result<std::vector<std::uint8_t>> QuoteSigner::sign(QuoteBuilder quote) const {
  quote.attestationKeyType = kEcdsaP256Key;
  quote.teeType = kTeeTypeTdx;
  std::vector<std::uint8_t> svns;
  ByteWriter w(svns);
  w.u16(tcb_.pceSvn);
  w.u16(kTestQeIsvSvn);
  std::copy(svns.begin(), svns.end(), quote.headerRest.begin());
  // Its report data is zero here; seal replaces it with the key binding before signing.
  const std::vector<std::uint8_t> report = qeReport(tcb_);
  std::copy(report.begin(), report.end(), quote.qeReportAndSignature.begin());
  quote.certDataType = kCertificationDataQeReport;
  quote.pckCertDataType = kCertificationDataPckChain;
  return seal(std::move(quote));
}

Result<std::vector<std::uint8_t>> QuoteSigner::seal(QuoteBuilder quote, const ReportChange& change) const {
  std::copy(verify::kIntelQEVendorID.begin(), verify::kIntelQEVendorID.end(), quote.headerRest.begin() + 4);
  quote.pckCertChain.assign(chain_.begin(), chain_.end());
  quote.qeAuthData.assign(kQeAuthData.begin(), kQeAuthData.end());
  const std::array<std::uint8_t, 64>& key = keys_->attestationPublic;
  // The key goes after the 64-byte quote-signature slot, which is filled last.
  std::copy(key.begin(), key.end(), quote.signatureAndKey.begin() + kSignatureSize);

  // The QE report's report data binds the attestation key; the PCK leaf's
  // key signs the report.
  const auto report = std::span(quote.qeReportAndSignature).first<kQeReportSize>();
  const Result<std::array<std::uint8_t, kBindingSize>> binding = sha256(key, kQeAuthData);
  if (!binding.ok()) return binding.error();
  // The last 64 bytes, from offset 320: the 32-byte binding, then 32 zeros.
  const auto reportData = report.subspan<kQeReportDataOffset>();
  std::copy(binding->begin(), binding->end(), reportData.begin());
  std::fill(reportData.begin() + kBindingSize, reportData.end(), 0);
  // Runs after the binding is written and before signing, so whatever it alters is still covered
  // by a valid PCK signature.
  if (change) change(report);
  const Result<std::array<std::uint8_t, kSignatureSize>> reportSignature = signP256(keys_->pckLeaf.get(), report);
  if (!reportSignature.ok()) return Error::wrap("the QE report's signature", reportSignature.error());
  std::copy(reportSignature->begin(), reportSignature->end(), quote.qeReportAndSignature.begin() + kQeReportSize);

  // The attestation key signs all before the signature data's size: the
  // header and body, and in version 5 the body descriptor between them.
  const std::size_t bodyOffset = quote.bodyType ? kQuoteV5BodyOffset : kQuoteBodyOffset;
  // A nonzero bodyType marks version 5. For the test's builders this gives 632 signed bytes in
  // version 4 and 54 + 648 in version 5.
  const std::size_t signedSize = bodyOffset + quote.body.size() + quote.bodyExtra.size();
  // This first build only provides the bytes to sign. The signature covers the leading signedSize
  // bytes, which excludes the signature slot, so whatever the slot holds now does not matter.
  const std::vector<std::uint8_t> unsignedQuote = quote.build();
  const Result<std::array<std::uint8_t, kSignatureSize>> quoteSignature =
      signP256(keys_->attestation.get(), Bytes(unsignedQuote).first(signedSize));
  if (!quoteSignature.ok()) return Error::wrap("the quote's signature", quoteSignature.error());
  std::copy(quoteSignature->begin(), quoteSignature->end(), quote.signatureAndKey.begin());
  // Rebuilt with the signature in place; the signed prefix is unchanged, so the signature stays
  // valid.
  return quote.build();
}

}  // namespace tdx::emulator
