// The collateral's steps on the real quote of tests/data: with its real
// collateral and the pinned root, and with collateral re-signed by a test
// PKI (collateral_test_pki.sh, the openssl command) whose root replaces the
// pin. One change to good collateral fails the step it concerns, and no
// step before it.
#include "verify/collateral_check.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>
#include <nlohmann/json.hpp>

#include <tdx-evidence/text.h>
#include <tdx-evidence/verify.h>
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "verify/collateral.h"
#include "verify/pck_extensions.h"
#include "verify/platform_facts.h"
#include "verify/x509.h"

namespace tdx::verify {
namespace {

// 2025-07-04T10:16:31Z: inside the real collateral's window (issued
// 2025-06-19, next update 2025-07-19) and the PCK chain's validity.
constexpr std::int64_t kAt = 1751624191;

// Reads a file under the shared test data and dereferences the result, so it assumes the file
// exists.
std::string dataFile(const std::string& name) { return *testing::readFile(testing::sharedTestData() + "/" + name); }

std::vector<std::uint8_t> realQuote() {
  return testing::readBytes(testing::sharedTestData() + "/quotes/tdx_quote_a.bin");
}

// A parse failure is recorded by the EXPECT, and the dereference that follows assumes success.
collateral realCollateral() {
  const std::string text = dataFile("collateral/tdx_quote_a.collateral.json");
  Result<collateral> c = parseCollateral(Bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  EXPECT_TRUE(c.ok()) << c.error().message();
  return *c;
}

// One line per finding, e.g. "FAIL tcb-info: <saw>". It is streamed into failed expectations so
// the whole run is visible.
std::string stepsText(const verification& v) {
  std::string text;
  for (const stepResult& s : v.Steps) {
    const char* verdict = s.Outcome == Verdict::Ok ? "ok" : s.Outcome == Verdict::Warn ? "warn" : "FAIL";
    text += std::string(verdict) + " " + s.Check + ": " + s.Saw + "\n";
  }
  return text;
}

// Only the names, in order, so a test can compare the sequence of steps that ran.
std::vector<std::string> checks(const verification& v) {
  std::vector<std::string> names;
  for (const stepResult& s : v.Steps) names.push_back(s.Check);
  return names;
}

// The full verification's steps in order; the collateral's seven come last, from "tcb-info" on.
const std::vector<std::string> kAllSteps = {"header",          "pck-chain",    "qe-report",   "attestation-key",
                                            "quote-signature", "tcb-info",     "qe-identity", "revocation",
                                            "qe-tcb",          "platform-tcb", "tdx-module",  "tcb-status"};

// The real TCB info, read by hand: the PCK leaf's SGX components
// 03 03 02 02 04 01 00 05 00.., PCESVN 11, and TEE_TCB_SVN 06 01 03 00..
// (module major version 1, so TDX components from index 2) meet the
// first level (02 02 02 02 03 01 00 05 00.., PCESVN 11, TDX 05 00 02
// 00..), UpToDate of 2024-03-13; TDX_01's first level wants SVN 4 (6 is
// there) and the TD_QE identity's ISVSVN 4 (the QE has 6), both UpToDate.
TEST(RealCollateral, GivesTheStatusOfItsTcbInfo) {
  verifyOptions options;
  options.Collateral = realCollateral();
  options.At = kAt;
  const verification v = verifyQuote(realQuote(), options);
  std::vector<std::string> steps = kAllSteps;
  // Index 5 puts the finding just after "quote-signature". Only the real quote's padding adds it.
  steps.insert(steps.begin() + 5, "trailing-bytes");  // its padding, zeros
  EXPECT_EQ(checks(v), steps) << stepsText(v);
  for (const stepResult& s : v.Steps) {
    // Every step is Ok except the padding finding, which is a Warn and does not block acceptance.
    EXPECT_EQ(s.Outcome, s.Check == "trailing-bytes" ? Verdict::Warn : Verdict::Ok) << stepsText(v);
  }
  ASSERT_TRUE(v.TCB.has_value());
  EXPECT_EQ(v.TCB->Status, "UpToDate");
  EXPECT_EQ(v.TCB->TcbDate, "2024-03-13T00:00:00Z");
  EXPECT_TRUE(v.TCB->AdvisoryIDs.empty());
  EXPECT_TRUE(v.Genuine);
  EXPECT_TRUE(v.Accepted);
}

// Outside its window the real collateral fails, the TCB info first.
TEST(RealCollateral, ExpiredAfterItsNextUpdate) {
  verifyOptions options;
  options.Collateral = realCollateral();
  // One moment past the window's next update, so the first collateral step already fails.
  options.At = 1752969600;  // 2025-07-20T00:00:00Z
  const verification v = verifyQuote(realQuote(), options);
  ASSERT_FALSE(v.Steps.empty());
  // checkCollateral stops at its first Fail, so no finding follows tcb-info.
  EXPECT_EQ(v.Steps.back().Check, "tcb-info");
  EXPECT_EQ(v.Steps.back().Saw,
            "tcb_info expired at 2025-07-20T00:00:00Z: issued 2025-06-19T10:16:03Z, next update 2025-07-19T10:16:03Z");
  // The quote's own proof still holds, so it stays genuine. TCB is unset because the platform's
  // level is never reached.
  EXPECT_TRUE(v.Genuine);
  EXPECT_FALSE(v.Accepted);
  EXPECT_FALSE(v.TCB.has_value());
}

// The test PKI, made once for all cases.
class CollateralPKI : public ::testing::Test {
 protected:
  // The test PKI is made once for the suite. Its script gets the temp directory and the PCK leaf
  // taken from the quote.
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    const std::string leaf = dir_->file("leaf.pem");
    const std::vector<std::uint8_t> quote = realQuote();
    // The quote's bytes are read as text, so the PEM PCK chain inside them can be found with plain
    // string search.
    const std::string chain(quote.begin(), quote.end());
    // The first PEM certificate in the quote is the chain's first, the PCK leaf that the script is
    // given.
    const std::size_t begin = chain.find("-----BEGIN CERTIFICATE-----");
    const std::string end = "-----END CERTIFICATE-----";
    // The substring runs from the BEGIN line through the END marker; a newline is added to close
    // the file.
    testing::writeFile(leaf, chain.substr(begin, chain.find(end, begin) + end.size() - begin) + "\n");
    // The script path is built from the source directory. A nonzero exit stops the suite's setup
    // with the script's error output.
    const testing::ProcessResult made = testing::runProcess(
        "/bin/sh", {"sh", TDX_EVIDENCE_SOURCE_DIR "/src/verify/collateral_test_pki.sh", dir_->path(), leaf});
    ASSERT_EQ(made.exitCode, 0) << made.err;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  // Reads a file the script wrote into the suite's temp directory.
  static std::string file(const std::string& name) { return *testing::readFile(dir_->file(name)); }

  // `text` signed by the test PKI's TCB signing key, as hex r || s.
  static std::string sign(const std::string& text) { return testing::signText(text, file("tcb.key")); }

  // The CRL file `name` as the hex of its DER.
  static std::string derHex(const std::string& name) {
    // Writes the DER to the same crl.der on every call, so each call overwrites the last.
    const testing::CommandResult s =
        testing::runOpenSSL({"crl", "-in", dir_->file(name), "-outform", "DER", "-out", dir_->file("crl.der")});
    EXPECT_EQ(s.ExitCode, 0) << s.Output;
    // Lowercase hex of the DER, which readCrl takes by its non-PEM path.
    return toLowerHex(testing::readBytes(dir_->file("crl.der")));
  }

  // The real documents, signed by the test PKI, with its CRLs: every step
  // passes against its root.
  static collateral good() {
    // Starts from the real documents and replaces every signature, chain and CRL with the test
    // PKI's, so the pinned root plays no part.
    collateral c = realCollateral();
    const std::string signing = file("tcb.pem") + file("root.pem");
    c.TcbInfoSignature = sign(c.TcbInfo);
    c.TcbInfoIssuerChain = signing;
    c.QeIdentitySignature = sign(c.QeIdentity);
    c.QeIdentityIssuerChain = signing;
    // The PCK CRL is given as DER hex while the root CRL stays PEM, so good collateral exercises
    // both of readCrl's forms.
    c.PckCrl = derHex("pck_crl.pem");
    // The platform CA comes first and the root last, the order checkRevocation reads as issuer and
    // root.
    c.PckCrlIssuerChain = file("platform.pem") + file("root.pem");
    c.RootCaCrl = file("root_crl.pem");
    return c;
  }

  // `root` defaults to the test PKI's root. nullopt selects the pinned root instead.
  static verification run(const collateral& c, std::int64_t at, const std::vector<std::string>& accepted = {},
                          const std::optional<std::string>& root = file("root.pem")) {
    verifyOptions options;
    options.AcceptedTcbStatuses = accepted;
    options.Collateral = c;
    options.At = at;
    options.RootCAPem = root;
    // The PCK chain is Intel's: the test root judges the collateral alone.
    const std::vector<std::uint8_t> quote = realQuote();
    // The PCK chain in the quote would not verify to the test root, so the collateral's steps are
    // run alone instead of the full verification.
    return verifyCollateralOnly(quote, options);
  }

  static verification verifyCollateralOnly(const std::vector<std::uint8_t>& quote, const verifyOptions& options);

 private:
  static testing::TempDir* dir_;
};

testing::TempDir* CollateralPKI::dir_ = nullptr;

// The real quote's facts, as its own proof establishes them, with the
// test PKI's root as the anchor that the collateral's chains must end in;
// then the collateral's steps alone.
verification CollateralPKI::verifyCollateralOnly(const std::vector<std::uint8_t>& quote, const verifyOptions& options) {
  // Builds the facts straight from the quote, as its own proof would, with no check of the PCK
  // chain.
  platformFacts facts;
  Result<quote_decoder::decodedAnyQuote> decoded = quote_decoder::decodeAnyQuote(quote);
  EXPECT_TRUE(decoded.ok());
  facts.Quote = *decoded;
  const std::vector<std::uint8_t>& pem = facts.Quote.SignatureData.QEReportCertData.PCKCertChain;
  Result<std::vector<x509::certificate>> chain = x509::parsePemChain(std::string(pem.begin(), pem.end()));
  EXPECT_TRUE(chain.ok());
  facts.Chain = std::move(*chain);
  Result<pckFields> fields = readPCKExtensions(facts.Chain[0].get());
  EXPECT_TRUE(fields.ok());
  facts.PCK = *fields;
  // The anchor comes from options.RootCAPem, so the collateral's chains must end in whichever root
  // the case gave.
  Result<x509::trustAnchor> anchor = x509::trustAnchorFor(options.RootCAPem);
  EXPECT_TRUE(anchor.ok());
  facts.Anchor = *anchor;
  verification out;
  // Genuine is set by hand, so Accepted follows from the collateral's steps alone.
  out.Genuine = true;
  checkCollateral(*options.Collateral, facts, *options.At, options.AcceptedTcbStatuses, out);
  return out;
}

// Replaces only the first occurrence. A missing `from` fails the expectation and returns the text
// unchanged.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST_F(CollateralPKI, GoodCollateralPassesEveryStep) {
  const verification v = run(good(), kAt);
  EXPECT_EQ(checks(v), (std::vector<std::string>{"tcb-info", "qe-identity", "revocation", "qe-tcb", "platform-tcb",
                                                 "tdx-module", "tcb-status"}))
      << stepsText(v);
  for (const stepResult& s : v.Steps) EXPECT_EQ(s.Outcome, Verdict::Ok) << stepsText(v);
  EXPECT_TRUE(v.Accepted);
  ASSERT_TRUE(v.TCB.has_value());
  EXPECT_EQ(v.TCB->Status, "UpToDate");
}

// Each case changes good collateral or the time, then names the step expected to fail last.
struct mutation {
  const char* name;
  std::function<void(collateral&, std::int64_t&)> change;
  const char* step;  // the step that fails, the last one made
  std::string saw;   // what it saw, in full; only its start when it ends in ": "
};

TEST_F(CollateralPKI, EachChangeFailsAtItsStep) {
  // The subject's fields after the common name, shared by both CA names in one expected message.
  const std::string names = ", O = Intel Corporation, L = Santa Clara, ST = CA, C = US";
  // Changes a document and signs it again, so its signature still verifies and the change reaches
  // the checks after it.
  const auto resigned = [](std::string collateral::*doc, std::string collateral::*sig, const std::string& from,
                           const std::string& to) {
    return [=](collateral& c, std::int64_t&) {
      c.*doc = replaced(c.*doc, from, to);
      c.*sig = sign(c.*doc);
    };
  };
  // The document as the PCS's response body holds it, with its signature.
  const auto wholeBody = [](std::string collateral::*doc, std::string collateral::*sig, const std::string& key) {
    // Wraps the document as the response body with its old signature, which no longer covers the
    // new text.
    return [=](collateral& c, std::int64_t&) {
      c.*doc = "{\"" + key + "\":" + c.*doc + ",\"signature\":\"" + c.*sig + "\"}";
    };
  };
  const mutation kCases[] = {
      {"collateral of another FMSPC",
       resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "\"fmspc\":\"B0C06F000000\"",
                "\"fmspc\":\"00906ED50000\""),
       "tcb-info", "tcb_info: FMSPC 00906ed50000, the PCK certificate's is b0c06f000000"},
      {"collateral of another PCE-ID",
       resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "\"pceId\":\"0000\"", "\"pceId\":\"0100\""),
       "tcb-info", "tcb_info: PCE-ID 0100, the PCK certificate's is 0000"},
      {"TCB info expired at the verification time", [](collateral&, std::int64_t& at) { at = 1752969600; }, "tcb-info",
       "tcb_info expired at 2025-07-20T00:00:00Z: issued 2025-06-19T10:16:03Z, next update 2025-07-19T10:16:03Z"},
      {"TCB info not yet issued", [](collateral&, std::int64_t& at) { at = 1750000000; }, "tcb-info",
       "tcb_info not yet valid at 2025-06-15T15:06:40Z: issued 2025-06-19T10:16:03Z, next update "
       "2025-07-19T10:16:03Z"},
      {"TCB info with a bad signature",
       [](collateral& c, std::int64_t&) { c.TcbInfoSignature[10] = c.TcbInfoSignature[10] == '0' ? '1' : '0'; },
       "tcb-info", "tcb_info_signature: the signature does not verify"},
      {"TCB info changed after signing",
       [](collateral& c, std::int64_t&) { c.TcbInfo = replaced(c.TcbInfo, "\"pcesvn\":11", "\"pcesvn\":10"); },
       "tcb-info", "tcb_info_signature: the signature does not verify"},
      {"TCB info of an SGX platform",
       resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "\"id\":\"TDX\"", "\"id\":\"SGX\""), "tcb-info",
       "tcb_info: id \"SGX\", expected \"TDX\""},
      {"an SGX TCB info, without TDX components",
       [](collateral& c, std::int64_t&) {
         // Re-serialising through nlohmann::json changes the text's layout, so the document is
         // signed again afterwards.
         nlohmann::json info = nlohmann::json::parse(c.TcbInfo);
         info["id"] = "SGX";
         info.erase("tdxModule");
         info.erase("tdxModuleIdentities");
         for (nlohmann::json& level : info["tcbLevels"]) level["tcb"].erase("tdxtcbcomponents");
         c.TcbInfo = info.dump();
         c.TcbInfoSignature = sign(c.TcbInfo);
       },
       "tcb-info", "tcb_info: id \"SGX\", expected \"TDX\""},
      {"the PCS response's whole body as the TCB info",
       wholeBody(&collateral::TcbInfo, &collateral::TcbInfoSignature, "tcbInfo"), "tcb-info",
       "tcb_info: the whole body of the PCS response ({\"tcbInfo\":...,\"signature\":...}), not the exact text of its "
       "tcbInfo value, which alone Intel signs"},
      {"the PCS response's whole body as the QE identity",
       wholeBody(&collateral::QeIdentity, &collateral::QeIdentitySignature, "enclaveIdentity"), "qe-identity",
       "qe_identity: the whole body of the PCS response ({\"enclaveIdentity\":...,\"signature\":...}), not the exact "
       "text of its enclaveIdentity value, which alone Intel signs"},
      {"TCB info whose id forges a finding line",
       resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "\"id\":\"TDX\"",
                "\"id\":\"TDX\\n\\u001b[32mok   tcb-info\""),
       "tcb-info", "tcb_info: id \"TDX\\n\\x1b[32mok   tcb-info\", expected \"TDX\""},
      {"TCB info whose status forges a finding line",
       [](collateral& c, std::int64_t&) {
         // The platform's first level. The search starts at the platform levels' list so that it
         // cannot hit a module level.
         const std::string level = "\"tcbDate\":\"2024-03-13T00:00:00Z\",\"tcbStatus\":\"UpToDate\"}";
         const std::size_t platform = c.TcbInfo.find("\"tcbLevels\":[{\"tcb\":{\"sgxtcbcomponents\"");
         const std::size_t at = c.TcbInfo.find(level, platform);
         ASSERT_NE(at, std::string::npos);
         // Injects a carriage return and an escape sequence. The signature still verifies and the
         // levels still match, so the status text appears, escaped, in the tcb-status finding.
         c.TcbInfo.replace(at, level.size(),
                           "\"tcbDate\":\"2024-03-13T00:00:00Z\\r\",\"tcbStatus\":\"UpToDate\\n\\u001b[0m\"}");
         c.TcbInfoSignature = sign(c.TcbInfo);
       },
       "tcb-status", "\"UpToDate\\n\\x1b[0m\" (tcbDate \"2024-03-13T00:00:00Z\\r\"), not accepted"},
      {"TCB info that is not JSON", resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "{", "{:"),
       "tcb-info",
       "tcb_info: not JSON at line 1, column 2: syntax error while parsing object key - unexpected ':'; expected "
       "string "
       "literal"},
      {"TCB info with its id twice, as signed",
       resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "\"id\":\"TDX\"", "\"id\":\"SGX\",\"id\":\"TDX\""),
       "tcb-info", "tcb_info: an object has the key \"id\" twice"},
      {"QE identity expired while the TCB info is current",
       resigned(&collateral::QeIdentity, &collateral::QeIdentitySignature, "\"nextUpdate\":\"2025-07-19T10:32:27Z\"",
                "\"nextUpdate\":\"2025-07-01T00:00:00Z\""),
       "qe-identity",
       "qe_identity expired at 2025-07-04T10:16:31Z: issued 2025-06-19T10:32:27Z, next update 2025-07-01T00:00:00Z"},
      {"QE identity of an SGX quoting enclave",
       resigned(&collateral::QeIdentity, &collateral::QeIdentitySignature, "\"id\":\"TD_QE\"", "\"id\":\"QE\""),
       "qe-identity", "qe_identity: id \"QE\", expected \"TD_QE\", the TD quoting enclave's"},
      {"QE identity with a bad signature",
       [](collateral& c, std::int64_t&) { c.QeIdentitySignature = c.TcbInfoSignature; }, "qe-identity",
       "qe_identity_signature: the signature does not verify"},
      {"a PCK CRL that lists the leaf", [](collateral& c, std::int64_t&) { c.PckCrl = file("pck_crl_leaf.pem"); },
       "revocation", "the PCK certificate is revoked (pck_crl)"},
      {"a root CA CRL that lists the TCB signing certificate",
       [](collateral& c, std::int64_t&) { c.RootCaCrl = file("root_crl_tcb.pem"); }, "revocation",
       "Intel SGX TCB Signing is revoked (root_ca_crl)"},
      {"a root CA CRL that lists the PCK CRL's CA",
       [](collateral& c, std::int64_t&) { c.RootCaCrl = file("root_crl_ca.pem"); }, "revocation",
       "Intel SGX PCK Platform CA is revoked (root_ca_crl)"},
      {"a Processor CA CRL for a Platform CA leaf",
       [](collateral& c, std::int64_t&) {
         // A CRL and chain from the Processor CA, whose issuer name differs from the Platform CA
         // leaf's issuer.
         c.PckCrl = file("processor_crl.pem");
         c.PckCrlIssuerChain = file("processor.pem") + file("root.pem");
       },
       "revocation",
       "pck_crl: issued by \"CN = Intel SGX PCK Processor CA" + names +
           "\", the PCK certificate's issuer is \"CN = Intel SGX PCK Platform CA" + names + "\""},
      {"an expired PCK CRL", [](collateral& c, std::int64_t&) { c.PckCrl = file("pck_crl_expired.pem"); }, "revocation",
       "pck_crl: not current at 2025-07-04T10:16:31Z: this update 2025-01-01T00:00:00Z, next update 2025-02-01T"
       "00:00:00Z"},
      {"a PCK CRL whose signature is changed",
       [](collateral& c, std::int64_t&) { c.PckCrl.back() = c.PckCrl.back() == '0' ? '1' : '0'; }, "revocation",
       "pck_crl: the signature by \"Intel SGX PCK Platform CA\" does not verify"},
      {"a PCK CRL issuer chain to another root",
       [](collateral& c, std::int64_t&) { c.PckCrlIssuerChain = file("platform.pem") + file("processor.pem"); },
       "revocation", "pck_crl_issuer_chain: "},
      {"a root CA CRL of a CRL field in neither form", [](collateral& c, std::int64_t&) { c.RootCaCrl = "not a CRL"; },
       "revocation", "root_ca_crl: neither PEM nor the hex of a DER CRL"},
      {"a PEM root CA CRL followed by text",
       [](collateral& c, std::int64_t&) { c.RootCaCrl = file("root_crl.pem") + "\nunsigned\n"; }, "revocation",
       "root_ca_crl: 10 bytes after the PEM CRL"},
      {"a PEM root CA CRL after a certificate",
       [](collateral& c, std::int64_t&) { c.RootCaCrl = file("root.pem") + file("root_crl.pem"); }, "revocation",
       "root_ca_crl: not a PEM CRL: it starts \"-----BEGIN CERTI\""},
      {"a DER PCK CRL followed by a byte", [](collateral& c, std::int64_t&) { c.PckCrl += "00"; }, "revocation",
       "pck_crl: 1 bytes after the DER CRL"},
      {"QE identity of another signer",
       resigned(&collateral::QeIdentity, &collateral::QeIdentitySignature, "\"mrsigner\":\"DC9E",
                "\"mrsigner\":\"DC9F"),
       "qe-tcb",
       "the QE report's MRSIGNER is dc9e2a7c6f948f17474e34a7fc43ed030f7c1563f1babddf6340c82e0e54a8c5, the QE "
       "identity's dc9f2a7c6f948f17474e34a7fc43ed030f7c1563f1babddf6340c82e0e54a8c5"},
      {"QE identity whose attributes the report has outside the mask",
       resigned(&collateral::QeIdentity, &collateral::QeIdentitySignature, "\"attributes\":\"11",
                "\"attributes\":\"15"),
       "qe-tcb",
       "the QE report's ATTRIBUTES is 1500000000000000e700000000000000, the QE identity's "
       "15000000000000000000000000000000 under mask fbffffffffffffff0000000000000000"},
      {"QE identity of another MISCSELECT",
       resigned(&collateral::QeIdentity, &collateral::QeIdentitySignature, "\"miscselect\":\"00000000\"",
                "\"miscselect\":\"00000001\""),
       "qe-tcb", "the QE report's MISCSELECT is 00000000, the QE identity's 00000001 under mask ffffffff"},
      {"QE identity whose levels all want a later ISVSVN",
       resigned(&collateral::QeIdentity, &collateral::QeIdentitySignature, "\"isvsvn\":4", "\"isvsvn\":7"), "qe-tcb",
       "no TCB level of the QE identity for ISVSVN 6"},
      {"TCB info whose module's levels all want a later SVN",
       [](collateral& c, std::int64_t&) {
         // Raises the first "{"isvsvn":4}," and the first "{"isvsvn":2}," to 7 and re-signs. The
         // module step then finds no level for SVN 6.
         c.TcbInfo =
             replaced(replaced(c.TcbInfo, "{\"isvsvn\":4},", "{\"isvsvn\":7},"), "{\"isvsvn\":2},", "{\"isvsvn\":7},");
         c.TcbInfoSignature = sign(c.TcbInfo);
       },
       "tdx-module", "no TCB level of TDX_01 for TDX module SVN 6"},
      {"TCB info whose levels all want a later PCESVN",
       [](collateral& c, std::int64_t&) {
         // Raises the first "pcesvn":11 and the first "pcesvn":5 to 12 and re-signs, so the
         // platform step finds no level.
         c.TcbInfo = replaced(replaced(c.TcbInfo, "\"pcesvn\":11", "\"pcesvn\":12"), "\"pcesvn\":5", "\"pcesvn\":12");
         c.TcbInfoSignature = sign(c.TcbInfo);
       },
       "platform-tcb",
       "TCB not supported: no TCB level for the components 03030202040100050000000000000000, PCESVN 11 and "
       "TEE_TCB_SVN 06010300000000000000000000000000"},
      {"TCB info without the module's identity",
       resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "\"id\":\"TDX_01\"", "\"id\":\"TDX_02\""),
       "tdx-module", "no TDX module identity TDX_01 in the TCB info"},
      {"TCB info whose module is signed by another key",
       resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "\"id\":\"TDX_01\",\"mrsigner\":\"00",
                "\"id\":\"TDX_01\",\"mrsigner\":\"01"),
       "tdx-module",
       "the TDX module's MRSIGNERSEAM is " + std::string(96, '0') + ", TDX_01's 01" + std::string(94, '0')},
      {"TCB info whose module levels all want a later SVN",
       resigned(&collateral::TcbInfo, &collateral::TcbInfoSignature, "{\"isvsvn\":4},", "{\"isvsvn\":7},"),
       "tcb-status", "OutOfDate (tcbDate 2024-03-13T00:00:00Z), not accepted"},
  };
  // Each case starts again from good collateral and kAt, so the changes never build on one
  // another.
  for (const mutation& m : kCases) {
    collateral c = good();
    std::int64_t at = kAt;
    m.change(c, at);
    const verification v = run(c, at);
    ASSERT_FALSE(v.Steps.empty()) << m.name;
    EXPECT_EQ(v.Steps.back().Check, m.step) << m.name << "\n" << stepsText(v);
    EXPECT_EQ(v.Steps.back().Outcome, Verdict::Fail) << m.name;
    // An expected text ending in ": " is checked as a prefix, for errors whose rest comes from the
    // library.
    if (m.saw.ends_with(": ")) {
      EXPECT_TRUE(v.Steps.back().Saw.starts_with(m.saw)) << m.name << ": " << v.Steps.back().Saw;
    } else {
      EXPECT_EQ(v.Steps.back().Saw, m.saw) << m.name;
    }
    // Every finding before the last must not be Fail, so the fault is caught at its own step and
    // at no earlier one.
    for (std::size_t i = 0; i + 1 < v.Steps.size(); ++i) EXPECT_NE(v.Steps[i].Outcome, Verdict::Fail) << m.name;
    EXPECT_FALSE(v.Accepted) << m.name;
  }
}

// Under Intel's root the signer is Intel's TCB signing certificate, its
// whole subject; under a given root its common name, whatever the rest.
TEST_F(CollateralPKI, UnderIntelsRootTheSignerHasIntelsWholeName) {
  // The label that appears in the message for a wrong signer under the pinned root.
  const std::string intel =
      "Intel's TCB signing certificate (CN = Intel SGX TCB Signing, O = Intel Corporation, L = "
      "Santa Clara, ST = CA, C = US)";
  // 26 is the length of "-----END CERTIFICATE-----\n", so this is the text after the first
  // certificate, the root of the real chain.
  const std::string intelRoot = realCollateral().TcbInfoIssuerChain.substr(
      realCollateral().TcbInfoIssuerChain.find("-----END CERTIFICATE-----\n") + 26);
  struct signerCase {
    const char* name;
    std::string signer;               // the files' name: its certificate and key
    std::optional<std::string> root;  // nullopt: the pinned one
    std::string chainRoot;
    std::string saw;  // of the tcb-info step, failing; empty: it passes
  };
  const signerCase kCases[] = {
      {"another organisation's, under Intel's root", "tcb_other", std::nullopt, intelRoot,
       "tcb_info_issuer_chain: the signer is CN = Intel SGX TCB Signing, O = Another Corporation, L = Santa Clara, "
       "ST = CA, C = US, not " +
           intel},
      {"Intel's name, not by Intel's root", "tcb", std::nullopt, intelRoot,
       "tcb_info_issuer_chain: certificate \"Intel SGX TCB Signing\": unable to get local issuer certificate"},
      {"another organisation's, under the given root", "tcb_other", file("root.pem"), file("root.pem"), ""},
  };
  for (const signerCase& k : kCases) {
    collateral c = good();
    // The signer's certificate is followed by the case's root, making a chain of exactly two.
    c.TcbInfoIssuerChain = file(k.signer + ".pem") + k.chainRoot;
    c.TcbInfoSignature = testing::signText(c.TcbInfo, file(k.signer + ".key"));
    // A nullopt root selects the pinned one; the third case gives the test PKI's root.
    const verification v = run(c, kAt, {}, k.root);
    ASSERT_FALSE(v.Steps.empty()) << k.name;
    // tcb-info is the first collateral step, so its finding is at the front.
    EXPECT_EQ(v.Steps.front().Check, "tcb-info") << k.name;
    EXPECT_EQ(v.Steps.front().Outcome, k.saw.empty() ? Verdict::Ok : Verdict::Fail) << k.name << "\n" << stepsText(v);
    if (!k.saw.empty()) {
      EXPECT_EQ(v.Steps.front().Saw, k.saw) << k.name;
    }
  }
}

// The final status against the statuses accepted: the platform's first
// level given each status in turn, re-signed.
TEST_F(CollateralPKI, TheFinalStatusIsAcceptedByItsKind) {
  struct statusCase {
    const char* status;
    std::vector<std::string> accepted;
    Verdict verdict;
    const char* saw;
  };
  // Added to every status except UpToDate, so those findings also show the advisory list.
  const std::string advisory = ", \"advisoryIDs\":[\"INTEL-SA-00615\"]";
  const statusCase kCases[] = {
      {"UpToDate", {}, Verdict::Ok, "UpToDate (tcbDate 2024-03-13T00:00:00Z)"},
      {"SWHardeningNeeded",
       {},
       Verdict::Warn,
       "SWHardeningNeeded (tcbDate 2024-03-13T00:00:00Z, advisories "
       "INTEL-SA-00615)"},
      {"ConfigurationNeeded",
       {},
       Verdict::Warn,
       "ConfigurationNeeded (tcbDate 2024-03-13T00:00:00Z, advisories INTEL-SA-00615)"},
      {"ConfigurationAndSWHardeningNeeded",
       {},
       Verdict::Warn,
       "ConfigurationAndSWHardeningNeeded (tcbDate 2024-03-13T00:00:00Z, advisories INTEL-SA-00615)"},
      {"OutOfDate",
       {},
       Verdict::Fail,
       "OutOfDate (tcbDate 2024-03-13T00:00:00Z, advisories INTEL-SA-00615), not accepted"},
      {"OutOfDate",
       {"OutOfDate"},
       Verdict::Warn,
       "OutOfDate (tcbDate 2024-03-13T00:00:00Z, advisories INTEL-SA-00615), accepted as asked"},
      {"OutOfDateConfigurationNeeded",
       {"OutOfDate"},
       Verdict::Fail,
       "OutOfDateConfigurationNeeded (tcbDate 2024-03-13T00:00:00Z, advisories INTEL-SA-00615), not accepted"},
      {"Revoked",
       {"Revoked"},
       Verdict::Fail,
       "Revoked (tcbDate 2024-03-13T00:00:00Z, advisories INTEL-SA-00615), never accepted"},
  };
  for (const statusCase& k : kCases) {
    collateral c = good();
    // Sets the status of the platform's first level, the one the real platform matches.
    c.TcbInfo = replaced(c.TcbInfo, "]},\"tcbDate\":\"2024-03-13T00:00:00Z\",\"tcbStatus\":\"UpToDate\"",
                         "]},\"tcbDate\":\"2024-03-13T00:00:00Z\",\"tcbStatus\":\"" + std::string(k.status) + "\"" +
                             (std::string(k.status) == "UpToDate" ? "" : advisory));
    c.TcbInfoSignature = sign(c.TcbInfo);
    const verification v = run(c, kAt, k.accepted);
    ASSERT_FALSE(v.Steps.empty()) << k.status;
    EXPECT_EQ(v.Steps.back().Check, "tcb-status") << k.status << "\n" << stepsText(v);
    EXPECT_EQ(v.Steps.back().Outcome, k.verdict) << k.status;
    EXPECT_EQ(v.Steps.back().Saw, k.saw) << k.status;
    // Genuine is true in these runs, so acceptance follows the verdict alone.
    EXPECT_EQ(v.Accepted, k.verdict != Verdict::Fail) << k.status;
    ASSERT_TRUE(v.TCB.has_value()) << k.status;
    // The combined status is stored even when the verdict is Fail.
    EXPECT_EQ(v.TCB->Status, k.status);
  }
}

}  // namespace
}  // namespace tdx::verify
