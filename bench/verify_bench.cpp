// The verification of the real quote of tests/data without collateral,
// beside its floor: the OpenSSL work that no verification of it can leave
// out, timed in the same run.
//
// The floor parses the three PEM certificates of the chain, makes the four
// ECDSA P-256 verifications (the leaf by the intermediate, the
// intermediate by the root, the QE report by the leaf, the quote by the
// attestation key, whose raw form it imports), and takes the SHA-256 of the
// binding. It checks no validity period, name, extension or layout: that is
// the verification's own overhead, which BM_VerifyQuote / BM_VerifyFloor
// shows.
#include <benchmark/benchmark.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <tdx-evidence/verify.h>
#include "openssl_floor.h"
#include "testing/temp_dir.h"

namespace {

// 2026-01-01T00:00:00Z, inside the real quote's chain's validity.
constexpr std::int64_t kAt = 1767225600;
// Where a version 4 quote keeps its parts.
namespace qd = tdx::quote_decoder;
constexpr std::size_t kSignedSize = qd::kSignatureDataSizeOffset;
constexpr std::size_t kSignatureOffset = qd::kSignatureDataOffset;
constexpr std::size_t kAttestationKeyOffset = kSignatureOffset + qd::kECDSASignatureSize;
constexpr std::size_t kQEReportOffset = kSignatureOffset + qd::kSignatureDataFixedSize;
constexpr std::size_t kQEReportSize = qd::kQEReportSize;
constexpr std::size_t kQEAuthDataSizeOffset = kQEReportOffset + qd::kQEAuthDataOffset - 2;
constexpr std::size_t kQEAuthDataOffset = kQEReportOffset + qd::kQEAuthDataOffset;

const std::vector<std::uint8_t>& realQuote() {
  static const std::vector<std::uint8_t> quote =
      tdx::testing::readBytes(tdx::testing::sharedTestData() + "/quotes/tdx_quote_a.bin");
  return quote;
}

void BM_VerifyQuote(benchmark::State& state) {
  const std::vector<std::uint8_t>& quote = realQuote();
  tdx::verify::verifyOptions options;
  options.At = kAt;
  for ([[maybe_unused]] auto _ : state) {
    const tdx::verify::verification v = tdx::verify::verifyQuote(quote, options);
    if (!v.Genuine) {
      state.SkipWithError("the real quote did not verify");
      return;
    }
    benchmark::DoNotOptimize(v);
  }
  state.counters["verifications_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyQuote);

using tdx::bench::rawKey;
using tdx::bench::verifyRS;

void BM_VerifyFloor(benchmark::State& state) {
  const std::vector<std::uint8_t>& quote = realQuote();
  const std::size_t authSize = static_cast<std::size_t>(quote[kQEAuthDataSizeOffset]) |
                               (static_cast<std::size_t>(quote[kQEAuthDataSizeOffset + 1]) << 8U);
  const std::size_t chainOffset = kQEAuthDataOffset + authSize + 6;
  const std::uint8_t* q = quote.data();
  for ([[maybe_unused]] auto _ : state) {
    BIO* bio = BIO_new_mem_buf(q + chainOffset, static_cast<int>(quote.size() - chainOffset));
    X509* leaf = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509* intermediate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    X509* root = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    bool ok = X509_verify(leaf, X509_get0_pubkey(intermediate)) == 1 &&
              X509_verify(intermediate, X509_get0_pubkey(root)) == 1 &&
              verifyRS(X509_get0_pubkey(leaf), q + kQEReportOffset, kQEReportSize, q + kQEReportOffset + kQEReportSize);
    std::array<unsigned char, 32> digest{};
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(md, EVP_sha256(), nullptr);
    EVP_DigestUpdate(md, q + kAttestationKeyOffset, 64);
    EVP_DigestUpdate(md, q + kQEAuthDataOffset, authSize);
    EVP_DigestFinal_ex(md, digest.data(), nullptr);
    EVP_MD_CTX_free(md);
    EVP_PKEY* attestation = rawKey(q + kAttestationKeyOffset);
    ok = ok && verifyRS(attestation, q, kSignedSize, q + kSignatureOffset);
    EVP_PKEY_free(attestation);
    X509_free(leaf);
    X509_free(intermediate);
    X509_free(root);
    if (!ok) {
      state.SkipWithError("the floor's verifications failed");
      return;
    }
    benchmark::DoNotOptimize(digest);
  }
  state.counters["verifications_per_second"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_VerifyFloor);

}  // namespace
