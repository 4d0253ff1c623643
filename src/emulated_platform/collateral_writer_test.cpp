// The collateral written for a test PKI, judged by the verifier on a quote
// of that platform signed through the same PKI: each TCB status comes out
// as the verifier's final status, dates bound it, and the older levels
// catch a TD below the emulated one.
#include "emulated_platform/collateral_writer.h"

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/verify.h>
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "tool_support/kernel.h"
#include "verify/collateral.h"

namespace tdx::emulator {
namespace {

using verify::Verdict;

// Issued ten days before the time the test PKI's certificates are judged at.
constexpr std::int64_t kIssued = testing::kTestPKITime - 10LL * 24 * 60 * 60;

// The test PKI's root, Platform CA and its leaf, with a TCB signing
// certificate issued by the root for these tests.
EmulatedPki makePki(const testing::TempDir& dir) {
  const testing::TestPKI& t = testing::testPKI();
  const auto read = [](const std::string& path) { return *testing::readFile(path); };
  const auto credential = [&](const std::string& name) {
    return PkiCredential{read(t.Dir + "/" + name + ".pem"), read(t.Dir + "/" + name + ".key")};
  };
  testing::writeFile(dir.file("index.txt"), std::string());
  testing::writeFile(dir.file("serial"), std::string("2000\n"));
  testing::writeFile(dir.file("ca.cnf"), "[ca]\ndefault_ca = tcb\n[tcb]\ndatabase = " + dir.file("index.txt") +
                                             "\nserial = " + dir.file("serial") + "\nnew_certs_dir = " + dir.path() +
                                             "\ndefault_md = sha256\npolicy = any\n[any]\ncommonName = supplied\n"
                                             "[signing]\nbasicConstraints = critical,CA:FALSE\n"
                                             "keyUsage = critical,digitalSignature,nonRepudiation\n");
  const std::vector<std::vector<std::string>> steps = {
      {"genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", dir.file("tcb.key")},
      {"req", "-new", "-key", dir.file("tcb.key"), "-subj",
       "/CN=Intel SGX TCB Signing/O=Intel Corporation/L=Santa Clara/ST=CA/C=US", "-out", dir.file("tcb.csr")},
      {"ca", "-batch", "-notext", "-config", dir.file("ca.cnf"), "-extensions", "signing", "-in", dir.file("tcb.csr"),
       "-out", dir.file("tcb.pem"), "-cert", t.Dir + "/root.pem", "-keyfile", t.Dir + "/root.key", "-startdate",
       "20250101000000Z", "-enddate", "20350101000000Z"},
  };
  for (const std::vector<std::string>& step : steps) {
    const testing::CommandResult r = testing::runOpenSSL(step);
    EXPECT_EQ(r.ExitCode, 0) << step.front() << ": " << r.Output;
  }
  return {credential("root"), credential("platform_ca"), credential("platform_leaf"),
          PkiCredential{read(dir.file("tcb.pem")), read(dir.file("tcb.key"))}};
}

// What the test leaf's SGX extension states.
PlatformTcb testPlatform() {
  PlatformTcb p;
  p.fmspc = {0x00, 0x90, 0x6e, 0xd5, 0x00, 0x00};
  p.pceId = {0x00, 0x00};
  p.pceSvn = testing::kTestPCESVN;
  for (std::size_t i = 0; i < p.sgxTcbSvns.size(); ++i) p.sgxTcbSvns[i] = static_cast<std::uint8_t>(i + 21);
  return p;
}

// A quote of the trust domain `td`, its QE report that of the test quoting
// enclave at ISVSVN `qeSvn`, signed through the test PKI's Platform CA leaf.
std::vector<std::uint8_t> quoteOf(const TdIdentity& td, std::uint16_t qeSvn = kTestQeIsvSvn) {
  QuoteBuilder b;
  b.fill(0);
  b.setBody(48, td.teeTcbSvn);
  b.setBody(112, td.mrSignerSeam);
  b.setBody(160, td.seamAttributes);
  const auto littleEndian = [](std::span<std::uint8_t> at, std::uint32_t value) {
    for (std::uint8_t& byte : at) {
      byte = static_cast<std::uint8_t>(value);
      value >>= 8U;
    }
  };
  const testing::TestPKI& pki = testing::testPKI();
  return testing::signQuote(b, pki.PlatformChainPem, pki.PlatformLeafKeyPem, [&](std::span<std::uint8_t, 384> r) {
    littleEndian(r.subspan(16, 4), kTestQeMiscSelect);
    std::copy(kTestQeAttributes.begin(), kTestQeAttributes.end(), r.begin() + 48);
    std::copy(kTestQeMrSigner.begin(), kTestQeMrSigner.end(), r.begin() + 128);
    littleEndian(r.subspan(256, 2), kTestQeIsvProdId);
    littleEndian(r.subspan(258, 2), qeSvn);
  });
}

class CollateralWriter : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    pki_ = new EmulatedPki(makePki(*dir_));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  static verify::verification verified(const std::vector<std::uint8_t>& quote, const std::string& document,
                                       std::int64_t at) {
    Result<verify::collateral> c =
        verify::parseCollateral(Bytes(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
    EXPECT_TRUE(c.ok()) << c.error().message();
    verify::verifyOptions options;
    options.RootCAPem = testing::testPKI().RootPem;
    options.Collateral = *c;
    options.At = at;
    return verify::verifyQuote(quote, options);
  }

  static std::string collateral(TcbStatus status, const TdIdentity& td = emulatedTd(sampleMeasurements())) {
    Result<std::string> c = collateralFor(*pki_, testPlatform(), td, status, kIssued);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : std::string();
  }

  static testing::TempDir* dir_;
  static EmulatedPki* pki_;
};

testing::TempDir* CollateralWriter::dir_ = nullptr;
EmulatedPki* CollateralWriter::pki_ = nullptr;

std::string stepsText(const verify::verification& v) {
  std::string text;
  for (const verify::stepResult& s : v.Steps) {
    text += std::string(s.Outcome == Verdict::Ok     ? "ok"
                        : s.Outcome == Verdict::Warn ? "warn"
                                                     : "FAIL") +
            " " + s.Check + ": " + s.Saw + "\n";
  }
  return text;
}

std::vector<std::string> checks(const verify::verification& v) {
  std::vector<std::string> names;
  for (const verify::stepResult& s : v.Steps) names.push_back(s.Check);
  return names;
}

const std::vector<std::string> kAllSteps = {"header",          "pck-chain",    "qe-report",   "attestation-key",
                                            "quote-signature", "tcb-info",     "qe-identity", "revocation",
                                            "qe-tcb",          "platform-tcb", "tdx-module",  "tcb-status"};

TEST_F(CollateralWriter, EachStatusIsTheVerifiersFinalStatus) {
  struct statusCase {
    TcbStatus status;
    Verdict verdict;  // of the final tcb-status step
    std::vector<std::string> advisories;
  };
  const statusCase kCases[] = {
      {TcbStatus::kUpToDate, Verdict::Ok, {}},
      {TcbStatus::kSWHardeningNeeded, Verdict::Warn, {"EMULATED-SA-00001"}},
      {TcbStatus::kConfigurationNeeded, Verdict::Warn, {"EMULATED-SA-00002"}},
      {TcbStatus::kConfigurationAndSWHardeningNeeded, Verdict::Warn, {"EMULATED-SA-00001", "EMULATED-SA-00002"}},
      {TcbStatus::kOutOfDate, Verdict::Fail, {"EMULATED-SA-00003"}},
      {TcbStatus::kOutOfDateConfigurationNeeded, Verdict::Fail, {"EMULATED-SA-00002", "EMULATED-SA-00003"}},
  };
  ASSERT_EQ(std::size(kCases) + 1, tcbStatusNames().size());
  const std::vector<std::uint8_t> quote = quoteOf(emulatedTd(sampleMeasurements()));
  for (const statusCase& c : kCases) {
    const std::string name(tcbStatusNames()[static_cast<std::size_t>(c.status)].first);
    const verify::verification v = verified(quote, collateral(c.status), testing::kTestPKITime);
    EXPECT_EQ(checks(v), kAllSteps) << name << "\n" << stepsText(v);
    for (std::size_t i = 0; i + 1 < v.Steps.size(); ++i) {
      const bool platform = v.Steps[i].Check == "platform-tcb";
      EXPECT_EQ(v.Steps[i].Outcome, platform && c.verdict != Verdict::Ok ? Verdict::Warn : Verdict::Ok) << name << "\n"
                                                                                                        << stepsText(v);
    }
    ASSERT_TRUE(v.TCB.has_value()) << name << "\n" << stepsText(v);
    EXPECT_EQ(v.TCB->Status, name);
    EXPECT_EQ(v.TCB->AdvisoryIDs, c.advisories) << name;
    EXPECT_EQ(v.TCB->TcbDate, verify::formatDocumentTime(kIssued - kIssued % 86400)) << name;
    EXPECT_EQ(v.Steps.back().Outcome, c.verdict) << name << "\n" << stepsText(v);
    EXPECT_EQ(v.Accepted, c.verdict != Verdict::Fail) << name;
  }
}

TEST_F(CollateralWriter, RevokedListsThePckCertificate) {
  const verify::verification v =
      verified(quoteOf(emulatedTd(sampleMeasurements())), collateral(TcbStatus::kRevoked), testing::kTestPKITime);
  ASSERT_FALSE(v.Steps.empty());
  EXPECT_EQ(v.Steps.back().Check, "revocation") << stepsText(v);
  EXPECT_EQ(v.Steps.back().Outcome, Verdict::Fail);
  EXPECT_EQ(v.Steps.back().Saw, "the PCK certificate is revoked (pck_crl)");
  EXPECT_TRUE(v.Genuine);
  EXPECT_FALSE(v.Accepted);
}

// Current from the issue to 30 days on, both ends included.
TEST_F(CollateralWriter, IsCurrentForThirtyDays) {
  const std::string document = collateral(TcbStatus::kUpToDate);
  const std::vector<std::uint8_t> quote = quoteOf(emulatedTd(sampleMeasurements()));
  const std::string window = "issued 2029-12-22T00:00:00Z, next update 2030-01-21T00:00:00Z";
  const struct {
    std::int64_t at;
    std::string fault;  // of the tcb-info step; empty: every step passes
  } kCases[] = {
      {kIssued, ""},
      {kIssued + kCollateralLifetime, ""},
      {kIssued - 1, "tcb_info not yet valid at 2029-12-21T23:59:59Z: " + window},
      {kIssued + kCollateralLifetime + 1, "tcb_info expired at 2030-01-21T00:00:01Z: " + window},
  };
  for (const auto& c : kCases) {
    const verify::verification v = verified(quote, document, c.at);
    if (c.fault.empty()) {
      EXPECT_EQ(checks(v), kAllSteps) << stepsText(v);
      EXPECT_TRUE(v.Accepted) << stepsText(v);
    } else {
      ASSERT_FALSE(v.Steps.empty());
      EXPECT_EQ(v.Steps.back().Check, "tcb-info") << stepsText(v);
      EXPECT_EQ(v.Steps.back().Saw, c.fault);
    }
  }
}

// One SVN below the emulated one meets the level under it, OutOfDate.
TEST_F(CollateralWriter, OlderLevelsAreOutOfDate) {
  const struct {
    const char* step;
    std::function<void(TdIdentity&, std::uint16_t&)> lower;
  } kCases[] = {
      {"platform-tcb", [](TdIdentity& td, std::uint16_t&) { td.teeTcbSvn[5] = 2; }},
      {"tdx-module", [](TdIdentity& td, std::uint16_t&) { td.teeTcbSvn[0] = 2; }},
      {"qe-tcb", [](TdIdentity&, std::uint16_t& qeSvn) { qeSvn = kTestQeIsvSvn - 1; }},
  };
  const std::string document = collateral(TcbStatus::kUpToDate);
  for (const auto& c : kCases) {
    TdIdentity td = emulatedTd(sampleMeasurements());
    std::uint16_t qeSvn = kTestQeIsvSvn;
    c.lower(td, qeSvn);
    const verify::verification v = verified(quoteOf(td, qeSvn), document, testing::kTestPKITime);
    ASSERT_EQ(checks(v), kAllSteps) << c.step << "\n" << stepsText(v);
    const auto lowered = std::find_if(v.Steps.begin(), v.Steps.end(), [&](const auto& s) { return s.Check == c.step; });
    EXPECT_EQ(lowered->Outcome, Verdict::Warn) << stepsText(v);
    EXPECT_TRUE(lowered->Saw.find("OutOfDate (tcbDate 2028-12-22T00:00:00Z") != std::string::npos) << lowered->Saw;
    EXPECT_EQ(v.TCB->Status, "OutOfDate") << stepsText(v);
  }
}

TEST_F(CollateralWriter, RefusesAKeyOfAnotherCertificate) {
  EmulatedPki swapped = *pki_;
  swapped.tcbSigning.privateKeyPem = pki_->root.privateKeyPem;
  const Result<std::string> c =
      collateralFor(swapped, testPlatform(), emulatedTd(sampleMeasurements()), TcbStatus::kUpToDate, kIssued);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "the TCB signing key: not the key of its certificate");
}

TEST_F(CollateralWriter, WritesTheFile) {
  const std::string path = dir_->file("collateral.json");
  const TdIdentity td = emulatedTd(sampleMeasurements());
  ASSERT_TRUE(writeCollateral(realKernel(), path, *pki_, testPlatform(), td, TcbStatus::kUpToDate, kIssued).ok());
  const verify::verification v = verified(quoteOf(td), *testing::readFile(path), testing::kTestPKITime);
  EXPECT_TRUE(v.Accepted) << stepsText(v);

  const std::string missing = dir_->file("no/such/dir/collateral.json");
  const Status s = writeCollateral(realKernel(), missing, *pki_, testPlatform(), td, TcbStatus::kUpToDate, kIssued);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find(missing), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace tdx::emulator
