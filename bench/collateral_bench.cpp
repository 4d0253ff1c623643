// The verification of the real quote with its real collateral, beside its
// floor: the OpenSSL work that any such verification must do, timed in the
// same run.
//
// The floor is the quote's (verify_bench.cpp: three PEM certificates, four
// ECDSA P-256 verifications, the attestation key's import and the SHA-256
// of the binding) and the collateral's: the six PEM certificates of the
// three issuer chains, the two DER CRLs, and seven ECDSA verifications
// (each chain's first certificate by the root, the TCB info and the QE
// identity by their signing certificates, the PCK CRL by its CA, the root
// CA CRL by the root). Nothing else: no JSON, names, times or hex, no
// checks of the results beyond success.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/verify.h>
#include "openssl_floor.h"
#include "testing/temp_dir.h"
#include "verify/collateral.h"

namespace {

namespace tv = tdx::verify;
namespace qd = tdx::quote_decoder;

// 2025-07-04T10:16:31Z: inside the collateral's window and the chain's validity.
constexpr std::int64_t kAt = 1751624191;

std::vector<std::uint8_t> dataFile(const std::string& name) {
  return tdx::testing::readBytes(tdx::testing::sharedTestData() + "/" + name);
}

const std::vector<std::uint8_t>& realQuote() {
  static const std::vector<std::uint8_t> quote = dataFile("quotes/tdx_quote_a.bin");
  return quote;
}

const std::vector<std::uint8_t>& collateralFile() {
  static const std::vector<std::uint8_t> json = dataFile("collateral/tdx_quote_a.collateral.json");
  return json;
}

void countVerifications(benchmark::State& state) {
  state.counters["verifications_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The collateral read once, as a caller that keeps it would.
void BM_VerifyQuoteWithCollateral(benchmark::State& state) {
  tv::verifyOptions options;
  options.Collateral = *tv::parseCollateral(collateralFile());
  options.At = kAt;
  for ([[maybe_unused]] auto _ : state) {
    const tv::verification v = tv::verifyQuote(realQuote(), options);
    if (!v.Accepted) {
      state.SkipWithError("the real quote with its collateral is not accepted");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  countVerifications(state);
}
BENCHMARK(BM_VerifyQuoteWithCollateral);

// The collateral file's JSON read at every verification too.
void BM_VerifyQuoteWithCollateralFile(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    tv::verifyOptions options;
    options.Collateral = *tv::parseCollateral(collateralFile());
    options.At = kAt;
    const tv::verification v = tv::verifyQuote(realQuote(), options);
    if (!v.Accepted) {
      state.SkipWithError("the real quote with its collateral is not accepted");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  countVerifications(state);
}
BENCHMARK(BM_VerifyQuoteWithCollateralFile);

// The floor's inputs, cut out before the timed loop.
struct floorInputs {
  std::string PCKChain;                                                  // three PEM certificates
  std::array<std::string, 3> IssuerChains;                               // TCB info's, QE identity's, PCK CRL's
  std::array<std::vector<std::uint8_t>, 2> Crls;                         // PCK CRL, root CA CRL, DER
  std::array<std::vector<std::uint8_t>, 2> Signatures;                   // TCB info's, QE identity's, r || s
  std::array<std::string, 2> Documents;                                  // TCB info, QE identity
  std::size_t QEReportOffset = 0, AuthDataOffset = 0, AuthDataSize = 0;  // in the quote
};

floorInputs prepare() {
  floorInputs in;
  const qd::decodedQuote d = *qd::decodeQuote(realQuote());
  const qd::qeReportCertificationData& cert = d.SignatureData.QEReportCertData;
  in.PCKChain.assign(cert.PCKCertChain.begin(), cert.PCKCertChain.end());
  in.QEReportOffset = qd::kSignatureDataOffset + qd::kSignatureDataFixedSize;
  in.AuthDataOffset = in.QEReportOffset + qd::kQEAuthDataOffset;
  in.AuthDataSize = cert.QEAuthData.size();
  const tv::collateral c = *tv::parseCollateral(collateralFile());
  in.IssuerChains = {c.TcbInfoIssuerChain, c.QeIdentityIssuerChain, c.PckCrlIssuerChain};
  in.Crls = {*tv::decodeHexText(c.PckCrl), *tv::decodeHexText(c.RootCaCrl)};
  in.Signatures = {*tv::decodeHexText(c.TcbInfoSignature), *tv::decodeHexText(c.QeIdentitySignature)};
  in.Documents = {c.TcbInfo, c.QeIdentity};
  return in;
}

// The first `count` certificates of a PEM text.
std::vector<X509*> parseChain(const std::string& pem, int count) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  std::vector<X509*> certs;
  certs.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) certs.push_back(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return certs;
}

const std::uint8_t* textBytes(const std::string& text) { return reinterpret_cast<const std::uint8_t*>(text.data()); }

// One pass of the floor; true when every verification held.
bool floorPass(const floorInputs& in) {
  using tdx::bench::verifyRS;
  const std::uint8_t* q = realQuote().data();
  const std::vector<X509*> pck = parseChain(in.PCKChain, 3);
  bool ok = X509_verify(pck[0], X509_get0_pubkey(pck[1])) == 1 && X509_verify(pck[1], X509_get0_pubkey(pck[2])) == 1 &&
            verifyRS(X509_get0_pubkey(pck[0]), q + in.QEReportOffset, qd::kQEReportSize,
                     q + in.QEReportOffset + qd::kQEReportSize);
  std::array<unsigned char, 32> digest{};
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
  EVP_DigestUpdate(md, q + qd::kSignatureDataOffset + qd::kECDSASignatureSize, qd::kECDSAKeySize);
  EVP_DigestUpdate(md, q + in.AuthDataOffset, in.AuthDataSize);
  EVP_DigestFinal_ex(md, digest.data(), nullptr);
  EVP_MD_CTX_free(md);
  benchmark::DoNotOptimize(digest);
  EVP_PKEY* attestation = tdx::bench::rawKey(q + qd::kSignatureDataOffset + qd::kECDSASignatureSize);
  ok = ok && verifyRS(attestation, q, qd::kSignatureDataSizeOffset, q + qd::kSignatureDataOffset);
  EVP_PKEY_free(attestation);

  std::array<std::vector<X509*>, 3> chains;
  for (std::size_t i = 0; i < chains.size(); ++i) chains[i] = parseChain(in.IssuerChains[i], 2);
  std::array<X509_CRL*, 2> crls{};
  for (std::size_t i = 0; i < crls.size(); ++i) {
    const unsigned char* p = in.Crls[i].data();
    crls[i] = d2i_X509_CRL(nullptr, &p, static_cast<long>(in.Crls[i].size()));
  }
  for (const std::vector<X509*>& chain : chains) ok = ok && X509_verify(chain[0], X509_get0_pubkey(chain[1])) == 1;
  for (std::size_t i = 0; i < in.Documents.size(); ++i) {
    ok = ok && verifyRS(X509_get0_pubkey(chains[i][0]), textBytes(in.Documents[i]), in.Documents[i].size(),
                        in.Signatures[i].data());
  }
  ok = ok && X509_CRL_verify(crls[0], X509_get0_pubkey(chains[2][0])) == 1 &&
       X509_CRL_verify(crls[1], X509_get0_pubkey(chains[2][1])) == 1;

  for (X509* c : pck) X509_free(c);
  for (const std::vector<X509*>& chain : chains) {
    for (X509* c : chain) X509_free(c);
  }
  for (X509_CRL* c : crls) X509_CRL_free(c);
  return ok;
}

void BM_VerifyFloorWithCollateral(benchmark::State& state) {
  const floorInputs in = prepare();
  for ([[maybe_unused]] auto _ : state) {
    if (!floorPass(in)) {
      state.SkipWithError("the floor's verifications failed");
      return;
    }
  }
  countVerifications(state);
}
BENCHMARK(BM_VerifyFloorWithCollateral);

}  // namespace
