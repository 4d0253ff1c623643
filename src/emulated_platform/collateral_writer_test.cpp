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
#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include <tdx-evidence/verify.h>
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "tool_support/kernel.h"
#include "verify/collateral.h"
#include "verify/tcb_levels.h"

namespace tdx::emulator {
namespace {

using verify::Verdict;

// Issued ten days before the time the test PKI's certificates are judged at.
constexpr std::int64_t kIssued = testing::kTestPKITime - 10LL * 24 * 60 * 60;

// The test PKI's root, Platform CA, its leaf and TCB signing certificate.
EmulatedPki makePki() {
  const testing::TestPKI& t = testing::testPKI();
  // Dereferences the readFile result directly, so each named PEM and key file must exist in the
  // test PKI's directory.
  const auto read = [](const std::string& path) { return *testing::readFile(path); };
  const auto credential = [&](const std::string& name) {
    return PkiCredential{read(t.Dir + "/" + name + ".pem"), read(t.Dir + "/" + name + ".key")};
  };
  // The TCB signing credential comes from the test PKI's in-memory PEM strings rather than from
  // files, unlike the other three credentials.
  return {credential("root"), credential("platform_ca"), credential("platform_leaf"),
          PkiCredential{t.TcbSigningPem, t.TcbSigningKeyPem}};
}

// What the test leaf's SGX extension states.
PlatformTcb testPlatform() {
  PlatformTcb p;
  p.fmspc = {0x00, 0x90, 0x6e, 0xd5, 0x00, 0x00};
  p.pceId = {0x00, 0x00};
  p.pceSvn = testing::kTestPCESVN;
  // Gives each SGX component SVN a distinct value (21, 22, 23, …), so a level that matched the
  // wrong component would not match by chance.
  for (std::size_t i = 0; i < p.sgxTcbSvns.size(); ++i) p.sgxTcbSvns[i] = static_cast<std::uint8_t>(i + 21);
  return p;
}

// A quote of the trust domain `td`, its QE report that of the test quoting
// enclave at ISVSVN `qeSvn`, signed through the test PKI's Platform CA leaf.
std::vector<std::uint8_t> quoteOf(const TdIdentity& td, std::uint16_t qeSvn = kTestQeIsvSvn) {
  QuoteBuilder b;
  // Zeroes the whole quote first, so only the TD fields set below and the QE report fields written
  // in the callback differ from zero.
  b.fill(0);
  b.setBody(48, td.teeTcbSvn);
  b.setBody(112, td.mrSignerSeam);
  b.setBody(160, td.seamAttributes);
  // Writes `value` low byte first across the whole span. For example, 0x0102 over two bytes gives
  // 02 01; bytes past the value's width become zero.
  const auto littleEndian = [](std::span<std::uint8_t> at, std::uint32_t value) {
    for (std::uint8_t& byte : at) {
      byte = static_cast<std::uint8_t>(value);
      value >>= 8U;
    }
  };
  const testing::TestPKI& pki = testing::testPKI();
  // signQuote hands this callback the 384-byte QE report to fill before signing, so the verifier's
  // qe-tcb step sees the test quoting enclave's identity at ISVSVN `qeSvn`.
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
  // Builds the temporary directory and the PKI once for the whole suite, since every test reuses
  // the same PKI; they are freed in TearDownTestSuite.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    pki_ = new EmulatedPki(makePki());
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete dir_;
  }

  static verify::collateral parsed(const std::string& document) {
    Result<verify::collateral> c =
        verify::parseCollateral(Bytes(reinterpret_cast<const std::uint8_t*>(document.data()), document.size()));
    // EXPECT rather than ASSERT because the helper must return a value. On a parse failure an
    // empty collateral is returned, and verification then fails where the test can see it.
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : verify::collateral{};
  }

  static verify::verification verified(const std::vector<std::uint8_t>& quote, const verify::collateral& c,
                                       std::int64_t at) {
    verify::verifyOptions options;
    options.RootCAPem = testing::testPKI().RootPem;
    options.Collateral = c;
    options.At = at;
    return verify::verifyQuote(quote, options);
  }

  // Parses the JSON document first, so a test can hand over the writer's output as it stands.
  static verify::verification verified(const std::vector<std::uint8_t>& quote, const std::string& document,
                                       std::int64_t at) {
    return verified(quote, parsed(document), at);
  }

  // Unless a test supplies its own TD, collateral is written for the sample measurements' emulated
  // TD. It is always dated kIssued, which is what the validity-window test relies on.
  static std::string collateral(const CollateralChoices& choices,
                                const TdIdentity& td = emulatedTd(sampleMeasurements())) {
    Result<std::string> c = collateralFor(*pki_, testPlatform(), td, choices, kIssued);
    EXPECT_TRUE(c.ok()) << c.error().message();
    return c.ok() ? *c : std::string();
  }

  static testing::TempDir* dir_;
  static EmulatedPki* pki_;
};

// Start as null; SetUpTestSuite fills them before any test runs.
testing::TempDir* CollateralWriter::dir_ = nullptr;
EmulatedPki* CollateralWriter::pki_ = nullptr;

// Renders each step as "ok|warn|FAIL check: saw", one per line, so failure messages show how far
// verification got.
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

// The full sequence of checks when verification runs to the end. A verifier that stops at a
// failing step reports a shorter list, which is how the other tests find the failing step.
const std::vector<std::string> kAllSteps = {"header",          "pck-chain",    "qe-report",   "attestation-key",
                                            "quote-signature", "tcb-info",     "qe-identity", "revocation",
                                            "qe-tcb",          "platform-tcb", "tdx-module",  "tcb-status"};

// The platform's level has the status asked for, and the statuses that a
// newer TCB lifts have that newer level above it (the platform's then half
// a year older); a Revoked level revokes no certificate.
TEST_F(CollateralWriter, EachStatusIsTheVerifiersFinalStatus) {
  // One row per TCB status, giving the verdict expected from the verifier and the shape of the TCB
  // info the writer should produce.
  struct statusCase {
    TcbStatus status;
    Verdict verdict;  // of the final tcb-status step
    std::vector<std::string> advisories;
    std::vector<std::string> levels;  // the tcbStatus of each platform level of the TCB info
  };
  const std::string kUp = "UpToDate";
  const std::string kOld = "OutOfDate";
  const statusCase kCases[] = {
      {TcbStatus::kUpToDate, Verdict::Ok, {}, {kUp, kOld}},
      {TcbStatus::kSWHardeningNeeded, Verdict::Warn, {"EMULATED-SA-00001"}, {"SWHardeningNeeded", kOld}},
      {TcbStatus::kConfigurationNeeded, Verdict::Warn, {"EMULATED-SA-00002"}, {"ConfigurationNeeded", kOld}},
      {TcbStatus::kConfigurationAndSWHardeningNeeded,
       Verdict::Warn,
       {"EMULATED-SA-00001", "EMULATED-SA-00002"},
       {"ConfigurationAndSWHardeningNeeded", kOld}},
      {TcbStatus::kOutOfDate, Verdict::Fail, {"EMULATED-SA-00003"}, {kUp, kOld, kOld}},
      {TcbStatus::kOutOfDateConfigurationNeeded,
       Verdict::Fail,
       {"EMULATED-SA-00002", "EMULATED-SA-00003"},
       {"ConfigurationNeeded", "OutOfDateConfigurationNeeded", kOld}},
      {TcbStatus::kRevoked, Verdict::Fail, {}, {kUp, "Revoked", kOld}},
  };
  ASSERT_EQ(std::size(kCases), tcbStatusNames().size());
  const std::vector<std::uint8_t> quote = quoteOf(emulatedTd(sampleMeasurements()));
  const TdIdentity td = emulatedTd(sampleMeasurements());
  for (const statusCase& c : kCases) {
    const std::string name(tcbStatusNames()[static_cast<std::size_t>(c.status)].first);
    const std::string document = collateral({.tcbStatus = c.status});
    const verify::verification v = verified(quote, document, testing::kTestPKITime);
    EXPECT_EQ(checks(v), kAllSteps) << name << "\n" << stepsText(v);
    for (std::size_t i = 0; i + 1 < v.Steps.size(); ++i) {
      const bool platform = v.Steps[i].Check == "platform-tcb";
      // Every step before the final one passes, except platform-tcb, which warns whenever the
      // final status is not plainly Ok.
      EXPECT_EQ(v.Steps[i].Outcome, platform && c.verdict != Verdict::Ok ? Verdict::Warn : Verdict::Ok) << name << "\n"
                                                                                                        << stepsText(v);
    }
    ASSERT_TRUE(v.TCB.has_value()) << name << "\n" << stepsText(v);
    EXPECT_EQ(v.TCB->Status, name);
    EXPECT_EQ(v.TCB->AdvisoryIDs, c.advisories) << name;
    // Rounds kIssued down to midnight UTC. For example, a kIssued of 5 days plus 3600 s gives
    // newest = 5 × 86400.
    const std::int64_t newest = kIssued - kIssued % 86400;
    // With three levels the platform sits one level below the newest, so its tcbDate is 180 days
    // before `newest`; with two levels it is the newest level itself.
    EXPECT_EQ(v.TCB->TcbDate, formatRFC3339(c.levels.size() == 3 ? newest - std::int64_t{180} * 86400 : newest))
        << name;
    EXPECT_EQ(v.Steps.back().Outcome, c.verdict) << name << "\n" << stepsText(v);
    EXPECT_EQ(v.Accepted, c.verdict != Verdict::Fail) << name;

    // The levels as a verifier matches them: the platform meets its own,
    // and one update on (each SGX component SVN and the PCESVN one higher)
    // the newest.
    const nlohmann::json fields = nlohmann::json::parse(document);
    const Result<verify::tcbInfoDocument> info = verify::parseTcbInfo(fields["tcb_info"].get<std::string>());
    ASSERT_TRUE(info.ok()) << info.error().message();
    std::vector<std::string> statuses;
    for (const verify::platformTcbLevel& level : info->TcbLevels) statuses.push_back(level.Result.Status);
    EXPECT_EQ(statuses, c.levels) << name;
    verify::platformTcb platform;
    const auto emulated = testPlatform();
    std::copy(emulated.sgxTcbSvns.begin(), emulated.sgxTcbSvns.end(), platform.SGXComponents.begin());
    platform.PCESVN = emulated.pceSvn;
    std::copy(td.teeTcbSvn.begin(), td.teeTcbSvn.end(), platform.TEETCBSVN.begin());
    // The platform's own SVNs meet the second-to-last level: index 0 when there are two levels,
    // index 1 when a newer level stands above it.
    EXPECT_EQ(verify::matchPlatformLevel(info->TcbLevels, platform), &info->TcbLevels[c.levels.size() - 2]) << name;
    // Raising every SGX component SVN and the PCESVN by one must reach the first (newest) level in
    // every case.
    for (std::uint8_t& svn : platform.SGXComponents) ++svn;
    ++platform.PCESVN;
    EXPECT_EQ(verify::matchPlatformLevel(info->TcbLevels, platform), info->TcbLevels.data()) << name;
  }
}

// No level can stand above a platform whose SVNs are all at their largest.
TEST_F(CollateralWriter, RefusesALevelAboveTheLargestSvns) {
  // With every SVN at its type's maximum, no SVN can be one higher. A status that needs a newer
  // level above the platform therefore cannot be written, while UpToDate, which needs none, can.
  PlatformTcb top = testPlatform();
  top.sgxTcbSvns.fill(0xff);
  top.pceSvn = 0xffff;
  const TdIdentity td = emulatedTd(sampleMeasurements());
  const Result<std::string> c = collateralFor(*pki_, top, td, {.tcbStatus = TcbStatus::kOutOfDate}, kIssued);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(),
            "OutOfDate: no TCB level can stand above the platform's: its SGX TCB SVNs and PCESVN are all at their "
            "largest");
  // UpToDate needs no level above the platform, so the same maximal platform is accepted.
  EXPECT_TRUE(collateralFor(*pki_, top, td, {.tcbStatus = TcbStatus::kUpToDate}, kIssued).ok());
}

// --revoke-pck lists the PCK certificate whatever the level's status; a
// Revoked level alone fails at the final status.
TEST_F(CollateralWriter, ARevokedPckCertificateIsApartFromARevokedLevel) {
  // Each case names the step expected to fail last and what that step reports.
  const struct {
    CollateralChoices choices;
    const char* step;
    const char* saw;
  } kCases[] = {
      {{.tcbStatus = TcbStatus::kUpToDate, .revokePck = true},
       "revocation",
       "the PCK certificate is revoked (pck_crl)"},
      {{.tcbStatus = TcbStatus::kRevoked, .revokePck = true}, "revocation", "the PCK certificate is revoked (pck_crl)"},
      {{.tcbStatus = TcbStatus::kRevoked, .revokePck = false},
       "tcb-status",
       "Revoked (tcbDate 2029-06-25T00:00:00Z), never accepted"},
  };
  for (const auto& c : kCases) {
    const verify::verification v =
        verified(quoteOf(emulatedTd(sampleMeasurements())), collateral(c.choices), testing::kTestPKITime);
    // A revoked PCK certificate stops verification at the revocation step before tcb-status is
    // reached, whatever level status was written.
    ASSERT_FALSE(v.Steps.empty());
    EXPECT_EQ(v.Steps.back().Check, c.step) << stepsText(v);
    EXPECT_EQ(v.Steps.back().Outcome, Verdict::Fail);
    EXPECT_EQ(v.Steps.back().Saw, c.saw);
    // The quote is still genuine (its signatures and chain check out); only acceptance is refused.
    EXPECT_TRUE(v.Genuine);
    EXPECT_FALSE(v.Accepted);
  }
}

// Current from the issue to 30 days on, both ends included.
TEST_F(CollateralWriter, IsCurrentForThirtyDays) {
  // Default choices; the collateral carries the one window checked below.
  const std::string document = collateral({});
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
  // Each time is checked against the same document and quote, so only `at` changes between cases.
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
  // Each case lowers one SVN below the emulated value and names the step expected to see the older
  // level.
  const struct {
    const char* step;
    std::function<void(TdIdentity&, std::uint16_t&)> lower;
  } kCases[] = {
      {"platform-tcb", [](TdIdentity& td, std::uint16_t&) { td.teeTcbSvn[5] = 2; }},
      {"tdx-module", [](TdIdentity& td, std::uint16_t&) { td.teeTcbSvn[0] = 2; }},
      {"qe-tcb", [](TdIdentity&, std::uint16_t& qeSvn) { qeSvn = kTestQeIsvSvn - 1; }},
  };
  const std::string document = collateral({});
  for (const auto& c : kCases) {
    TdIdentity td = emulatedTd(sampleMeasurements());
    std::uint16_t qeSvn = kTestQeIsvSvn;
    // Applies the case's change to a fresh TD and the default QE SVN, so the cases do not affect
    // one another.
    c.lower(td, qeSvn);
    const verify::verification v = verified(quoteOf(td, qeSvn), document, testing::kTestPKITime);
    ASSERT_EQ(checks(v), kAllSteps) << c.step << "\n" << stepsText(v);
    // The assertion above guarantees every step is present, so this search always finds the named
    // step.
    const auto lowered = std::find_if(v.Steps.begin(), v.Steps.end(), [&](const auto& s) { return s.Check == c.step; });
    EXPECT_EQ(lowered->Outcome, Verdict::Warn) << stepsText(v);
    // The lowered component meets an older level, which reports OutOfDate with a tcbDate earlier
    // than the emulated level's.
    EXPECT_TRUE(lowered->Saw.find("OutOfDate (tcbDate 2028-12-22T00:00:00Z") != std::string::npos) << lowered->Saw;
    EXPECT_EQ(v.TCB->Status, "OutOfDate") << stepsText(v);
  }
}

// The red team's forgery: an OutOfDate TCB info made UpToDate and signed
// again with another key of the PKI, the QE identity alike. Only the TCB
// signing certificate, issued by the root, signs either; every other
// signer fails at the document's step, named.
TEST_F(CollateralWriter, OnlyTheTcbSigningCertificateSignsTheDocuments) {
  // Forges the TCB info, and then the QE identity, under each signer, and checks that the verifier
  // refuses every signer except the TCB signing certificate issued by the root.
  const testing::TestPKI& t = testing::testPKI();
  const std::string& root = t.RootPem;
  const std::string leaf = pki_->pckLeaf.certificatePem;
  struct signerCase {
    const char* name;
    std::string chain;  // the issuer chain given with the document
    std::string key;    // that signs it
    TcbStatus status;   // of the collateral forged
    std::string fault;  // after "FIELD_issuer_chain: "; empty: the documents verify
  };
  const std::string notTcbSigning = ", not a TCB signing certificate (CN Intel SGX TCB Signing)";
  const signerCase kCases[] = {
      {"the TCB signing certificate", t.TcbSigningPem + root, t.TcbSigningKeyPem, TcbStatus::kOutOfDate, ""},
      {"the PCK leaf with its chain", t.PlatformChainPem, t.PlatformLeafKeyPem, TcbStatus::kOutOfDate,
       "3 certificates (\"Intel SGX PCK Certificate\", \"Intel SGX PCK Platform CA\", \"Intel SGX Root CA\"), expected "
       "the TCB "
       "signing certificate and the root"},
      {"the PCK leaf with the root", leaf + root, t.PlatformLeafKeyPem, TcbStatus::kOutOfDate,
       "the signer is \"Intel SGX PCK Certificate\"" + notTcbSigning},
      {"a revoked PCK leaf", t.PlatformChainPem, t.PlatformLeafKeyPem, TcbStatus::kRevoked,
       "3 certificates (\"Intel SGX PCK Certificate\", \"Intel SGX PCK Platform CA\", \"Intel SGX Root CA\"), expected "
       "the TCB "
       "signing certificate and the root"},
      {"the Platform CA", t.PlatformCaPem + root, t.PlatformCaKeyPem, TcbStatus::kOutOfDate,
       "the signer is \"Intel SGX PCK Platform CA\"" + notTcbSigning},
      {"the root alone", root, t.RootKeyPem, TcbStatus::kOutOfDate,
       "1 certificate (\"Intel SGX Root CA\"), expected the TCB signing certificate and the root"},
      {"the TCB signing certificate and two roots", t.TcbSigningPem + root + root, t.TcbSigningKeyPem,
       TcbStatus::kOutOfDate,
       "3 certificates (\"Intel SGX TCB Signing\", \"Intel SGX Root CA\", \"Intel SGX Root CA\"), expected the TCB "
       "signing "
       "certificate and the root"},
      {"a TCB signing name issued by the Platform CA", t.TcbSigningUnderPlatformCaPem + root, t.TcbSigningKeyPem,
       TcbStatus::kOutOfDate, "certificate \"Intel SGX TCB Signing\": unable to get local issuer certificate"},
      {"a TCB signing name on a CA", t.TcbSigningCaPem + root, t.TcbSigningKeyPem, TcbStatus::kOutOfDate,
       "the signer \"Intel SGX TCB Signing\" is a CA (basic constraints CA:TRUE)"},
      {"a TCB signing name without basic constraints", t.TcbSigningUnconstrainedPem + root, t.TcbSigningKeyPem,
       TcbStatus::kOutOfDate, "the signer \"Intel SGX TCB Signing\" has no basic constraints"},
      {"a TCB signing name without the digital-signature usage", t.TcbSigningNoSignaturePem + root, t.TcbSigningKeyPem,
       TcbStatus::kOutOfDate, "the signer \"Intel SGX TCB Signing\" has no digitalSignature in its key usage"},
  };
  const std::vector<std::uint8_t> quote = quoteOf(emulatedTd(sampleMeasurements()));
  for (const signerCase& k : kCases) {
    SCOPED_TRACE(k.name);
    // Aggregate initialisation fills tcbStatus, the first member of CollateralChoices.
    const verify::collateral genuine = parsed(collateral(CollateralChoices{k.status}));
    verify::collateral forged = genuine;
    const std::string outOfDate = "\"tcbStatus\":\"OutOfDate\",\"advisoryIDs\"";
    // The platform's levels come last, after the TDX module's.
    const std::size_t at = forged.TcbInfo.find(outOfDate, forged.TcbInfo.rfind("\"tcbLevels\":"));
    // Only OutOfDate collateral is rewritten to UpToDate. The Revoked case keeps its own status
    // but is still re-signed with the case's key and given its chain.
    if (k.status == TcbStatus::kOutOfDate) {
      ASSERT_NE(at, std::string::npos) << forged.TcbInfo;
      forged.TcbInfo.replace(at, outOfDate.size(), "\"tcbStatus\":\"UpToDate\",\"advisoryIDs\"");
    }
    // Re-signs the text, so any failure that follows comes from the signer's chain and not from a
    // stale signature.
    forged.TcbInfoSignature = testing::signText(forged.TcbInfo, k.key);
    forged.TcbInfoIssuerChain = k.chain;
    const verify::verification v = verified(quote, forged, testing::kTestPKITime);
    ASSERT_FALSE(v.Steps.empty());
    // With the genuine signer, the altered UpToDate document verifies in full, which shows that
    // the signature alone decides acceptance.
    if (k.fault.empty()) {
      EXPECT_EQ(checks(v), kAllSteps) << stepsText(v);
      EXPECT_TRUE(v.Accepted) << stepsText(v);
      // The genuine signer has nothing to refuse, so its QE identity is not forged.
      continue;
    }
    EXPECT_EQ(v.Steps.back().Check, "tcb-info") << stepsText(v);
    EXPECT_EQ(v.Steps.back().Outcome, Verdict::Fail);
    EXPECT_EQ(v.Steps.back().Saw, "tcb_info_issuer_chain: " + k.fault);
    EXPECT_FALSE(v.Accepted);

    // The QE identity, the TCB info being Intel's.
    verify::collateral identity = genuine;
    // Starts again from the untouched collateral, so the TCB info verifies and the same fault
    // surfaces at the qe-identity step instead.
    identity.QeIdentitySignature = testing::signText(identity.QeIdentity, k.key);
    identity.QeIdentityIssuerChain = k.chain;
    const verify::verification w = verified(quote, identity, testing::kTestPKITime);
    ASSERT_FALSE(w.Steps.empty());
    EXPECT_EQ(w.Steps.back().Check, "qe-identity") << stepsText(w);
    EXPECT_EQ(w.Steps.back().Outcome, Verdict::Fail);
    EXPECT_EQ(w.Steps.back().Saw, "qe_identity_issuer_chain: " + k.fault);
    EXPECT_FALSE(w.Accepted);
  }
}

TEST_F(CollateralWriter, RefusesAKeyOfAnotherCertificate) {
  // Copies the PKI and gives the TCB signing credential the root's private key, which
  // collateralFor must detect before signing anything.
  EmulatedPki swapped = *pki_;
  swapped.tcbSigning.privateKeyPem = pki_->root.privateKeyPem;
  const Result<std::string> c = collateralFor(swapped, testPlatform(), emulatedTd(sampleMeasurements()), {}, kIssued);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "the TCB signing key: not the key of its certificate");
}

TEST_F(CollateralWriter, WritesTheFile) {
  // Writes into the suite's temporary directory and reads the file back, so the verifier judges
  // what actually reached disk.
  const std::string path = dir_->file("collateral.json");
  const TdIdentity td = emulatedTd(sampleMeasurements());
  ASSERT_TRUE(writeCollateral(realKernel(), path, *pki_, testPlatform(), td, {}, kIssued).ok());
  const verify::verification v = verified(quoteOf(td), *testing::readFile(path), testing::kTestPKITime);
  EXPECT_TRUE(v.Accepted) << stepsText(v);

  // A path whose parent directories do not exist: writeCollateral fails without creating them, and
  // its error names the path it was given.
  const std::string missing = dir_->file("no/such/dir/collateral.json");
  const Status s = writeCollateral(realKernel(), missing, *pki_, testPlatform(), td, {}, kIssued);
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().message().find(missing), std::string::npos) << s.error().message();
}

}  // namespace
}  // namespace tdx::emulator
