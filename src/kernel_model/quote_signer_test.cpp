/*
 * Checks QuoteSigner and SampleQuoteHost with the library's own decoder and verifier, using the
 * test PKI's root as trust anchor at its fixed time. For the signer, the tests check that version
 * 4 and 5 quotes verify and carry the expected header, QE report and certification data. Flipping
 * one bit in each bound part must fail at the step that guards it. Separate signers must get
 * distinct keys, and make must refuse bad leaf keys and certificates. The host tests fetch quotes
 * through a fake kernel on both the configfs and device routes, including stale, version 5 and
 * truncated answers.
 */
#include "kernel_model/quote_signer.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tdx-evidence/quote_decoder.h>
#include <tdx-evidence/verify.h>
#include "kernel_model/quote_host.h"
#include "quote_retrieval/quote_retrieval.h"
#include "testing/fake_kernel.h"
#include "testing/test_pki.h"

namespace tdx::emulator {
namespace {

namespace qd = quote_decoder;

using testing::platformPki;
using testing::platformTcb;

// Records a non-fatal failure and returns null, so each caller must ASSERT_NE before use. The
// shared_ptr to const is the type SampleHostOptions::signer takes.
std::shared_ptr<const QuoteSigner> makeSigner() {
  Result<QuoteSigner> signer = QuoteSigner::make(platformPki(), platformTcb());
  if (!signer.ok()) {
    ADD_FAILURE() << signer.error().message();
    return nullptr;
  }
  return std::make_shared<const QuoteSigner>(std::move(signer).value());
}

// Pins the verifier's clock to kTestPKITime so the test certificates are judged at one fixed
// instant.
verify::verification verified(Bytes quote) {
  verify::verifyOptions options;
  options.RootCAPem = testing::testPKI().RootPem;
  options.At = testing::kTestPKITime;
  return verify::verifyQuote(quote, options);
}

// The steps as "name: outcome saw", one a line, for the failure messages.
std::string stepsOf(const verify::verification& v) {
  std::string text;
  for (const verify::stepResult& s : v.Steps) {
    // The outcome is printed as its enum's integer value.
    text += s.Check + ": " + std::to_string(static_cast<int>(s.Outcome)) + " " + s.Saw + "\n";
  }
  return text;
}

std::string lastFailure(const verify::verification& v) {
  // Names the final step only when it failed, else returns empty. Tests compare it with the step
  // expected to catch a change, or with empty for a passing quote.
  return v.Steps.empty() || v.Steps.back().Outcome != verify::Verdict::Fail ? "" : v.Steps.back().Check;
}

// Little-endian N bytes of v; for example, le<2>(0x0102) is {0x02, 0x01}.
template <std::size_t N>
std::vector<std::uint8_t> le(std::uint64_t v) {
  std::vector<std::uint8_t> b(N);
  for (std::size_t i = 0; i < N; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return b;
}

// Turns a fixed array into a vector so it compares equal to le's output.
template <std::size_t N>
std::vector<std::uint8_t> vec(const std::array<std::uint8_t, N>& a) {
  return {a.begin(), a.end()};
}

TEST(QuoteSigner, SignsAsATdQuotingEnclaveInVersions4And5) {
  const std::shared_ptr<const QuoteSigner> signer = makeSigner();
  ASSERT_NE(signer, nullptr);
  const EmulatedPki pki = platformPki();
  const PlatformTcb tcb = platformTcb();
  const struct {
    QuoteBuilder builder;
    std::size_t signedSize;
  } cases[] = {{QuoteBuilder(), 632}, {QuoteBuilder::version5(3), 54 + 648}};
  for (const auto& c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.builder.version));
    const Result<std::vector<std::uint8_t>> quote = signer->sign(c.builder);
    ASSERT_TRUE(quote.ok()) << quote.error().message();
    const verify::verification v = verified(*quote);
    EXPECT_TRUE(v.Genuine) << stepsOf(v);
    // All five steps must run, so the last one is the quote signature step whose Saw text is
    // checked next.
    ASSERT_EQ(v.Steps.size(), 5u) << stepsOf(v);
    EXPECT_EQ(v.Steps.back().Saw,
              "the quote's " + std::to_string(c.signedSize) + " signed bytes are signed by the attestation key");

    const Result<qd::decodedAnyQuote> decoded = qd::decodeAnyQuote(*quote);
    ASSERT_TRUE(decoded.ok()) << decoded.error().message();
    EXPECT_EQ(vec(decoded->Header.PCESVN), le<2>(tcb.pceSvn));
    EXPECT_EQ(vec(decoded->Header.QESVN), le<2>(kTestQeIsvSvn));
    const qd::qeReportCertificationData& cert = decoded->SignatureData.QEReportCertData;
    const qd::qeReport& report = cert.QEReport;
    EXPECT_EQ(report.CPUSVN, tcb.sgxTcbSvns);
    EXPECT_EQ(report.MiscSelect, kTestQeMiscSelect);
    EXPECT_EQ(report.Attributes, kTestQeAttributes);
    EXPECT_EQ(report.MREnclave, kTestQeMrEnclave);
    EXPECT_EQ(report.MRSigner, kTestQeMrSigner);
    EXPECT_EQ(report.ISVProdID, kTestQeIsvProdId);
    EXPECT_EQ(report.ISVSVN, kTestQeIsvSvn);
    EXPECT_EQ(decoded->SignatureData.AttestationKey, signer->attestationKey());
    EXPECT_EQ(decoded->SignatureData.CertDataType, 6);
    EXPECT_EQ(cert.PCKCertDataType, 5);
    EXPECT_EQ(cert.QEAuthData,
              std::vector<std::uint8_t>(QuoteSigner::qeAuthData().begin(), QuoteSigner::qeAuthData().end()));
    EXPECT_EQ(std::string(cert.PCKCertChain.begin(), cert.PCKCertChain.end()), pki.pckChainPem());
  }
}

// Each change to a signed quote is caught by the step that guards it: the
// QE report binds the attestation key and the authentication data.
TEST(QuoteSigner, EachPartIsBoundAtItsStep) {
  const std::shared_ptr<const QuoteSigner> signer = makeSigner();
  ASSERT_NE(signer, nullptr);
  const Result<std::vector<std::uint8_t>> signedQuote = signer->sign(QuoteBuilder());
  ASSERT_TRUE(signedQuote.ok()) << signedQuote.error().message();
  // The authentication data follows the 384-byte QE report, its 64-byte signature (448 in all) and
  // a 2-byte size field.
  constexpr std::size_t kAuthData = kQuoteQEReportOffset + 448 + 2;
  const struct {
    const char* what;
    std::size_t offset;
    std::string_view step;
  } cases[] = {
      {"the QE authentication data", kAuthData + 5, verify::kStepAttestationKey},
      {"the attestation key", kQuoteSignatureDataOffset + 64 + 7, verify::kStepAttestationKey},
      {"the QE report's ISVSVN", kQuoteQEReportOffset + 258, verify::kStepQEReport},
      {"the TD's report data", kQuoteBodyOffset + 520, verify::kStepQuoteSignature},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> quote = *signedQuote;
    // Each case flips the low bit of one byte in a fresh copy of the signed quote. The offsets
    // land inside the auth data, inside the attestation key past the 64-byte signature, on ISVSVN
    // at report offset 258, and in the TD report data at body offset 520.
    quote.at(c.offset) ^= 0x01;
    const verify::verification v = verified(quote);
    EXPECT_FALSE(v.Genuine) << c.what;
    EXPECT_EQ(lastFailure(v), c.step) << c.what << "\n" << stepsOf(v);
  }
}

TEST(QuoteSigner, EachSignerHasAnAttestationKeyOfItsOwn) {
  const std::shared_ptr<const QuoteSigner> a = makeSigner();
  const std::shared_ptr<const QuoteSigner> b = makeSigner();
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  // Each make runs keygen afresh, so two signers must not share a public key.
  EXPECT_NE(a->attestationKey(), b->attestationKey());
}

TEST(QuoteSigner, RefusesALeafKeyItCannotSignFor) {
  const testing::TestPKI& t = testing::testPKI();
  EmulatedPki otherKey = platformPki();
  otherKey.pckLeaf.privateKeyPem = t.ProcessorLeafKeyPem;
  EmulatedPki noKey = platformPki();
  noKey.pckLeaf.privateKeyPem = "not a key";
  EmulatedPki noCertificate = platformPki();
  noCertificate.pckLeaf.certificatePem.clear();
  // Each case breaks one input; noKey fails at key parsing before the certificate is looked at.
  const std::pair<EmulatedPki, std::string> cases[] = {
      {otherKey, "the PCK leaf's private key is not the key of its certificate"},
      {noKey, "the PCK leaf's private key is no PEM private key"},
      {noCertificate, "the PCK leaf's certificate is no PEM certificate"},
  };
  for (const auto& [pki, message] : cases) {
    const Result<QuoteSigner> signer = QuoteSigner::make(pki, platformTcb());
    ASSERT_FALSE(signer.ok()) << message;
    EXPECT_EQ(signer.error().message(), message);
  }
}

// --- the host, through both routes of the tool ---

constexpr const char* kDevice = "/dev/tdx_guest";

// Wires the host in as the TSM report provider or as the guest device's quote handler. It checks
// that the fake kernel leads route selection to the intended route, then fetches with `asked`
// through the tool's retrieval code.
Result<std::vector<std::uint8_t>> fetchThrough(quote_retrieval::Route route, SampleQuoteHost& host,
                                               const ReportDataBlock& asked) {
  const auto hostQuote = [&host](Bytes reportData) {
    ReportDataBlock block{};
    // Report data of any length other than 64 gets an empty answer.
    if (reportData.size() != block.size()) return std::vector<std::uint8_t>{};
    std::copy(reportData.begin(), reportData.end(), block.begin());
    return host.quote(block);
  };
  testing::FakeKernel kernel;
  if (route == quote_retrieval::Route::kConfigfs) {
    testing::TsmReportOptions options;
    options.quote = hostQuote;
    kernel.enableTsmReport(options);
  } else {
    kernel.addTdxGuestDevice(kDevice, TdxGuestOptions{}, hostQuote);
  }
  if (quote_retrieval::chooseRoute(kernel) != route) return Error("the fake took the other route");
  return quote_retrieval::fetchRawQuote(kernel, asked);
}

TEST(SignedQuoteHost, MakesVerifyingQuotesOnBothRoutes) {
  const std::shared_ptr<const QuoteSigner> signer = makeSigner();
  ASSERT_NE(signer, nullptr);
  ReportDataBlock asked{};
  asked.fill(0x4e);
  ReportDataBlock stale{};
  stale.fill(0x57);
  std::array<std::uint8_t, 48> serviceTd{};
  serviceTd.fill(0x5d);
  SampleHostOptions plain;
  plain.signer = signer;
  SampleHostOptions staleOne = plain;
  // Binds `stale` although `asked` is requested; the case expects the quote still to verify.
  staleOne.quoteReportData = stale;
  SampleHostOptions version5 = plain;
  version5.quoteVersion = 5;
  version5.mrServiceTd = serviceTd;
  SampleHostOptions cut = plain;
  // Cut to 1000 bytes, shorter than the signed quote with its PEM chain; the header step is
  // expected to fail.
  cut.quoteSize = 1000;
  const struct {
    const char* what;
    SampleHostOptions options;
    ReportDataBlock bound;
    std::string failure;  // the step that fails, if any
  } cases[] = {
      {"the asked report data", plain, asked, ""},
      {"a stale quote's report data", staleOne, stale, ""},
      {"version 5", version5, asked, ""},
      {"a quote cut short", cut, asked, std::string(verify::kStepHeader)},
  };
  for (const quote_retrieval::Route route : {quote_retrieval::Route::kConfigfs, quote_retrieval::Route::kDevice}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(route == quote_retrieval::Route::kConfigfs ? "configfs: " : "device: ") + c.what);
      SampleQuoteHost host(c.options);
      const Result<std::vector<std::uint8_t>> quote = fetchThrough(route, host, asked);
      ASSERT_TRUE(quote.ok()) << quote.error().message();
      const verify::verification v = verified(*quote);
      EXPECT_EQ(lastFailure(v), c.failure) << stepsOf(v);
      // A truncated quote is not decoded further.
      if (!c.failure.empty()) continue;
      const Result<qd::decodedAnyQuote> decoded = qd::decodeAnyQuote(*quote);
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded->TDQuoteBody.ReportData, c.bound);
      EXPECT_EQ(decoded->SignatureData.AttestationKey, signer->attestationKey());
      EXPECT_EQ(decoded->Header.Version, c.options.quoteVersion);
      if (c.options.quoteVersion == 5) {
        ASSERT_TRUE(decoded->TDX15Fields.has_value());
        EXPECT_EQ(decoded->BodyType, 3);
        EXPECT_EQ(decoded->TDX15Fields->MRServiceTD, serviceTd);
        // The host copies the TD's TEE_TCB_SVN into TEE_TCB_SVN_2, so the two must be equal.
        EXPECT_EQ(decoded->TDX15Fields->TEETCBSVN2, decoded->TDQuoteBody.TEETCBSVN);
      }
    }
  }
}

// With no signer, the host's bytes equal sampleQuote's for the same report data. With no report
// data and no quoteSize, it answers empty.
TEST(SignedQuoteHost, WithoutASignerMakesTheSampleQuote) {
  ReportDataBlock asked{};
  asked.fill(0x4e);
  SampleQuoteHost host(SampleHostOptions{});
  EXPECT_EQ(host.quote(asked), sampleQuote(asked));
  EXPECT_TRUE(host.quote(std::nullopt).empty());
}

}  // namespace
}  // namespace tdx::emulator
