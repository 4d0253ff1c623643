/*
 * Wraps OpenSSL for checking certificates, CRLs and signatures: it parses PEM certificate chains
 * and PEM or DER CRLs, checks a chain's root against a SHA-256 fingerprint anchor, and then runs
 * OpenSSL path validation at a time the caller gives in Unix seconds. It also checks a CRL's
 * issuer, signature and currency, and verifies raw P-256 ECDSA signatures. OpenSSL objects are
 * held in ownedBy or unique_ptr wrappers, so every return path frees them. Many calls clear
 * OpenSSL's error queue before or after their work, so a leftover error from one call is not
 * reported as the reason for another. ASN.1 times are turned into Unix seconds by taking their
 * difference from the epoch.
 */
#include "verify/x509.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <array>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include <tdx-evidence/text.h>
#include "support/owned_by.h"

namespace tdx::verify::x509 {
namespace {

using bio = ownedBy<BIO, BIO_free_all>;
using store = ownedBy<X509_STORE, X509_STORE_free>;
using storeContext = ownedBy<X509_STORE_CTX, X509_STORE_CTX_free>;
using digestContext = ownedBy<EVP_MD_CTX, EVP_MD_CTX_free>;
using keyContext = ownedBy<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using bignum = ownedBy<BIGNUM, BN_free>;
using ecdsaSignature = ownedBy<ECDSA_SIG, ECDSA_SIG_free>;

// Deleter for buffers that OpenSSL allocates, such as the DER signature made by i2d_ECDSA_SIG.
struct opensslFree {
  void operator()(unsigned char* p) const { OPENSSL_free(p); }
};

// sk_X509_free frees only the stack and not the certificates in it, so the certificates pushed
// into it stay owned by the caller's chain.
struct certificateStackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }
};
using certificateStack = std::unique_ptr<STACK_OF(X509), certificateStackFree>;

// The reason of OpenSSL's last error, which is then cleared with the rest
// of the queue.
std::string takeOpenSSLError() {
  // Peeks at the newest entry before the whole queue is cleared, so the message names the last
  // step that failed.
  const unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  // A zero code means the queue was empty: the failing call left no reason behind.
  if (code == 0) return "unknown OpenSSL error";
  const char* reason = ERR_reason_error_string(code);
  // When OpenSSL has no reason string for the code, the code itself is shown in hex.
  return reason != nullptr ? reason : "OpenSSL error " + hexNumber(code);
}

std::string nameText(const X509_NAME* name) {
  const bio out(BIO_new(BIO_s_mem()));
  // Leaving out ASN1_STRFLGS_ESC_MSB prints bytes with the high bit set as they are instead of
  // escaping them; on failure a placeholder is returned, so a name never makes a message fail.
  if (!out || X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    ERR_clear_error();
    return "(unprintable name)";
  }
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace

namespace {

constexpr std::string_view kCertificateBegin = "-----BEGIN CERTIFICATE-----";
// How many bytes of unexpected text are quoted in error messages.
constexpr std::size_t kShownText = 16;

// What of the memory BIO `in` is still to be read.
std::string_view unread(BIO* in) {
  char* data = nullptr;
  // A read-only memory BIO moves its data pointer as it is read, so this view is the unread
  // remainder; it is valid only until the BIO is read again or freed.
  const long size = BIO_get_mem_data(in, &data);
  return size > 0 ? std::string_view(data, static_cast<std::size_t>(size)) : std::string_view();
}

// Reads past the line ends at the front of `in`, and past the rest when it
// is only NUL bytes; then why what follows is no certificate block, if it
// is not one.
std::optional<std::string> skipLineEnds(BIO* in, std::size_t total) {
  std::string_view rest = unread(in);
  // The min covers npos: when the rest is nothing but line ends, all of it is skipped.
  std::size_t skip = std::min(rest.find_first_not_of("\r\n"), rest.size());
  // Trailing NUL bytes after the line ends are consumed as well, so input that ends in NULs is
  // accepted as the end.
  if (rest.find_first_not_of('\0', skip) == std::string_view::npos) skip = rest.size();
  // The skipped bytes are read out of the BIO in chunks of up to 256, so that the BIO's position,
  // and not just the view, moves past them.
  for (std::size_t left = skip; left > 0;) {
    std::array<char, 256> sink{};
    const int n = BIO_read(in, sink.data(), static_cast<int>(std::min(left, sink.size())));
    if (n <= 0) return "cannot read the PEM text";
    left -= static_cast<std::size_t>(n);
  }
  // Keeps the view taken before the reads in step with the BIO.
  rest.remove_prefix(skip);
  // The BEGIN line alone: PEM readers skip a line they do not take for one.
  const std::string_view afterBegin = rest.substr(std::min(kCertificateBegin.size(), rest.size()));
  // Accepts the end of input, or the BEGIN line followed directly by LF or CRLF; "-----BEGIN
  // CERTIFICATE----- x" is refused because a space follows.
  if (rest.empty() ||
      (rest.starts_with(kCertificateBegin) && (afterBegin.starts_with('\n') || afterBegin.starts_with("\r\n")))) {
    return std::nullopt;
  }
  // The offset is counted from the start of the text: with a total of 100 and 40 bytes left, the
  // message says byte 60.
  return "byte " + std::to_string(total - rest.size()) + " of the PEM text is not part of a certificate: it starts " +
         quote(rest.substr(0, kShownText));
}

using asn1Time = ownedBy<ASN1_TIME, ASN1_TIME_free>;

// `t` as Unix seconds; nullopt when OpenSSL cannot read it.
std::optional<std::int64_t> unixSeconds(const ASN1_TIME* t) {
  // The epoch is allocated as an ASN1_TIME so ASN1_TIME_diff can measure from it.
  const asn1Time epoch(ASN1_TIME_set(nullptr, 0));
  int days = 0;
  int seconds = 0;
  if (!epoch || t == nullptr || ASN1_TIME_diff(&days, &seconds, epoch.get(), t) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Widened before the multiply; 1 day and 3600 seconds give 90000, and times before the epoch
  // come out negative.
  return std::int64_t{days} * 86400 + seconds;
}

// `t` in the form of every time the findings show (formatRFC3339).
std::string timeText(const ASN1_TIME* t) {
  const std::optional<std::int64_t> seconds = unixSeconds(t);
  // A missing or unreadable time shows as "(no time)" rather than failing the message.
  return seconds ? formatRFC3339(*seconds) : "(no time)";
}

// OpenSSL takes a certificate whose notAfter is the verification time for
// expired; RFC 5280 (section 4.1.2.5) counts both ends of the validity
// period in it. Every other verdict stays OpenSSL's.
int inclusiveValidity(int ok, X509_STORE_CTX* ctx) {
  // Only a failure reported as expired is looked at; successes and every other error pass through
  // unchanged.
  if (ok != 0 || X509_STORE_CTX_get_error(ctx) != X509_V_ERR_CERT_HAS_EXPIRED) return ok;
  X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  const std::optional<std::int64_t> notAfter = cert != nullptr ? unixSeconds(X509_get0_notAfter(cert)) : std::nullopt;
  const std::int64_t at = X509_VERIFY_PARAM_get_time(X509_STORE_CTX_get0_param(ctx));
  // Only exact equality is converted: with notAfter 1000, a time of 1000 is accepted and a time of
  // 1001 stays expired.
  if (!notAfter || *notAfter != at) return ok;
  // Resetting the error and returning 1 lets X509_verify_cert continue as if this check had
  // passed.
  X509_STORE_CTX_set_error(ctx, X509_V_OK);
  return 1;
}

}  // namespace

// Reads certificates in order until no BEGIN line remains. With OtherText::kRefused, only line
// ends may come before each block and after the last one; otherwise the PEM reader's skipping of
// other text is kept. Failing to parse a block is an error, not the end.
Result<std::vector<certificate>> parsePemChain(std::string_view pem, OtherText other) {
  ERR_clear_error();
  if (pem.empty()) return Error("no PEM certificate found");
  // BIO_new_mem_buf takes an int length.
  if (pem.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Error("the PEM text is too long");
  const bio in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!in) return Error("cannot read the PEM text: " + takeOpenSSLError());
  std::vector<certificate> out;
  for (;;) {
    if (other == OtherText::kRefused) {
      if (std::optional<std::string> fault = skipLineEnds(in.get(), pem.size())) return Error(*fault);
      // After the skip, nothing unread means the input has ended cleanly, so the reader is not
      // called again.
      if (unread(in.get()).empty()) break;
    }
    certificate cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
    if (!cert) {
      const unsigned long code = ERR_peek_last_error();
      // PEM_R_NO_START_LINE means no further BEGIN line was found; this is how the loop ends, and
      // the error is cleared because it is expected.
      if (ERR_GET_LIB(code) == ERR_LIB_PEM && ERR_GET_REASON(code) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        break;
      }
      // The number is 1-based: a failure after two parsed certificates names certificate 3.
      return Error("certificate " + std::to_string(out.size() + 1) +
                   " of the PEM text does not parse: " + takeOpenSSLError());
    }
    out.push_back(std::move(cert));
  }
  // Text that holds only line ends or other text, and no certificate, ends up here.
  if (out.empty()) return Error("no PEM certificate found");
  return out;
}

// Uses the common name, and the full one-line subject when the CN is absent or unreadable.
std::string certificateLabel(X509* cert) {
  const std::string cn = commonName(cert);
  return quote(cn.empty() ? subjectName(cert) : cn);
}

Result<ByteArray<32>> derFingerprint(X509* cert) {
  ByteArray<32> out{};
  unsigned int size = 0;
  // Hashes the DER encoding; a digest length other than 32 also counts as a failure.
  if (X509_digest(cert, EVP_sha256(), out.data(), &size) != 1 || size != out.size()) {
    return Error("cannot take the certificate's SHA-256: " + takeOpenSSLError());
  }
  return out;
}

std::string subjectName(X509* cert) { return nameText(X509_get_subject_name(cert)); }

std::string issuerName(X509* cert) { return nameText(X509_get_issuer_name(cert)); }

// Takes only the first CN entry (a search from -1 starts at the beginning); a failed UTF-8
// conversion gives the same empty result as no CN.
std::string commonName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  const int index = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (index < 0) return "";
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  const int size = ASN1_STRING_to_UTF8(&utf8, data);
  if (size < 0) {
    ERR_clear_error();
    return "";
  }
  std::string out(reinterpret_cast<const char*>(utf8), static_cast<std::size_t>(size));
  // Frees the buffer that ASN1_STRING_to_UTF8 allocated, once it has been copied.
  OPENSSL_free(utf8);
  return out;
}

// Only the fingerprint is compared; the description plays no part.
bool isIntelRoot(const trustAnchor& anchor) { return anchor.Fingerprint == kIntelSGXRootCAFingerprint; }

// With no PEM, the pinned fingerprint is the anchor; otherwise the text must parse to exactly one
// certificate, and that certificate's fingerprint becomes the anchor.
Result<trustAnchor> trustAnchorFor(const std::optional<std::string>& rootPem) {
  if (!rootPem) return trustAnchor{kIntelSGXRootCAFingerprint, "the pinned Intel SGX Root CA"};
  Result<std::vector<certificate>> certs = parsePemChain(*rootPem);
  if (!certs.ok()) return Error::wrap("root CA", std::move(certs).error());
  if (certs->size() != 1) {
    return Error("root CA: " + std::to_string(certs->size()) + " certificates, expected exactly one");
  }
  X509* root = certs->front().get();
  Result<ByteArray<32>> fingerprint = derFingerprint(root);
  if (!fingerprint.ok()) return Error::wrap("root CA", std::move(fingerprint).error());
  return trustAnchor{*fingerprint, "the given root CA (" + certificateLabel(root) + ")"};
}

// Expects the chain leaf first and root last. The root must match the anchor's fingerprint before
// OpenSSL runs. The root is then the only trusted certificate, the ones between it and the leaf go
// in as untrusted, and OpenSSL's built path must equal the chain position by position.
Status verifyChain(std::span<const certificate> chain, const trustAnchor& anchor, std::int64_t at) {
  if (chain.size() < 2)
    return Error("a chain of " + std::to_string(chain.size()) + " certificates cannot reach a root");
  X509* root = chain.back().get();
  const Result<ByteArray<32>> fingerprint = derFingerprint(root);
  if (!fingerprint.ok()) return fingerprint.error();
  if (*fingerprint != anchor.Fingerprint) {
    return Error("the chain's root (" + certificateLabel(root) + ", SHA-256 " + toLowerHex(*fingerprint) + ") is not " +
                 anchor.Description + " (" + toLowerHex(anchor.Fingerprint) + ")");
  }
  ERR_clear_error();
  const store trusted(X509_STORE_new());
  const storeContext ctx(X509_STORE_CTX_new());
  const certificateStack untrusted(sk_X509_new_null());
  if (!trusted || !ctx || !untrusted || X509_STORE_add_cert(trusted.get(), root) != 1) {
    return Error("cannot set up the chain's verification: " + takeOpenSSLError());
  }
  // Indices 1 to size-2 are the intermediates; a chain of two pushes none.
  for (std::size_t i = 1; i + 1 < chain.size(); ++i) {
    if (sk_X509_push(untrusted.get(), chain[i].get()) <= 0) {
      return Error("cannot set up the chain's verification: " + takeOpenSSLError());
    }
  }
  X509* leaf = chain.front().get();
  if (X509_STORE_CTX_init(ctx.get(), trusted.get(), leaf, untrusted.get()) != 1) {
    return Error("cannot set up the chain's verification: " + takeOpenSSLError());
  }
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Validity is judged at `at` rather than the current clock.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(at));
  // Bounds the path depth by the number of certificates given.
  X509_VERIFY_PARAM_set_depth(param, static_cast<int>(chain.size()));
  X509_STORE_CTX_set_verify_cb(ctx.get(), inclusiveValidity);
  if (X509_verify_cert(ctx.get()) != 1) {
    const int error = X509_STORE_CTX_get_error(ctx.get());
    X509* current = X509_STORE_CTX_get_current_cert(ctx.get());
    ERR_clear_error();
    // Names the certificate OpenSSL was checking when it failed, if it reports one.
    const std::string who = current != nullptr ? "certificate " + certificateLabel(current) : "the chain";
    return Error(who + ": " + X509_verify_cert_error_string(error));
  }
  // OpenSSL builds the path from what it was given; it must be the chain
  // as stored, so that a swapped order, which would still find a path from
  // the intermediate, is refused.
  STACK_OF(X509)* built = X509_STORE_CTX_get0_chain(ctx.get());
  // The sizes must match and every position must hold an equal certificate by X509_cmp.
  bool same = built != nullptr && static_cast<std::size_t>(sk_X509_num(built)) == chain.size();
  for (std::size_t i = 0; same && i < chain.size(); ++i) {
    same = X509_cmp(sk_X509_value(built, static_cast<int>(i)), chain[i].get()) == 0;
  }
  ERR_clear_error();
  if (!same) {
    std::string order;
    // Lists the labels comma-separated in the order the chain holds them.
    for (const certificate& cert : chain) order += (order.empty() ? "" : ", ") + certificateLabel(cert.get());
    return Error("the chain is not leaf, intermediate, root in that order: it holds " + order);
  }
  return okStatus();
}

certificateUse certificateUseOf(X509* cert) {
  const std::uint32_t flags = X509_get_extension_flags(cert);
  ERR_clear_error();
  // An invalid extension gives the default certificateUse.
  if ((flags & EXFLAG_INVALID) != 0) return {};
  certificateUse use;
  use.BasicConstraints = (flags & EXFLAG_BCONS) != 0;
  // CA counts only when basic constraints are present, and DigitalSignature only when key usage is
  // present, so a missing extension reads as false.
  use.CA = use.BasicConstraints && (flags & EXFLAG_CA) != 0;
  use.KeyUsage = (flags & EXFLAG_KUSAGE) != 0;
  use.DigitalSignature = use.KeyUsage && (X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE) != 0;
  return use;
}

// The key is owned by the certificate (get0) and lives only as long as it does.
EVP_PKEY* certificateKey(X509* cert) { return X509_get0_pubkey(cert); }

// `xy` is x followed by y; the point and the group name go to EVP_PKEY_fromdata, and the result is
// returned wrapped in publicKey.
Result<publicKey> p256KeyFromRaw(Bytes xy) {
  if (xy.size() != kP256RawKeySize) {
    return Error("a raw P-256 key has " + std::to_string(kP256RawKeySize) + " bytes, not " + std::to_string(xy.size()));
  }
  ERR_clear_error();
  // The uncompressed point of SEC 1: 04, x, y.
  std::array<unsigned char, 1 + kP256RawKeySize> point{};
  point[0] = POINT_CONVERSION_UNCOMPRESSED;
  std::copy(xy.begin(), xy.end(), point.begin() + 1);
  // A non-const array, because OSSL_PARAM_construct_utf8_string takes a char pointer.
  char group[] = "prime256v1";
  const std::array<OSSL_PARAM, 3> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  const keyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, const_cast<OSSL_PARAM*>(params.data())) != 1) {
    return Error("not a P-256 public key: " + takeOpenSSLError());
  }
  return publicKey(key);
}

// `rs` is r followed by s, each half big-endian. They are re-encoded as a DER ECDSA-Sig, which is
// the form EVP_DigestVerify expects, and the message is hashed with SHA-256 inside the verify.
Status verifyP256Signature(EVP_PKEY* key, Bytes message, Bytes rs) {
  if (rs.size() != kP256SignatureSize) {
    return Error("an ECDSA P-256 signature has " + std::to_string(kP256SignatureSize) + " bytes, not " +
                 std::to_string(rs.size()));
  }
  ERR_clear_error();
  const std::size_t half = kP256SignatureSize / 2;
  bignum r(BN_bin2bn(rs.data(), static_cast<int>(half), nullptr));
  bignum s(BN_bin2bn(rs.data() + half, static_cast<int>(half), nullptr));
  const ecdsaSignature sig(ECDSA_SIG_new());
  if (!r || !s || !sig || ECDSA_SIG_set0(sig.get(), r.get(), s.get()) != 1) {
    return Error("cannot form the signature: " + takeOpenSSLError());
  }
  // The signature owns r and s now.
  static_cast<void>(r.release());
  static_cast<void>(s.release());
  unsigned char* der = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig.get(), &der);
  if (derSize <= 0) return Error("cannot form the signature: " + takeOpenSSLError());
  // Frees the DER buffer on every return from here on.
  const std::unique_ptr<unsigned char, opensslFree> derOwner(der);
  const digestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1) {
    return Error("cannot verify with the key: " + takeOpenSSLError());
  }
  const int verified =
      EVP_DigestVerify(ctx.get(), der, static_cast<std::size_t>(derSize), message.data(), message.size());
  ERR_clear_error();
  // Any result other than 1, whether a mismatch or an error, is reported the same way.
  if (verified != 1) return Error("the signature does not verify");
  return okStatus();
}

// Hashes the parts in order as one message: parts {a, b} give SHA-256(a‖b), and no parts give the
// hash of empty input.
Result<ByteArray<32>> sha256(std::span<const Bytes> parts) {
  ByteArray<32> out{};
  const digestContext ctx(EVP_MD_CTX_new());
  bool done = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1;
  for (const Bytes part : parts) done = done && EVP_DigestUpdate(ctx.get(), part.data(), part.size()) == 1;
  unsigned int size = 0;
  done = done && EVP_DigestFinal_ex(ctx.get(), out.data(), &size) == 1 && size == out.size();
  if (!done) return Error("cannot take a SHA-256: " + takeOpenSSLError());
  return out;
}

// Input that starts with "-----BEGIN" is read as PEM and must be a CRL block, followed by nothing
// but line ends; anything else is read as DER and must be used up exactly.
Result<revocationList> parseCrl(Bytes pemOrDer) {
  ERR_clear_error();
  constexpr std::string_view kPemStart = "-----BEGIN";
  constexpr std::string_view kCrlBegin = "-----BEGIN X509 CRL-----";
  const std::string_view text(reinterpret_cast<const char*>(pemOrDer.data()), pemOrDer.size());
  // The BIO below takes an int length.
  if (pemOrDer.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return Error("CRL too large");
  if (text.starts_with(kPemStart)) {
    // The CRL's block first and alone, as the DER is: a PEM reader would
    // skip other blocks before it and ignore what follows it.
    if (!text.starts_with(kCrlBegin)) return Error("not a PEM CRL: it starts " + quote(text.substr(0, kShownText)));
    const bio in(BIO_new_mem_buf(pemOrDer.data(), static_cast<int>(pemOrDer.size())));
    revocationList crl(in ? PEM_read_bio_X509_CRL(in.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!crl) return Error("not a PEM CRL: " + takeOpenSSLError());
    const std::string_view rest = unread(in.get());
    // Trailing CR and LF are allowed; the count in the error covers every byte left, line ends
    // included.
    if (rest.find_first_not_of("\r\n") != std::string_view::npos) {
      return Error(std::to_string(rest.size()) + " bytes after the PEM CRL");
    }
    return crl;
  }
  const unsigned char* p = pemOrDer.data();
  revocationList crl(d2i_X509_CRL(nullptr, &p, static_cast<long>(pemOrDer.size())));
  if (!crl) return Error("not a DER CRL: " + takeOpenSSLError());
  // d2i_X509_CRL moves `p` past the decoded structure, so the difference is the number of bytes
  // used.
  const auto used = static_cast<std::size_t>(p - pemOrDer.data());
  if (used != pemOrDer.size()) {
    return Error(std::to_string(pemOrDer.size() - used) + " bytes after the DER CRL");
  }
  return crl;
}

std::string crlIssuerName(X509_CRL* crl) { return nameText(X509_CRL_get_issuer(crl)); }

// Checks, in order, that the issuer name matches the certificate's subject, that the signature
// verifies with its key, and that `at` lies within thisUpdate and nextUpdate, both ends included.
// A CRL without nextUpdate has no time to read and so is not current.
Status verifyCrl(X509_CRL* crl, X509* issuer, std::int64_t at) {
  if (X509_NAME_cmp(X509_CRL_get_issuer(crl), X509_get_subject_name(issuer)) != 0) {
    return Error("issued by " + quote(crlIssuerName(crl)) + ", not by " + quote(subjectName(issuer)));
  }
  const int verified = X509_CRL_verify(crl, X509_get0_pubkey(issuer));
  ERR_clear_error();
  if (verified != 1) return Error("the signature by " + certificateLabel(issuer) + " does not verify");
  const ASN1_TIME* thisUpdate = X509_CRL_get0_lastUpdate(crl);
  const ASN1_TIME* nextUpdate = X509_CRL_get0_nextUpdate(crl);
  const std::optional<std::int64_t> from = unixSeconds(thisUpdate);
  const std::optional<std::int64_t> until = unixSeconds(nextUpdate);
  if (!from || !until || at < *from || at > *until) {
    return Error("not current at " + formatRFC3339(at) + ": this update " + timeText(thisUpdate) + ", next update " +
                 timeText(nextUpdate));
  }
  return okStatus();
}

bool listsCertificate(X509_CRL* crl, X509* cert) {
  X509_REVOKED* entry = nullptr;
  // Only a result of 1 counts as listed; any other result counts as not listed.
  const bool listed = X509_CRL_get0_by_cert(crl, &entry, cert) == 1;
  ERR_clear_error();
  return listed;
}

}  // namespace tdx::verify::x509
