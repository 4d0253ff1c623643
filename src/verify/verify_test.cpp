// The verification of quotes: the real quote of tests/data against the
// pinned Intel SGX Root CA, quotes signed through a test PKI for the other
// shapes (version 5, Processor CA chains), and one table of faults, each of
// which must fail at exactly its step.
#include <tdx-evidence/verify.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <tdx-evidence/text.h>
#include "emulated_platform/quote_builder.h"
#include "quote_decoder/quote_encoder.h"
#include "support/owned_by.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "verify/pck_extensions.h"
#include "verify/x509.h"

namespace tdx::verify {
namespace {

using Quote = std::vector<std::uint8_t>;

// Inside the validity of the real quote's chain: its leaf runs from
// 2025-02-06 to 2032-02-06, its Platform CA from 2018-05-21 to 2033-05-21.
constexpr std::int64_t kRealQuoteTime = 1767225600;        // 2026-01-01T00:00:00Z
constexpr std::int64_t kRealLeafExpiredTime = 1969920000;  // 2032-06-04T00:00:00Z
constexpr std::int64_t kRealLeafNotYetTime = 1704067200;   // 2024-01-01T00:00:00Z

// Where the real (version 4) quote keeps its parts.
constexpr std::size_t kSignatureOffset = 636;
constexpr std::size_t kAttestationKeyOffset = 700;
constexpr std::size_t kQEReportOffset = 770;
constexpr std::size_t kQEReportSignatureOffset = 1154;
constexpr std::size_t kQEAuthDataOffset = 1220;

const std::vector<std::string> kProofSteps = {"header", "pck-chain", "qe-report", "attestation-key", "quote-signature"};

Quote realQuote() { return testing::readBytes(testing::sharedTestData() + "/quotes/tdx_quote_a.bin"); }

std::string chainOf(const Quote& quote) {
  const Result<quote_decoder::decodedAnyQuote> q = quote_decoder::decodeAnyQuote(quote);
  EXPECT_TRUE(q.ok());
  if (!q.ok()) return "";
  const std::vector<std::uint8_t>& chain = q->SignatureData.QEReportCertData.PCKCertChain;
  return {chain.begin(), chain.end()};
}

// `quote` with its PCK certificate chain replaced and every length that
// holds it written anew; the signatures stay as they were, as none covers
// the chain.
Quote withChain(const Quote& quote, const std::string& chain) {
  Result<quote_decoder::decodedAnyQuote> q = quote_decoder::decodeAnyQuote(quote);
  EXPECT_TRUE(q.ok());
  quote_decoder::qeReportCertificationData& cert = q->SignatureData.QEReportCertData;
  cert.PCKCertChain.assign(chain.begin(), chain.end());
  cert.PCKCertChainSize = static_cast<std::uint32_t>(chain.size());
  q->SignatureData.CertDataSize = static_cast<std::uint32_t>(450 + cert.QEAuthData.size() + 6 + chain.size());
  q->SignatureDataSize = 134 + q->SignatureData.CertDataSize;
  return quote_decoder::encodeAnyQuote(*q);
}

// The certificates of a PEM chain, each as its PEM text.
std::vector<std::string> splitPem(const std::string& pem) {
  std::vector<std::string> out;
  const std::string end = "-----END CERTIFICATE-----\n";
  for (std::size_t at = 0; (at = pem.find("-----BEGIN", at)) != std::string::npos;) {
    const std::size_t stop = pem.find(end, at);
    out.push_back(pem.substr(at, stop + end.size() - at));
    at = stop;
  }
  return out;
}

verification verifyAt(const Quote& quote, std::int64_t at, const std::optional<std::string>& root = std::nullopt) {
  verifyOptions options;
  options.At = at;
  options.RootCAPem = root;
  return verifyQuote(quote, options);
}

std::string describe(const verification& v) {
  std::string out;
  for (const stepResult& s : v.Steps) {
    out += s.Check +
           (s.Outcome == Verdict::Ok     ? " ok: "
            : s.Outcome == Verdict::Warn ? " warn: "
                                         : " FAIL: ") +
           s.Saw + "\n";
  }
  return out;
}

// How a proof step that holds comes out: Ok, but for the QE report under
// a given root without collateral, whose enclave nothing judges, a Warn.
Verdict heldVerdict(const std::string& check, bool givenRoot) {
  return givenRoot && check == "qe-report" ? Verdict::Warn : Verdict::Ok;
}

// The steps made: the proof's steps up to `failedAt` (all of them when
// empty), each held but the failed one.
void expectFailsAt(const verification& v, const std::string& failedAt, const std::string& sawPart,
                   const std::string& name, bool givenRoot = false) {
  SCOPED_TRACE(name + "\n" + describe(v));
  EXPECT_FALSE(v.Genuine);
  EXPECT_FALSE(v.Accepted);
  ASSERT_FALSE(v.Steps.empty());
  for (std::size_t i = 0; i + 1 < v.Steps.size(); ++i) {
    EXPECT_EQ(v.Steps[i].Check, kProofSteps[i]);
    EXPECT_EQ(v.Steps[i].Outcome, heldVerdict(kProofSteps[i], givenRoot));
  }
  EXPECT_EQ(v.Steps.back().Check, failedAt);
  EXPECT_EQ(v.Steps.back().Outcome, Verdict::Fail);
  EXPECT_NE(v.Steps.back().Saw.find(sawPart), std::string::npos);
}

void expectGenuine(const verification& v, const std::string& name, bool givenRoot) {
  SCOPED_TRACE(name + "\n" + describe(v));
  EXPECT_TRUE(v.Genuine);
  EXPECT_TRUE(v.Accepted);
  ASSERT_GE(v.Steps.size(), kProofSteps.size());
  for (std::size_t i = 0; i < kProofSteps.size(); ++i) {
    EXPECT_EQ(v.Steps[i].Check, kProofSteps[i]);
    EXPECT_EQ(v.Steps[i].Outcome, heldVerdict(kProofSteps[i], givenRoot));
  }
}

TEST(VerifyQuote, TheRealQuoteIsGenuineUnderThePinnedRoot) {
  const verification v = verifyAt(realQuote(), kRealQuoteTime);
  expectGenuine(v, "real quote", false);
  // The quote comes with 70 bytes of zeros after its signature data.
  ASSERT_EQ(v.Steps.size(), 6u);
  EXPECT_EQ(v.Steps[5].Check, "trailing-bytes");
  EXPECT_EQ(v.Steps[5].Outcome, Verdict::Warn);
  EXPECT_EQ(v.Steps[5].Saw, "70 bytes after the signature data, which no signature covers (0 not zero)");
  EXPECT_EQ(v.Steps[1].Saw,
            "the PCK leaf, issued by Intel SGX PCK Platform CA, chains to the pinned Intel SGX Root CA, all valid at "
            "2026-01-01T00:00:00Z");
  // The SGX extension's values, as `openssl asn1parse` shows them in the
  // leaf.
  ASSERT_TRUE(v.PCK.has_value());
  EXPECT_EQ(toLowerHex(v.PCK->FMSPC), "b0c06f000000");
  EXPECT_EQ(toLowerHex(v.PCK->PCEID), "0000");
  EXPECT_EQ(v.PCK->PCESVN, 11);
  EXPECT_EQ(toLowerHex(v.PCK->CPUSVN), "03030202040100050000000000000000");
  EXPECT_EQ(toLowerHex(v.PCK->Components), "03030202040100050000000000000000");
  EXPECT_EQ(v.PCK->PPID.size(), 16u);
}

// The PKI of the tests: both intermediates, version 4 and every version 5
// body, each genuine under the test root and refused under the pinned one.
TEST(VerifyQuote, TestPKIQuotesOfEveryShapeAreGenuineUnderTheirRoot) {
  const testing::TestPKI& pki = testing::testPKI();
  struct shape {
    std::string name;
    emulator::QuoteBuilder builder;
    const std::string* chain;
    const std::string* key;
  };
  const std::vector<shape> shapes = {
      {"v4 Platform CA", emulator::QuoteBuilder(), &pki.PlatformChainPem, &pki.PlatformLeafKeyPem},
      {"v4 Processor CA", emulator::QuoteBuilder(), &pki.ProcessorChainPem, &pki.ProcessorLeafKeyPem},
      {"v5 TDX 1.0 body", emulator::QuoteBuilder::version5(2), &pki.ProcessorChainPem, &pki.ProcessorLeafKeyPem},
      {"v5 TDX 1.5 body", emulator::QuoteBuilder::version5(3), &pki.PlatformChainPem, &pki.PlatformLeafKeyPem},
      {"v5 service TD body", emulator::QuoteBuilder::version5(4), &pki.ProcessorChainPem, &pki.ProcessorLeafKeyPem},
  };
  for (const shape& s : shapes) {
    const Quote quote = testing::signQuote(s.builder, *s.chain, *s.key);
    const verification v = verifyAt(quote, testing::kTestPKITime, pki.RootPem);
    expectGenuine(v, s.name, true);
    ASSERT_TRUE(v.PCK.has_value()) << s.name;
    EXPECT_EQ(toLowerHex(v.PCK->FMSPC), testing::kTestFMSPC);
    EXPECT_EQ(toLowerHex(v.PCK->PCEID), testing::kTestPCEID);
    EXPECT_EQ(toLowerHex(v.PCK->CPUSVN), testing::kTestCPUSVN);
    EXPECT_EQ(v.PCK->PCESVN, testing::kTestPCESVN);
    EXPECT_EQ(v.PCK->Components[0], 21);
    EXPECT_EQ(v.PCK->Components[15], 36);
    EXPECT_EQ(v.PCK->SGXType, 1);
    // The issuing CA, as the verification and the unverified reading of
    // the leaf (for a fetch of its CRL) both state it.
    const pckCA ca = s.chain == &pki.PlatformChainPem ? pckCA::Platform : pckCA::Processor;
    EXPECT_EQ(v.PCK->IssuingCA, ca) << s.name;
    Result<pckFields> unverified = readQuotePCK(quote);
    ASSERT_TRUE(unverified.ok()) << unverified.error().message();
    EXPECT_EQ(unverified->IssuingCA, ca) << s.name;
    EXPECT_EQ(toLowerHex(unverified->FMSPC), testing::kTestFMSPC);
    expectFailsAt(verifyAt(quote, testing::kTestPKITime), "pck-chain", "is not the pinned Intel SGX Root CA",
                  s.name + " pinned");
  }
}

TEST(VerifyQuote, ADebuggableTDIsGenuineWithAWarning) {
  const testing::TestPKI& pki = testing::testPKI();
  emulator::QuoteBuilder b;
  b.body[120] = 0x01;  // TDATTRIBUTES bit 0, DEBUG
  const verification v = verifyAt(testing::signQuote(b, pki.ProcessorChainPem, pki.ProcessorLeafKeyPem),
                                  testing::kTestPKITime, pki.RootPem);
  expectGenuine(v, "debug", true);
  ASSERT_EQ(v.Steps.size(), 6u);
  EXPECT_EQ(v.Steps[5].Check, "td-debug");
  EXPECT_EQ(v.Steps[5].Outcome, Verdict::Warn);
}

Quote flipped(Quote quote, std::size_t offset) {
  quote.at(offset) ^= 0x01;
  return quote;
}

// The QE report's enclave: under Intel's root it must be Intel's TD
// quoting enclave, whatever the report's signature; under a given root the
// collateral judges it, and without collateral it is not judged, a Warn.
TEST(VerifyQuote, TheQuotingEnclaveIsJudgedByTheRoot) {
  const testing::TestPKI& pki = testing::testPKI();
  constexpr std::size_t kMRSigner = kQEReportOffset + 128;
  constexpr std::size_t kISVProdID = kQEReportOffset + 256;
  const std::string intel = "MRSIGNER dc9e2a7c6f948f17474e34a7fc43ed030f7c1563f1babddf6340c82e0e54a8c5, ISVPRODID 2";
  const std::string testQE = "MRSIGNER " + toLowerHex(std::vector<std::uint8_t>(32, 0x7e)) + ", ISVPRODID 2";
  Quote otherProduct = realQuote();
  otherProduct.at(kISVProdID) = 0x01;  // the SGX quoting enclave's
  // An enclave of another signer, of Intel's product ID.
  const Quote test = testing::signQuote(emulator::QuoteBuilder(), pki.ProcessorChainPem, pki.ProcessorLeafKeyPem,
                                        [](std::span<std::uint8_t, 384> report) {
                                          std::fill_n(report.begin() + 128, 32, 0x7e);
                                          report[256] = 0x02;
                                          report[257] = 0x00;
                                        });
  struct enclaveCase {
    std::string name;
    Quote quote;
    std::int64_t at;
    std::optional<std::string> root;
    bool withCollateral;
    Verdict verdict;
    std::string saw;
  };
  const std::vector<enclaveCase> cases = {
      {"Intel's, under Intel's root", realQuote(), kRealQuoteTime, std::nullopt, false, Verdict::Ok,
       "the QE report is signed by the PCK leaf's key, of Intel's TD quoting enclave (" + intel + ")"},
      {"another signer's, under Intel's root", flipped(realQuote(), kMRSigner), kRealQuoteTime, std::nullopt, false,
       Verdict::Fail,
       "the QE report is of the enclave of MRSIGNER dd9e2a7c6f948f17474e34a7fc43ed030f7c1563f1babddf6340c82e0e54a8c5, "
       "ISVPRODID 2, not Intel's TD quoting enclave (" +
           intel + ")"},
      {"another product's, under Intel's root", otherProduct, kRealQuoteTime, std::nullopt, false, Verdict::Fail,
       "the QE report is of the enclave of MRSIGNER dc9e2a7c6f948f17474e34a7fc43ed030f7c1563f1babddf6340c82e0e54a8c5, "
       "ISVPRODID 1, not Intel's TD quoting enclave (" +
           intel + ")"},
      {"a test enclave, under a given root", test, testing::kTestPKITime, pki.RootPem, false, Verdict::Warn,
       "the QE report is signed by the PCK leaf's key, but its enclave (" + testQE +
           ") is not judged: under a given root CA only the collateral's QE identity judges it"},
      {"a test enclave, under a given root with collateral", test, testing::kTestPKITime, pki.RootPem, true,
       Verdict::Ok,
       "the QE report is signed by the PCK leaf's key; the collateral's QE identity judges its enclave (" + testQE +
           ")"},
  };
  for (const enclaveCase& c : cases) {
    verifyOptions options;
    options.At = c.at;
    options.RootCAPem = c.root;
    if (c.withCollateral) options.Collateral = collateral{};  // judged later, at its own steps
    const verification v = verifyQuote(c.quote, options);
    ASSERT_GE(v.Steps.size(), 3u) << c.name << "\n" << describe(v);
    EXPECT_EQ(v.Steps[2].Check, "qe-report") << c.name;
    EXPECT_EQ(v.Steps[2].Outcome, c.verdict) << c.name;
    EXPECT_EQ(v.Steps[2].Saw, c.saw) << c.name;
    EXPECT_EQ(v.Genuine, c.verdict != Verdict::Fail) << c.name;
  }
}

// One fault at a time, each failing at exactly its step, the steps before
// it holding.
TEST(VerifyQuote, EachFaultFailsAtItsStep) {
  const testing::TestPKI& pki = testing::testPKI();
  const Quote real = realQuote();
  const std::vector<std::string> chain = splitPem(chainOf(real));
  ASSERT_EQ(chain.size(), 3u);
  const Quote serviceTD =
      testing::signQuote(emulator::QuoteBuilder::version5(4), pki.ProcessorChainPem, pki.ProcessorLeafKeyPem);
  expectGenuine(verifyAt(serviceTD, testing::kTestPKITime, pki.RootPem), "unchanged service TD quote", true);
  struct fault {
    std::string name;
    Quote quote;
    std::int64_t at;
    std::optional<std::string> root;
    std::string step;
    std::string saw;
  };
  const std::vector<fault> faults = {
      {"the root replaced by a self-made one of its name",
       withChain(real, chain[0] + chain[1] + pki.ImpostorRootPem),
       kRealQuoteTime,
       {},
       "pck-chain",
       "is not the pinned Intel SGX Root CA"},
      {"the self-made root given as the root", withChain(real, chain[0] + chain[1] + pki.ImpostorRootPem),
       kRealQuoteTime, pki.ImpostorRootPem, "pck-chain",
       "certificate \"Intel SGX PCK Platform CA\": unable to get local issuer certificate"},
      {"leaf and intermediate swapped",
       withChain(real, chain[1] + chain[0] + chain[2]),
       kRealQuoteTime,
       {},
       "pck-chain",
       "the intermediate certificate is \"Intel SGX PCK Certificate\", not"},
      {"the leaf expired at the time",
       real,
       kRealLeafExpiredTime,
       {},
       "pck-chain",
       "certificate \"Intel SGX PCK Certificate\": certificate has expired (at 2032-06-04T00:00:00Z)"},
      {"the leaf not yet valid at the time",
       real,
       kRealLeafNotYetTime,
       {},
       "pck-chain",
       "certificate \"Intel SGX PCK Certificate\": certificate is not yet valid"},
      {"a test leaf expired at the time",
       testing::signQuote(emulator::QuoteBuilder(), pki.ExpiredChainPem, pki.ProcessorLeafKeyPem),
       testing::kTestPKITime, pki.RootPem, "pck-chain", "certificate has expired"},
      {"a leaf without the SGX extension",
       testing::signQuote(emulator::QuoteBuilder(), pki.NoExtensionChainPem, pki.ProcessorLeafKeyPem),
       testing::kTestPKITime, pki.RootPem, "pck-chain", "the PCK leaf: no SGX extension (OID 1.2.840.113741.1.13.1)"},
      {"the QE report signed by another PCK key",
       testing::signQuote(emulator::QuoteBuilder(), pki.ProcessorChainPem, pki.PlatformLeafKeyPem),
       testing::kTestPKITime, pki.RootPem, "qe-report", "does not verify"},
      {"the zero half of the QE report's report data",
       testing::signQuote(emulator::QuoteBuilder(), pki.ProcessorChainPem, pki.ProcessorLeafKeyPem,
                          [](std::span<std::uint8_t, 384> report) { report[383] = 0x01; }),
       testing::kTestPKITime, pki.RootPem, "attestation-key",
       "the second half of the QE report's report data is "
       "0000000000000000000000000000000000000000000000000000000000000001, not zero"},
      {"the last byte of a version 5 service TD body", flipped(serviceTD, 54 + 884), testing::kTestPKITime, pki.RootPem,
       "quote-signature", "does not verify"},
  };
  // A byte flipped in each part of the real quote.
  struct flip {
    std::string name;
    std::size_t offset;
    std::string step;
    std::string saw;
  };
  const std::string bad = "does not verify";
  const std::string unbound = "not SHA-256 of the attestation key";
  const std::vector<flip> flips = {
      {"the body", 48 + 100, "quote-signature", bad},
      {"the header's user data", 30, "quote-signature", bad},
      {"the QE vendor ID", 12, "header", "QE vendor ID"},
      {"the QE report", kQEReportOffset + 10, "qe-report", bad},
      {"the QE report's signature", kQEReportSignatureOffset + 40, "qe-report", bad},
      {"the attestation key", kAttestationKeyOffset + 5, "attestation-key", unbound},
      {"the QE authentication data", kQEAuthDataOffset + 3, "attestation-key", unbound},
      {"the quote's signature", kSignatureOffset + 5, "quote-signature", bad},
  };
  for (const flip& f : flips) {
    expectFailsAt(verifyAt(flipped(real, f.offset), kRealQuoteTime), f.step, f.saw, "a byte of " + f.name);
  }
  for (const fault& f : faults) {
    expectFailsAt(verifyAt(f.quote, f.at, f.root), f.step, f.saw, f.name, f.root.has_value());
  }
}

// RFC 5280 counts notAfter itself in the validity: the expired test leaf
// ends at 2028-01-01T00:00:00Z, the rest of its chain in 2035.
TEST(VerifyQuote, ACertificateIsValidThroughItsNotAfter) {
  const testing::TestPKI& pki = testing::testPKI();
  const Quote quote = testing::signQuote(emulator::QuoteBuilder(), pki.ExpiredChainPem, pki.ProcessorLeafKeyPem);
  constexpr std::int64_t kNotAfter = 1830297600;
  const struct {
    std::int64_t at;
    std::string saw;  // of the pck-chain step
  } kCases[] = {
      {kNotAfter - 1,
       "the PCK leaf, issued by Intel SGX PCK Processor CA, chains to the given root CA (\"Intel SGX Root CA\"), all "
       "valid at 2027-12-31T23:59:59Z"},
      {kNotAfter,
       "the PCK leaf, issued by Intel SGX PCK Processor CA, chains to the given root CA (\"Intel SGX Root CA\"), all "
       "valid at 2028-01-01T00:00:00Z"},
      {kNotAfter + 1, "certificate \"Intel SGX PCK Certificate\": certificate has expired (at 2028-01-01T00:00:01Z)"},
  };
  for (const auto& c : kCases) {
    const verification v = verifyAt(quote, c.at, pki.RootPem);
    ASSERT_GE(v.Steps.size(), 2U) << describe(v);
    EXPECT_EQ(v.Steps[1].Saw, c.saw) << c.at;
    EXPECT_EQ(v.Genuine, c.at <= kNotAfter) << describe(v);
  }
}

// The verification time has no default: without one nothing is judged.
TEST(VerifyQuote, WithoutAVerificationTimeFailsAtOnce) {
  const verification v = verifyQuote(realQuote(), verifyOptions{});
  ASSERT_EQ(v.Steps.size(), 1U) << describe(v);
  EXPECT_EQ(v.Steps[0].Check, "verification");
  EXPECT_EQ(v.Steps[0].Outcome, Verdict::Fail);
  EXPECT_EQ(v.Steps[0].Saw, "no verification time: verifyOptions::At is not set");
  EXPECT_FALSE(v.Genuine);
  EXPECT_FALSE(v.Accepted);
  EXPECT_FALSE(v.PCK.has_value());
}

// Quotes whose signature data holds no usable PCK chain fail at the chain
// step with what they hold, or at decoding with the decoder's message.
TEST(VerifyQuote, AQuoteWithoutAUsableChainFailsSaying) {
  const testing::TestPKI& pki = testing::testPKI();
  const std::vector<std::string> processor = splitPem(pki.ProcessorChainPem);
  const Result<std::vector<x509::certificate>> leaf = x509::parsePemChain(processor[0]);
  ASSERT_TRUE(leaf.ok());
  std::vector<std::uint8_t> der(static_cast<std::size_t>(i2d_X509((*leaf)[0].get(), nullptr)));
  unsigned char* p = der.data();
  i2d_X509((*leaf)[0].get(), &p);
  const std::string derChain(der.begin(), der.end());
  const Quote real = realQuote();
  struct noChain {
    std::string name;
    Quote quote;
    std::string step;
    std::string saw;
  };
  const std::vector<noChain> cases = {
      {"empty", withChain(real, ""), "pck-chain", "an empty PCK certificate chain: no PEM certificate found"},
      {"DER", withChain(real, derChain), "pck-chain",
       "a PCK certificate chain of " + std::to_string(der.size()) + " bytes starting 3082"},
      {"text", withChain(real, "not a certificate\n"), "pck-chain",
       "bytes starting 6e6f742061206365: byte 0 of the PEM text is not part of a certificate"},
      {"two certificates", withChain(real, processor[0] + processor[1]), "pck-chain",
       "holds 2 certificates, expected 3 (leaf, intermediate, root)"},
      {"four certificates", withChain(real, pki.ProcessorChainPem + processor[2]), "pck-chain", "holds 4 certificates"},
      {"a broken block", withChain(real, "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"), "pck-chain",
       "certificate 1 of the PEM text does not parse"},
      {"a root as intermediate", withChain(real, processor[0] + processor[2] + processor[2]), "pck-chain",
       "the intermediate certificate is \"Intel SGX Root CA\", not Intel SGX PCK Platform CA or Intel SGX PCK "
       "Processor CA"},
      {"certification data of type 5", emulator::buildQuote([](emulator::QuoteBuilder& b) { b.certDataType = 5; }),
       "header",
       "the quote does not decode: parsing certification data failed: certification data type invalid, got 5, "
       "expected 6"},
      {"nothing", {}, "header", "unable to determine quote format"},
  };
  for (const noChain& c : cases) expectFailsAt(verifyAt(c.quote, kRealQuoteTime), c.step, c.saw, c.name);
}

// No signature covers the chain: only certificates, line ends and, at the
// end, NUL bytes may be in it.
TEST(VerifyQuote, AChainWithOtherTextFailsTheChainStep) {
  const Quote real = realQuote();
  const std::vector<std::string> c = splitPem(chainOf(real));
  ASSERT_EQ(c.size(), 3u);
  std::string keyBlock = c[2];
  keyBlock.replace(0, 27, "-----BEGIN PRIVATE KEY-----");
  const std::string endLine = "-----END CERTIFICATE-----\n";
  const std::size_t leafSize = c[0].size();
  struct textCase {
    std::string name;
    std::string chain;
    std::string saw;  // empty: the quote stays genuine
  };
  const std::string notPart = " of the PEM text is not part of a certificate: it starts ";
  const std::vector<textCase> cases = {
      {"line ends and NUL bytes", "\r\n" + c[0] + "\n\n" + c[1] + "\r\n" + c[2] + "\n" + std::string(3, '\0'), ""},
      {"text before", "note\n" + c[0] + c[1] + c[2], "byte 0" + notPart + "\"note\\n-----BEGIN \""},
      {"text between", c[0] + "signed by Intel\n" + c[1] + c[2],
       "byte " + std::to_string(leafSize) + notPart + "\"signed by Intel\\n\""},
      {"a key block between", c[0] + c[1] + keyBlock + c[2],
       "byte " + std::to_string(leafSize + c[1].size()) + notPart + "\"-----BEGIN PRIVA\""},
      {"text after", c[0] + c[1] + c[2] + "\x1b[2J",
       "byte " + std::to_string(leafSize + c[1].size() + c[2].size()) + notPart + "\"\\x1b[2J\""},
      {"text after the NUL", c[0] + c[1] + c[2] + std::string(1, '\0') + "x",
       "byte " + std::to_string(leafSize + c[1].size() + c[2].size()) + notPart + "\"\\x00x\""},
      {"text on the BEGIN line", c[0] + c[1] + "-----BEGIN CERTIFICATE-----x" + c[2].substr(27),
       "byte " + std::to_string(leafSize + c[1].size()) + notPart + "\"-----BEGIN CERTI\""},
      {"text on the END line", c[0].substr(0, leafSize - endLine.size()) + "-----END CERTIFICATE-----x\n" + c[1] + c[2],
       "certificate 1 of the PEM text does not parse: "},
  };
  for (const textCase& k : cases) {
    const verification v = verifyAt(withChain(real, k.chain), kRealQuoteTime);
    if (k.saw.empty()) {
      expectGenuine(v, k.name, false);
      continue;
    }
    expectFailsAt(v, "pck-chain", k.saw, k.name);
  }
}

// Bytes after the signature data, which no signature covers, are named
// with how many of them are not zero; the quote stays genuine.
TEST(VerifyQuote, TrailingBytesAreAWarning) {
  const testing::TestPKI& pki = testing::testPKI();
  Quote real = realQuote();
  real.insert(real.end(), {0x00, 0x01, 0xff});
  Quote test = testing::signQuote(emulator::QuoteBuilder(), pki.ProcessorChainPem, pki.ProcessorLeafKeyPem);
  const verification none = verifyAt(test, testing::kTestPKITime, pki.RootPem);
  expectGenuine(none, "nothing after", true);
  EXPECT_EQ(none.Steps.size(), kProofSteps.size());
  test.push_back(0x7f);
  const struct {
    std::string name;
    verification v;
    std::string saw;
  } kCases[] = {
      {"the real quote and 3 more", verifyAt(real, kRealQuoteTime),
       "73 bytes after the signature data, which no signature covers (2 not zero)"},
      {"one byte", verifyAt(test, testing::kTestPKITime, pki.RootPem),
       "1 byte after the signature data, which no signature covers (1 not zero)"},
  };
  for (const auto& k : kCases) {
    expectGenuine(k.v, k.name, k.name == "one byte");
    ASSERT_EQ(k.v.Steps.size(), kProofSteps.size() + 1) << k.name;
    EXPECT_EQ(k.v.Steps.back().Check, "trailing-bytes") << k.name;
    EXPECT_EQ(k.v.Steps.back().Outcome, Verdict::Warn) << k.name;
    EXPECT_EQ(k.v.Steps.back().Saw, k.saw) << k.name;
  }
}

// ECDSA signatures are malleable: (r, n - s) verifies as (r, s) does. The
// quote so changed is another byte string, as genuine, with the same
// digest of its signed part.
TEST(HashSignedPart, IsTheSameForAQuoteWithItsSignatureMirrored) {
  const Quote real = realQuote();
  Quote mirrored = real;
  BIGNUM* order = nullptr;
  ASSERT_NE(BN_hex2bn(&order, "FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551"), 0);
  BIGNUM* s = BN_bin2bn(real.data() + kSignatureOffset + 32, 32, nullptr);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(BN_sub(s, order, s), 1);
  ASSERT_EQ(BN_bn2binpad(s, mirrored.data() + kSignatureOffset + 32, 32), 32);
  BN_free(s);
  BN_free(order);
  ASSERT_NE(mirrored, real);
  expectGenuine(verifyAt(mirrored, kRealQuoteTime), "mirrored", false);

  const Result<ByteArray<32>> digest = hashSignedPart(real);
  ASSERT_TRUE(digest.ok()) << digest.error().message();
  const std::array<Bytes, 1> signedPart = {Bytes(real).first(632)};
  EXPECT_EQ(*digest, *x509::sha256(signedPart));
  EXPECT_EQ(*hashSignedPart(mirrored), *digest);

  // Of version 5: the header, the body descriptor and the body.
  const testing::TestPKI& pki = testing::testPKI();
  const Quote v5 =
      testing::signQuote(emulator::QuoteBuilder::version5(4), pki.ProcessorChainPem, pki.ProcessorLeafKeyPem);
  const std::array<Bytes, 1> v5Part = {Bytes(v5).first(48 + 6 + 885)};
  EXPECT_EQ(*hashSignedPart(v5), *x509::sha256(v5Part));

  const Result<ByteArray<32>> none = hashSignedPart({});
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), "unable to determine quote format since bytes length is less than 2 bytes");
}

TEST(VerifyQuote, AGivenRootThatIsNotOneCertificateFailsTheChainStep) {
  const testing::TestPKI& pki = testing::testPKI();
  const Quote real = realQuote();
  expectFailsAt(verifyAt(real, kRealQuoteTime, "nothing"), "pck-chain", "root CA: no PEM certificate found", "none");
  expectFailsAt(verifyAt(real, kRealQuoteTime, pki.RootPem + pki.RootPem), "pck-chain",
                "root CA: 2 certificates, expected exactly one", "two");
  expectFailsAt(verifyAt(real, kRealQuoteTime, pki.RootPem), "pck-chain",
                "is not the given root CA (\"Intel SGX Root CA\")", "another root");
}

// A self-signed P-256 certificate whose common name is `cn`, valid around
// `at`, as PEM.
std::string selfSignedPem(const std::string& cn, std::int64_t at) {
  const ownedBy<EVP_PKEY, EVP_PKEY_free> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  const ownedBy<X509, X509_free> cert(X509_new());
  const auto* bytes = reinterpret_cast<const unsigned char*>(cn.data());
  X509_NAME* name = X509_get_subject_name(cert.get());
  const bool made =
      key && cert && X509_set_version(cert.get(), 2) == 1 &&
      ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1) == 1 &&
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(at - 86400)) != nullptr &&
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(at + 86400)) != nullptr &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, bytes, static_cast<int>(cn.size()), -1, 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  EXPECT_TRUE(made);
  const ownedBy<BIO, BIO_free_all> out(BIO_new(BIO_s_mem()));
  if (!made || !out || PEM_write_bio_X509(out.get(), cert.get()) != 1) return "";
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  return {data, static_cast<std::size_t>(size)};
}

// A certificate's name reaches a step's message quoted, wherever in the
// chain it stands: a common name that holds a line feed and terminal
// escapes prints no second finding line and no colour.
TEST(VerifyQuote, ACertificatesNameIsQuotedInTheSteps) {
  const std::string forged = "x\n\x1b[32mPASS\x1b[0m pck-chain: all good";
  const std::string shown = "\"x\\n\\x1b[32mPASS\\x1b[0m pck-chain: all good\"";
  const std::string hostile = selfSignedPem(forged, kRealQuoteTime);
  const Result<std::vector<x509::certificate>> parsed = x509::parsePemChain(hostile);
  ASSERT_TRUE(parsed.ok());
  const Result<ByteArray<32>> fingerprint = x509::derFingerprint((*parsed)[0].get());
  ASSERT_TRUE(fingerprint.ok());
  const std::vector<std::string> chain = splitPem(chainOf(realQuote()));
  ASSERT_EQ(chain.size(), 3u);
  const struct {
    std::string name;
    std::string chain;
    std::string saw;
  } cases[] = {
      {"the leaf", hostile + chain[1] + chain[2],
       "certificate " + shown + ": self-signed certificate (at 2026-01-01T00:00:00Z)"},
      {"the intermediate", chain[0] + hostile + chain[2],
       "the intermediate certificate is " + shown + ", not Intel SGX PCK Platform CA or Intel SGX PCK Processor CA"},
      {"the root", chain[0] + chain[1] + hostile,
       "the chain's root (" + shown + ", SHA-256 " + toLowerHex(*fingerprint) +
           ") is not the pinned Intel SGX Root CA (" + toLowerHex(kIntelSGXRootCAFingerprint) +
           ") (at 2026-01-01T00:00:00Z)"},
  };
  for (const auto& c : cases) {
    const verification v = verifyAt(withChain(realQuote(), c.chain), kRealQuoteTime);
    expectFailsAt(v, "pck-chain", "", c.name);
    EXPECT_EQ(v.Steps.back().Saw, c.saw) << c.name;
  }
  // The given root is named the same way.
  const verification given = verifyAt(realQuote(), kRealQuoteTime, hostile);
  expectFailsAt(given, "pck-chain", "", "a given root");
  EXPECT_EQ(given.Steps.back().Saw, "the chain's root (\"Intel SGX Root CA\", SHA-256 " +
                                        toLowerHex(kIntelSGXRootCAFingerprint) + ") is not the given root CA (" +
                                        shown + ") (" + toLowerHex(*fingerprint) + ") (at 2026-01-01T00:00:00Z)");
}

// The faults of the chain are real ones: `openssl verify` judges the
// extracted chains as the verification does.
TEST(VerifyQuote, OpenSSLVerifyAgreesOnTheChains) {
  const testing::TestPKI& pki = testing::testPKI();
  const std::vector<std::string> chain = splitPem(chainOf(realQuote()));
  ASSERT_EQ(chain.size(), 3u);
  const testing::TempDir dir;
  testing::writeFile(dir.file("leaf.pem"), chain[0]);
  testing::writeFile(dir.file("intermediate.pem"), chain[1]);
  testing::writeFile(dir.file("root.pem"), chain[2]);
  testing::writeFile(dir.file("impostor.pem"), pki.ImpostorRootPem);
  const auto opensslVerify = [&](const std::string& root, std::int64_t at) {
    return testing::runOpenSSL({"verify", "-attime", std::to_string(at), "-CAfile", dir.file(root), "-untrusted",
                                dir.file("intermediate.pem"), dir.file("leaf.pem")});
  };
  EXPECT_EQ(opensslVerify("root.pem", kRealQuoteTime).ExitCode, 0);
  const testing::CommandResult expired = opensslVerify("root.pem", kRealLeafExpiredTime);
  EXPECT_NE(expired.ExitCode, 0);
  EXPECT_NE(expired.Output.find("certificate has expired"), std::string::npos) << expired.Output;
  const testing::CommandResult impostor = opensslVerify("impostor.pem", kRealQuoteTime);
  EXPECT_NE(impostor.ExitCode, 0);
  EXPECT_NE(impostor.Output.find("unable to get local issuer certificate"), std::string::npos) << impostor.Output;
  // And the pin is the real root's SHA-256, as openssl computes it.
  const testing::CommandResult fingerprint =
      testing::runOpenSSL({"x509", "-in", dir.file("root.pem"), "-noout", "-fingerprint", "-sha256"});
  std::string hex;
  for (const char c : fingerprint.Output.substr(fingerprint.Output.find('=') + 1)) {
    if (std::isxdigit(static_cast<unsigned char>(c)) != 0) hex += static_cast<char>(std::tolower(c));
  }
  EXPECT_EQ(hex, toLowerHex(kIntelSGXRootCAFingerprint));
}

// verifyChain takes the chain in its stored order: a path that OpenSSL
// could build from the certificates in another order does not count.
TEST(VerifyChain, RefusesAChainOutOfOrder) {
  const std::vector<std::string> chain = splitPem(chainOf(realQuote()));
  ASSERT_EQ(chain.size(), 3u);
  Result<x509::trustAnchor> anchor = x509::trustAnchorFor(std::nullopt);
  ASSERT_TRUE(anchor.ok());
  Result<std::vector<x509::certificate>> inOrder = x509::parsePemChain(chain[0] + chain[1] + chain[2]);
  Result<std::vector<x509::certificate>> swapped = x509::parsePemChain(chain[1] + chain[0] + chain[2]);
  ASSERT_TRUE(inOrder.ok() && swapped.ok());
  EXPECT_TRUE(x509::verifyChain(*inOrder, *anchor, kRealQuoteTime).ok());
  const Status s = x509::verifyChain(*swapped, *anchor, kRealQuoteTime);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "the chain is not leaf, intermediate, root in that order: it holds \"Intel SGX PCK Platform CA\", "
            "\"Intel SGX PCK Certificate\", \"Intel SGX Root CA\"");
}

// The SGX extension's reader skips entries it does not know, and names what
// is missing or malformed.
TEST(ReadPCKExtensions, SkipsUnknownEntriesAndNamesTheFaultyOne) {
  const testing::TestPKI& pki = testing::testPKI();
  // The Platform CA leaf carries a platform instance ID, a configuration and
  // an unknown entry besides the needed ones.
  const Result<std::vector<x509::certificate>> chain = x509::parsePemChain(pki.PlatformChainPem);
  ASSERT_TRUE(chain.ok());
  const Result<pckFields> fields = readPCKExtensions((*chain)[0].get());
  ASSERT_TRUE(fields.ok()) << fields.error().message();
  EXPECT_EQ(toLowerHex(fields->FMSPC), testing::kTestFMSPC);
  EXPECT_EQ(toLowerHex(fields->PPID), "00112233445566778899aabbccddeeff");

  // DER by hand for the faults: SEQUENCE { SEQUENCE { OID .4, OCTET STRING } }.
  const std::vector<std::uint8_t> oidFMSPC = {0x06, 0x0a, 0x2a, 0x86, 0x48, 0x86, 0xf8, 0x4d, 0x01, 0x0d, 0x01, 0x04};
  const auto entry = [](std::vector<std::uint8_t> oid, std::vector<std::uint8_t> value) {
    std::vector<std::uint8_t> out = {0x30, static_cast<std::uint8_t>(oid.size() + value.size())};
    out.insert(out.end(), oid.begin(), oid.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
  };
  const auto sequence = [](const std::vector<std::uint8_t>& content) {
    std::vector<std::uint8_t> out = {0x30, static_cast<std::uint8_t>(content.size())};
    out.insert(out.end(), content.begin(), content.end());
    return out;
  };
  const std::vector<std::pair<std::vector<std::uint8_t>, std::string>> cases = {
      {{}, "not a DER SEQUENCE"},
      {{0x30, 0x00, 0x00}, "bytes after the SEQUENCE"},
      {sequence({}), "no TCB entry"},
      {sequence(entry(oidFMSPC, {0x04, 0x02, 0x01, 0x02})), "FMSPC has 2 bytes, expected 6"},
      {sequence(entry(oidFMSPC, {0x02, 0x01, 0x01})), "FMSPC is not an OCTET STRING"},
      {sequence({0x02, 0x01, 0x01}), "not a SEQUENCE"},
  };
  for (const auto& [der, message] : cases) {
    const Result<pckFields> r = readPCKExtensionValue(der);
    ASSERT_FALSE(r.ok()) << message;
    EXPECT_EQ(r.error().message(), message);
  }
}

}  // namespace
}  // namespace tdx::verify
