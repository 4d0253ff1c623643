// The verification of the real quote with its real collateral, beside the
// floor: the OpenSSL work that any such verification must do, timed in the
// same run. The floor parses the 9 certificates (the PCK chain's three, the
// two of each collateral issuer chain) and the 2 CRLs, and makes the 11
// ECDSA P-256 verifications: the PCK leaf and intermediate, the QE report,
// the quote; the TCB signing certificate of each document and the PCK CRL
// issuer, each document, each CRL. Nothing else: no JSON, no names, no
// times, no checks of their results beyond success.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/verify.h>
#include "testing/temp_dir.h"
#include "verify/collateral.h"

namespace {

namespace tv = tdx::verify;
namespace qd = tdx::quote_decoder;

constexpr std::int64_t kAt = 1751624191;  // 2025-07-04T10:16:31Z, inside the collateral's window

std::vector<std::uint8_t> quote() {
  return tdx::testing::readBytes(tdx::testing::sharedTestData() + "/quotes/tdx_quote_a.bin");
}

tv::collateral realCollateral() {
  const std::vector<std::uint8_t> json =
      tdx::testing::readBytes(tdx::testing::sharedTestData() + "/collateral/tdx_quote_a.collateral.json");
  return *tv::parseCollateral(json);
}

void BM_VerifyWithCollateral(benchmark::State& state) {
  const std::vector<std::uint8_t> q = quote();
  tv::verifyOptions options;
  options.Collateral = realCollateral();
  options.At = kAt;
  for (auto _ : state) {
    const tv::verification v = tv::verifyQuote(q, options);
    if (!v.Accepted) state.SkipWithError("the real quote with its collateral is not accepted");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyWithCollateral)->Unit(benchmark::kMicrosecond);

// The collateral file read and verified as a caller would: its JSON too.
void BM_VerifyWithCollateralFile(benchmark::State& state) {
  const std::vector<std::uint8_t> q = quote();
  const std::vector<std::uint8_t> json =
      tdx::testing::readBytes(tdx::testing::sharedTestData() + "/collateral/tdx_quote_a.collateral.json");
  for (auto _ : state) {
    tv::verifyOptions options;
    options.Collateral = *tv::parseCollateral(json);
    options.At = kAt;
    const tv::verification v = tv::verifyQuote(q, options);
    if (!v.Accepted) state.SkipWithError("the real quote with its collateral is not accepted");
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyWithCollateralFile)->Unit(benchmark::kMicrosecond);

// The floor's inputs, prepared outside the timed loop: PEM texts, DER
// CRLs, signed bytes and r || s signatures.
struct floorInputs {
  std::vector<std::string> ChainPems;  // PCK leaf, intermediate, root, then each collateral chain's two
  std::vector<std::vector<std::uint8_t>> CrlDers;
  std::vector<std::uint8_t> QEReport, QEReportSignature, AttestationKey, SignedQuote, QuoteSignature;
  std::string TcbInfo, QeIdentity;
  std::vector<std::uint8_t> TcbInfoSignature, QeIdentitySignature;
};

std::vector<std::string> pemBlocks(const std::string& text) {
  std::vector<std::string> blocks;
  const std::string end = "-----END CERTIFICATE-----";
  for (std::size_t at = text.find("-----BEGIN"); at != std::string::npos; at = text.find("-----BEGIN", at)) {
    const std::size_t stop = text.find(end, at) + end.size();
    blocks.push_back(text.substr(at, stop - at));
    at = stop;
  }
  return blocks;
}

floorInputs prepare() {
  floorInputs in;
  const std::vector<std::uint8_t> q = quote();
  const qd::decodedQuote d = *qd::decodeQuote(q);
  const qd::qeReportCertificationData& cert = d.SignatureData.QEReportCertData;
  in.ChainPems = pemBlocks(std::string(cert.PCKCertChain.begin(), cert.PCKCertChain.end()));
  const tv::collateral c = realCollateral();
  for (const std::string* chain : {&c.TcbInfoIssuerChain, &c.QeIdentityIssuerChain, &c.PckCrlIssuerChain}) {
    for (std::string& pem : pemBlocks(*chain)) in.ChainPems.push_back(std::move(pem));
  }
  in.CrlDers = {*tv::decodeHexText(c.PckCrl), *tv::decodeHexText(c.RootCaCrl)};
  const std::size_t reportAt = qd::kSignatureDataOffset + qd::kSignatureDataFixedSize;
  in.QEReport.assign(q.begin() + static_cast<long>(reportAt),
                     q.begin() + static_cast<long>(reportAt + qd::kQEReportSize));
  in.QEReportSignature.assign(cert.QEReportSignature.begin(), cert.QEReportSignature.end());
  in.AttestationKey.assign(d.SignatureData.AttestationKey.begin(), d.SignatureData.AttestationKey.end());
  in.SignedQuote.assign(q.begin(), q.begin() + static_cast<long>(qd::kSignatureDataSizeOffset));
  in.QuoteSignature.assign(d.SignatureData.Signature.begin(), d.SignatureData.Signature.end());
  in.TcbInfo = c.TcbInfo;
  in.QeIdentity = c.QeIdentity;
  in.TcbInfoSignature = *tv::decodeHexText(c.TcbInfoSignature);
  in.QeIdentitySignature = *tv::decodeHexText(c.QeIdentitySignature);
  return in;
}

X509* parsePem(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

// ECDSA P-256 / SHA-256 of r || s over `message`.
bool verifyRaw(EVP_PKEY* key, const std::uint8_t* message, std::size_t size, const std::vector<std::uint8_t>& rs) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int derSize = i2d_ECDSA_SIG(sig, &der);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  const bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                  EVP_DigestVerify(ctx, der, static_cast<std::size_t>(derSize), message, size) == 1;
  EVP_MD_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return ok;
}

EVP_PKEY* rawKey(const std::vector<std::uint8_t>& xy) {
  std::array<unsigned char, 65> point{};
  point[0] = 4;
  std::copy(xy.begin(), xy.end(), point.begin() + 1);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("group", group, 0),
                         OSSL_PARAM_construct_octet_string("pub", point.data(), point.size()), OSSL_PARAM_END};
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx);
  EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// One pass of the floor; true when every verification held.
bool floorPass(const floorInputs& in) {
  std::vector<X509*> certs;
  for (const std::string& pem : in.ChainPems) certs.push_back(parsePem(pem));
  std::vector<X509_CRL*> crls;
  for (const std::vector<std::uint8_t>& der : in.CrlDers) {
    const unsigned char* p = der.data();
    crls.push_back(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
  }
  // certs: 0 leaf, 1 intermediate, 2 root; 3, 4 TCB info chain; 5, 6 QE
  // identity chain; 7, 8 PCK CRL issuer chain.
  bool ok = X509_verify(certs[0], X509_get0_pubkey(certs[1])) == 1 &&
            X509_verify(certs[1], X509_get0_pubkey(certs[2])) == 1 &&
            verifyRaw(X509_get0_pubkey(certs[0]), in.QEReport.data(), in.QEReport.size(), in.QEReportSignature);
  EVP_PKEY* attestation = rawKey(in.AttestationKey);
  ok = ok && verifyRaw(attestation, in.SignedQuote.data(), in.SignedQuote.size(), in.QuoteSignature);
  EVP_PKEY_free(attestation);
  ok = ok && X509_verify(certs[3], X509_get0_pubkey(certs[4])) == 1 &&
       verifyRaw(X509_get0_pubkey(certs[3]), reinterpret_cast<const std::uint8_t*>(in.TcbInfo.data()),
                 in.TcbInfo.size(), in.TcbInfoSignature) &&
       X509_verify(certs[5], X509_get0_pubkey(certs[6])) == 1 &&
       verifyRaw(X509_get0_pubkey(certs[5]), reinterpret_cast<const std::uint8_t*>(in.QeIdentity.data()),
                 in.QeIdentity.size(), in.QeIdentitySignature) &&
       X509_verify(certs[7], X509_get0_pubkey(certs[8])) == 1 &&
       X509_CRL_verify(crls[0], X509_get0_pubkey(certs[7])) == 1 &&
       X509_CRL_verify(crls[1], X509_get0_pubkey(certs[8])) == 1;
  for (X509* c : certs) X509_free(c);
  for (X509_CRL* c : crls) X509_CRL_free(c);
  return ok;
}

void BM_VerifyWithCollateralFloor(benchmark::State& state) {
  const floorInputs in = prepare();
  for (auto _ : state) {
    if (!floorPass(in)) state.SkipWithError("a floor verification failed");
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_VerifyWithCollateralFloor)->Unit(benchmark::kMicrosecond);

// The two, paired: each iteration runs the floor and the verification one
// after the other, so that the load of a shared machine weighs on both
// alike. Reports both times and their ratio (the overhead).
void BM_CollateralOverFloor(benchmark::State& state) {
  const floorInputs in = prepare();
  const std::vector<std::uint8_t> q = quote();
  tv::verifyOptions options;
  options.Collateral = realCollateral();
  options.At = kAt;
  std::vector<double> ratios;
  double verifySeconds = 0;
  double floorSeconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const bool floorOk = floorPass(in);
    const auto t1 = std::chrono::steady_clock::now();
    const tv::verification v = tv::verifyQuote(q, options);
    const auto t2 = std::chrono::steady_clock::now();
    if (!floorOk || !v.Accepted) state.SkipWithError("a verification failed");
    const double f = std::chrono::duration<double>(t1 - t0).count();
    const double w = std::chrono::duration<double>(t2 - t1).count();
    floorSeconds += f;
    verifySeconds += w;
    ratios.push_back(w / f);
  }
  std::sort(ratios.begin(), ratios.end());
  const auto n = static_cast<double>(ratios.size());
  state.counters["verify_us"] = verifySeconds / n * 1e6;
  state.counters["floor_us"] = floorSeconds / n * 1e6;
  state.counters["ratio"] = verifySeconds / floorSeconds;
  state.counters["median_ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}
BENCHMARK(BM_CollateralOverFloor)->Unit(benchmark::kMicrosecond);

}  // namespace
