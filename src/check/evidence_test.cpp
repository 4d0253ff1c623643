// The evidence checks on documents made of the sample CCEL's RTMR0 events
// and a quote built to carry their RTMR0, and on the real quote of
// tests/data. One change to a good document fails the check it concerns
// alone.
#include "check/evidence.h"

#include <algorithm>
#include <csignal>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "emulated_platform/quote_builder.h"
#include "testing/event_log_builder.h"
#include "testing/temp_dir.h"
#include "testing/test_pki.h"
#include "tool_support/input_limits.h"
#include "tool_support/kernel.h"
#include "tool_support/tool_text.h"

namespace tdx::check {
namespace {

using Json = nlohmann::ordered_json;
namespace ml = measurement_log;

constexpr std::size_t kReportDataOffset = 568;
constexpr std::size_t kMrtdOffset = 184;
constexpr std::size_t kRtmr0Offset = 376;

// The sample CCEL (TDX firmware's events, made-up digests): its RTMR0
// records as attest writes them, and the RTMR0 they replay to.
struct SampleLog {
  Json records = Json::array();
  replay::RegisterValue rtmr0{};
};

const SampleLog& sampleLog() {
  static const SampleLog real = [] {
    static const std::vector<std::uint8_t> bytes = testing::sampleCcel();
    SampleLog out;
    Result<ml::MeasurementLog> log = ml::parseMeasurementLog(bytes);
    EXPECT_TRUE(log.ok());
    for (const ml::LogEvent& e : log->Events) {
      if (e.Index != 1) continue;
      out.records.push_back(
          {{"type", ml::eventTypeTCGString(e.Type)}, {"digest", toLowerHex(*e.Digests.first(ml::kAlgSha384))}});
    }
    out.rtmr0 = *replay::replayLogRegister(*log, 1);
    return out;
  }();
  return real;
}

reportData nonce(std::uint8_t seed) {
  reportData data{};
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(seed + i);
  return data;
}

const std::vector<std::uint8_t> kMrtd(48, 0x5a);

// `quote` binding nonce(1), carrying the log's RTMR0 and signed through
// the test PKI.
std::vector<std::uint8_t> signedQuote(emulator::QuoteBuilder quote) {
  quote.setBody(kReportDataOffset, nonce(1));
  quote.setBody(kRtmr0Offset, sampleLog().rtmr0);
  quote.setBody(kMrtdOffset, kMrtd);
  const testing::TestPKI& pki = testing::testPKI();
  return testing::signQuote(quote, pki.ProcessorChainPem, pki.ProcessorLeafKeyPem);
}

// The document attest would write for the real log, its quote binding
// nonce(1), carrying the log's RTMR0 and signed through the test PKI.
Json goodDocument() {
  return {{"quoteBase64", base64Encode(signedQuote(emulator::QuoteBuilder()))}, {"eventLog", sampleLog().records}};
}

// The findings of a genuine quote's verification under the test root,
// without collateral: nothing judges the QE report's enclave or the TCB.
const std::vector<std::string> kGenuine = {"header:ok",          "pck-chain:ok", "qe-report:warn", "attestation-key:ok",
                                           "quote-signature:ok", "pck:ok",       "tcb:warn"};

// `checks`, then kGenuine.
std::vector<std::string> thenGenuine(std::vector<std::string> checks) {
  checks.insert(checks.end(), kGenuine.begin(), kGenuine.end());
  return checks;
}

// "check:verdict" for each finding, in order.
std::vector<std::string> verdicts(const Findings& findings) {
  std::vector<std::string> out;
  for (const Finding& f : findings.all()) out.push_back(f.check + ":" + std::string(verdictWord(f.verdict)));
  return out;
}

// The verification under the test PKI's root at a time inside its validity.
verify::verifyOptions underTestRoot() {
  verify::verifyOptions o;
  o.RootCAPem = testing::testPKI().RootPem;
  o.At = testing::kTestPKITime;
  return o;
}

Findings check(const std::string& document, const EvidenceOptions& options) {
  Result<EvidenceReferences> refs = readReferences(options);
  EXPECT_TRUE(refs.ok()) << refs.error().message();
  Findings findings;
  static_cast<void>(checkEvidence(asBytes(document), *refs, underTestRoot(), findings, {}));
  return findings;
}

EvidenceOptions withNonce() {
  EvidenceOptions o;
  o.reportData = toLowerHex(nonce(1));
  return o;
}

TEST(Evidence, AGoodDocumentHoldsWithTheOfflineWarnings) {
  EvidenceOptions options = withNonce();
  options.mrtd = toLowerHex(kMrtd);
  options.rtmrs[0] = toLowerHex(sampleLog().rtmr0);
  const Findings findings = check(goodDocument().dump(), options);
  EXPECT_EQ(verdicts(findings),
            thenGenuine({"document:ok", "quote:ok", "report-data:ok", "event-log:ok", "mrtd:ok", "rtmr0:ok"}));
  EXPECT_FALSE(findings.failed());
  // The last warning says what collateral would add, and where it is had.
  EXPECT_NE(findings.all().back().saw.find("TCB status and revocation are not checked"), std::string::npos);
  EXPECT_NE(findings.all().back().action.find("PCS"), std::string::npos);
}

// The quote of the document is verified: a quote whose signature is not
// genuine fails its verification step alone.
TEST(Evidence, TheQuoteIsVerified) {
  std::vector<std::uint8_t> quote = signedQuote(emulator::QuoteBuilder());
  quote[48 + 300] ^= 1;  // a byte of MROWNER, which no reference value covers
  const Json document = {{"quoteBase64", base64Encode(quote)}, {"eventLog", sampleLog().records}};
  const Findings findings = check(document.dump(), withNonce());
  EXPECT_EQ(verdicts(findings), (std::vector<std::string>{"document:ok", "quote:ok", "report-data:ok", "event-log:ok",
                                                          "header:ok", "pck-chain:ok", "qe-report:warn",
                                                          "attestation-key:ok", "quote-signature:FAIL", "pck:ok"}));
}

// One change to the good document, and the finding it must fail with.
struct Breakage {
  std::string name;
  std::function<void(Json&, EvidenceOptions&)> change;
  std::string failedCheck;
  std::string sawStart;  // the failed finding's text begins so
};

TEST(Evidence, OneChangeFailsTheCheckItConcerns) {
  const std::string replayedDiffers = "RTMR0 replayed from the event log is ";
  const std::vector<Breakage> cases = {
      {"WrongDigest",
       [](Json& d, EvidenceOptions&) {
         std::string digest = d["eventLog"][2]["digest"];
         digest[0] = digest[0] == '0' ? '1' : '0';
         d["eventLog"][2]["digest"] = digest;
       },
       "event-log", replayedDiffers},
      {"MissingEvent", [](Json& d, EvidenceOptions&) { d["eventLog"].erase(3); }, "event-log", replayedDiffers},
      {"TwoEventsSwapped", [](Json& d, EvidenceOptions&) { std::swap(d["eventLog"][0], d["eventLog"][1]); },
       "event-log", replayedDiffers},
      {"EmptyDigest", [](Json& d, EvidenceOptions&) { d["eventLog"][4]["digest"] = ""; }, "event-log",
       "record 4 (" + sampleLog().records[4]["type"].get<std::string>() + ") carries no SHA-384 digest"},
      {"DigestNotHex", [](Json& d, EvidenceOptions&) { d["eventLog"][0]["digest"] = "zz"; }, "event-log",
       "record 0 (" + sampleLog().records[0]["type"].get<std::string>() +
           "): invalid hexadecimal character U+007A 'z'"},
      {"ShortDigest", [](Json& d, EvidenceOptions&) { d["eventLog"][0]["digest"] = "abcd"; }, "event-log",
       "record 0 (" + sampleLog().records[0]["type"].get<std::string>() + "): a SHA-384 digest has 48 bytes, not 2"},
      {"TypeWithATerminalEscape",
       [](Json& d, EvidenceOptions&) {
         d["eventLog"][0]["type"] = "EV_\x1b[2J";
         d["eventLog"][0]["digest"] = "";
       },
       "event-log", "record 0 (\"EV_\\x1b[2J\") carries no SHA-384 digest"},
      {"WrongNonce", [](Json&, EvidenceOptions& o) { o.reportData = toLowerHex(nonce(2)); }, "report-data",
       "the quote binds report data " + toLowerHex(nonce(1)) + ", not " + toLowerHex(nonce(2))},
      {"ShorterNonceIsPaddedAsAttestPadsIt", [](Json&, EvidenceOptions& o) { o.reportData = "0x0102"; }, "report-data",
       "the quote binds report data "},
      {"WrongMrtd", [](Json&, EvidenceOptions& o) { o.mrtd = std::string(96, 'a'); }, "mrtd",
       "MRTD is " + toLowerHex(kMrtd) + ", the reference value is " + std::string(96, 'a')},
  };
  for (const Breakage& c : cases) {
    Json document = goodDocument();
    EvidenceOptions options = withNonce();
    c.change(document, options);
    const Findings findings = check(document.dump(), options);
    std::vector<std::string> failed;
    for (const Finding& f : findings.all()) {
      if (f.verdict != Verdict::kFail) continue;
      failed.push_back(f.check);
      EXPECT_TRUE(f.saw.starts_with(c.sawStart)) << c.name << ": " << f.saw;
      EXPECT_FALSE(f.cause.empty()) << c.name << ": no cause for " << f.saw;
    }
    EXPECT_EQ(failed, std::vector<std::string>{c.failedCheck}) << c.name;
    EXPECT_EQ(findings.all().back().check, "tcb") << c.name;
  }
}

// A version 5 quote, of either body, carries the same fields to check.
TEST(Evidence, AVersion5QuoteIsCheckedAlike) {
  for (const std::uint16_t bodyType : {std::uint16_t{2}, std::uint16_t{3}, std::uint16_t{4}}) {
    Json document = goodDocument();
    document["quoteBase64"] = base64Encode(signedQuote(emulator::QuoteBuilder::version5(bodyType)));
    const Findings findings = check(document.dump(), withNonce());
    EXPECT_EQ(verdicts(findings), thenGenuine({"document:ok", "quote:ok", "report-data:ok", "event-log:ok"}))
        << bodyType;
    EXPECT_TRUE(findings.all()[1].saw.starts_with("a version 5 TDX quote")) << findings.all()[1].saw;
  }
}

// Documents whose quote cannot be had: the first check that fails ends
// the checks.
TEST(Evidence, ADocumentOfAnotherFormFailsBeforeTheQuote) {
  const Json good = goodDocument();
  Json numberQuote = good;
  numberQuote["quoteBase64"] = 7;
  Json recordWithoutType = good;
  recordWithoutType["eventLog"][0].erase("type");
  Json badBase64 = good;
  badBase64["quoteBase64"] = "AAA*";
  Json cutQuote = good;
  std::vector<std::uint8_t> quote = *base64Decode(good["quoteBase64"].get<std::string>());
  quote.resize(1000);
  cutQuote["quoteBase64"] = base64Encode(quote);

  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"{\"quoteBase64\": ", "document:FAIL", "not an attest document: "},
      {"[]", "document:FAIL", "not an attest document: not a JSON object"},
      {"{\"quoteBase64\": \"AA\", \"eventLog\": [{\"type\": \"a\", \"type\": \"b\"}]}", "document:FAIL",
       "not an attest document: an object has the key \"type\" twice"},
      {"{\"quoteBase64\": \"AA\",\n \"eventLog\": \"\xff\"}", "document:FAIL",
       "not an attest document: not JSON at line 2, column 15: syntax error while parsing value - invalid string: "
       "ill-formed UTF-8 byte; last read: \"\\\"\\xff\""},
      // A C1 control (U+009B, a terminal's CSI, here erasing the line) in the text last read is quoted.
      {"{\"quoteBase64\": \"AA\", \"\xc2\x9bK\x01\": 1}", "document:FAIL",
       "not an attest document: not JSON at line 1, column 27: syntax error while parsing object key - invalid string: "
       "control character U+0001 (SOH) must be escaped to \\u0001; last read: \"\\\"\\u009bK<U+0001>\"; expected "
       "string literal"},
      {"{\"quoteBase64\" 1}", "document:FAIL",
       "not an attest document: not JSON at line 1, column 16: syntax error while parsing object separator - "
       "unexpected number literal; expected ':'"},
      {numberQuote.dump(), "document:FAIL", "not an attest document: \"quoteBase64\" is missing or not a text"},
      {recordWithoutType.dump(), "document:FAIL", "not an attest document: record 0 of \"eventLog\" is not an object"},
      {badBase64.dump(), "quote:FAIL", "quoteBase64 is not Base64: illegal base64 data at input byte 3"},
      {cutQuote.dump(), "quote:FAIL", "the quote does not decode: "},
  };
  for (const auto& [document, verdict, saw] : cases) {
    const Findings findings = check(document, {});
    ASSERT_GE(findings.all().size(), 1U) << document;
    const std::vector<std::string> got = verdicts(findings);
    EXPECT_EQ(got.back(), verdict) << document;
    EXPECT_TRUE(findings.all().back().saw.starts_with(saw)) << findings.all().back().saw;
    EXPECT_FALSE(findings.all().back().cause.empty()) << findings.all().back().saw;
  }
}

// The real quote of the test data, with its own values as references; its
// RTMR0 is no replay of an empty log. It is genuine under the pinned root,
// at a time inside its chain's validity, Intel's quoting enclave judged and
// the zeros after its signature data named.
TEST(Evidence, TheRealQuoteDecodesAndShowsItsFields) {
  const std::vector<std::uint8_t> quote = testing::readBytes(testing::sharedTestData() + "/quotes/tdx_quote_a.bin");
  const Json document = {{"quoteBase64", base64Encode(quote)}, {"eventLog", Json::array()}};
  Findings findings;
  EvidenceOptions options;
  options.reportData = toLowerHex(Bytes(quote).subspan(kReportDataOffset, 64));
  options.mrtd = toLowerHex(Bytes(quote).subspan(kMrtdOffset, 48));
  options.rtmrs[1] = toLowerHex(Bytes(quote).subspan(kRtmr0Offset + 48, 48));
  verify::verifyOptions pinned;
  pinned.At = 1767225600;  // 2026-01-01T00:00:00Z
  const Json extra = *checkEvidence(asBytes(document.dump()), *readReferences(options), pinned, findings, {});
  EXPECT_EQ(verdicts(findings),
            (std::vector<std::string>{"document:ok", "quote:ok", "report-data:ok", "event-log:FAIL", "mrtd:ok",
                                      "rtmr1:ok", "header:ok", "pck-chain:ok", "qe-report:ok", "attestation-key:ok",
                                      "quote-signature:ok", "trailing-bytes:warn", "pck:ok", "tcb:warn"}));
  EXPECT_EQ(extra["quote"]["version"], 4);
  EXPECT_EQ(extra["quote"]["mrtd"], options.mrtd);
  EXPECT_EQ(extra["pck"]["fmspc"], "b0c06f000000");
}

TEST(Evidence, ReferenceValuesOfTheWrongFormAreRefused) {
  const std::vector<std::pair<std::function<void(EvidenceOptions&)>, std::string>> cases = {
      {[](EvidenceOptions& o) { o.mrtd = "abc"; }, "--mrtd: odd number of hexadecimal digits"},
      {[](EvidenceOptions& o) { o.rtmrs[2] = "00"; }, "--rtmr2: 1 bytes, not the field's 48"},
      {[](EvidenceOptions& o) { o.tdAttributes = std::string(18, '0'); },
       "--td-attributes: 9 bytes, not the field's 8"},
      {[](EvidenceOptions& o) { o.reportData = std::string(130, '0'); },
       "--report-data: report data is 65 bytes, exceeds 64 bytes"},
  };
  for (const auto& [change, message] : cases) {
    EvidenceOptions options;
    change(options);
    const Result<EvidenceReferences> refs = readReferences(options);
    ASSERT_FALSE(refs.ok()) << message;
    EXPECT_EQ(refs.error().message(), message);
  }
}

// A signal at any of the check's stops, during the parse of a large
// document, its replay or after its verification: the check ends with the
// signal's error, its findings those made before it, never the verdict.
TEST(Evidence, ASignalEndsTheCheckWithoutItsVerdict) {
  Json doc = goodDocument();
  Json records = Json::array();
  while (records.size() * 140 < 3 * kMiB) {
    for (const Json& r : sampleLog().records) records.push_back(r);
  }
  doc["eventLog"] = records;
  const std::string text = doc.dump();
  const Result<EvidenceReferences> refs = readReferences(withNonce());
  int asks = 0;
  Findings whole;
  ASSERT_TRUE(checkEvidence(asBytes(text), *refs, underTestRoot(), whole, [&asks] {
                ++asks;
                return okStatus();
              }).ok());
  ASSERT_GT(asks, 8) << "the parse and the replay each ask more than once";
  for (int failing = 1; failing <= asks; ++failing) {
    int asked = 0;
    Findings findings;
    const Result<Json> r = checkEvidence(asBytes(text), *refs, underTestRoot(), findings, [&]() -> Status {
      if (++asked >= failing) return interruptedError(SIGINT);
      return okStatus();
    });
    ASSERT_FALSE(r.ok()) << failing;
    EXPECT_EQ(r.error().message(), "interrupted by SIGINT") << failing;
    const std::vector<std::string> made = verdicts(findings);
    const std::vector<std::string> all = verdicts(whole);
    EXPECT_TRUE(made.size() <= all.size() && std::equal(made.begin(), made.end(), all.begin())) << failing;
  }
}

}  // namespace
}  // namespace tdx::check
