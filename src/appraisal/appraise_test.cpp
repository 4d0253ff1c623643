// The appraisal: one genuine TD's claims built in code, then one table of
// rules x (match, mismatch, absent), masks, allow-lists, the switches and
// the AR4SI claims and status they yield.
#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/appraisal.h>
#include <tdx-evidence/text.h>

namespace tdx::appraisal {
namespace {

// appraise takes its time from appraisalOptions, so fixed instants keep the RFC 3339 texts in
// findings stable.
constexpr std::int64_t kNow = 1767225600;      // 2026-01-01T00:00:00Z
constexpr std::int64_t kTcbDate = 1731542400;  // 2024-11-14T00:00:00Z

// Writes first, first + 1 and so on, wrapping through uint8_t.
template <std::size_t N>
void fill(ByteArray<N>& a, std::uint8_t first) {
  for (std::size_t i = 0; i < N; ++i) a[i] = static_cast<std::uint8_t>(first + i);
}

// A genuine TDX 1.0 TD, UpToDate, each field bytes of its own.
claims sampleClaims() {
  // Each field starts at its own byte, so a key wired to the wrong field shows up as a mismatch.
  // Both TCBs use evaluation data number 17, and their collateral expires one day after kNow.
  claims c;
  c.Proof = quoteProof::Genuine;
  c.QuoteVersion = 4;
  c.BodyType = 2;
  quote_decoder::tdQuoteBody& b = c.Body;
  fill(b.TEETCBSVN, 0x01);
  fill(b.MRSEAM, 0x10);
  fill(b.MRSignerSEAM, 0x20);
  b.TDAttributes = {0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00};  // SEPT_VE_DISABLE
  b.XFAM = {0xe7, 0x1a, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00};
  fill(b.MRTD, 0x30);
  fill(b.MRConfigID, 0x40);
  fill(b.MROwner, 0x50);
  fill(b.MROwnerConfig, 0x60);
  // RTMR i starts at 0x70 + 0x10·i, which keeps the four registers distinct.
  for (std::size_t i = 0; i < b.RTMRs.size(); ++i) fill(b.RTMRs[i], static_cast<std::uint8_t>(0x70 + 0x10 * i));
  fill(b.ReportData, 0xb0);
  c.TCB = tcbClaims{"UpToDate", kTcbDate, {}, 17, kNow + 86400};
  c.QETCB = tcbClaims{"UpToDate", kTcbDate, {}, 17, kNow + 86400};
  return c;
}

// The result differs from the input in exactly one bit, the lowest bit of the last byte. The input
// must not be empty.
std::vector<std::uint8_t> other(Bytes b) {
  std::vector<std::uint8_t> v(b.begin(), b.end());
  v.back() ^= 0x01;
  return v;
}

// The policy has no Platform entries or QE reference, so appraise judges the platform by its
// default statuses. RejectDebug is set policy-wide.
policy policyWith(tdReference td) {
  policy p;
  p.ID = "sha256:00";
  p.RejectDebug = true;
  p.TD.push_back(std::move(td));
  return p;
}

// The policy whose TD 1.0 entry (or `cls`'s) has the one reference given.
policy withValue(const std::string& key, std::vector<std::vector<std::uint8_t>> accepted,
                 std::vector<std::uint8_t> mask = {}, policyClass cls = policyClass::TD10) {
  // td.Values takes one reference: the key, its accepted values, and a mask (empty compares every
  // bit).
  tdReference td;
  td.Class = cls;
  td.Values.push_back({key, std::move(accepted), std::move(mask)});
  return policyWith(std::move(td));
}

// Only the class and the accepted statuses are set, so none of judgeTcb's optional rules run until
// a test sets one.
tcbReference tcbRef(policyClass cls, std::vector<std::string> statuses) {
  tcbReference r;
  r.Class = cls;
  r.AcceptedTcbStatus = std::move(statuses);
  return r;
}

// Returns the first finding with that exact rule name, or nullptr when the rule never ran.
const finding* findingOf(const appraisal& a, std::string_view rule) {
  const auto it = std::find_if(a.Findings.begin(), a.Findings.end(), [&](const finding& f) { return f.Rule == rule; });
  return it == a.Findings.end() ? nullptr : &*it;
}

// Every appraisal runs at kNow. Report data given here takes precedence over any in the policy.
appraisal run(const policy& p, const claims& c, std::optional<ByteArray<64>> reportData = std::nullopt) {
  return appraise(p, c, appraisalOptions{kNow, reportData});
}

// --- TD values: every key x (match, mismatch, absent) ------------------------

struct tdKey {
  const char* Key;
  // Reads from claims the field that the key is expected to select, so the expected and seen texts
  // can be built from it.
  std::function<Bytes(const claims&)> Claim;
};

// tdx_mrservicetd is left out because it needs TDX 1.5 fields; it has its own test below.
const tdKey kTDKeys[] = {
    {"tdx_attributes", [](const claims& c) { return Bytes(c.Body.TDAttributes); }},
    {"tdx_xfam", [](const claims& c) { return Bytes(c.Body.XFAM); }},
    {"tdx_mrtd", [](const claims& c) { return Bytes(c.Body.MRTD); }},
    {"tdx_mrconfigid", [](const claims& c) { return Bytes(c.Body.MRConfigID); }},
    {"tdx_mrowner", [](const claims& c) { return Bytes(c.Body.MROwner); }},
    {"tdx_mrownerconfig", [](const claims& c) { return Bytes(c.Body.MROwnerConfig); }},
    {"tdx_rtmr0", [](const claims& c) { return Bytes(c.Body.RTMRs[0]); }},
    {"tdx_rtmr1", [](const claims& c) { return Bytes(c.Body.RTMRs[1]); }},
    {"tdx_rtmr2", [](const claims& c) { return Bytes(c.Body.RTMRs[2]); }},
    {"tdx_rtmr3", [](const claims& c) { return Bytes(c.Body.RTMRs[3]); }},
};

class TDKeyTest : public testing::TestWithParam<tdKey> {};

TEST_P(TDKeyTest, MatchMismatchAbsent) {
  const claims c = sampleClaims();
  const Bytes seen = GetParam().Claim(c);
  // Matches isConfigurationKey's split: everything except MRTD and the RTMRs is configuration.
  const bool configuration = std::string_view(GetParam().Key).find("rtmr") == std::string_view::npos &&
                             std::string_view(GetParam().Key) != "tdx_mrtd";

  // The single accepted value equals the field, so the expected and seen texts are the same hex
  // string.
  const appraisal match = run(withValue(GetParam().Key, {{seen.begin(), seen.end()}}), c);
  const finding* f = findingOf(match, GetParam().Key);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Outcome, Verdict::Ok);
  EXPECT_EQ(f->Expected, toLowerHex(seen));
  EXPECT_EQ(f->Seen, toLowerHex(seen));

  const std::vector<std::uint8_t> wrong = other(seen);
  // A one-bit difference must fail and contraindicate the whole appraisal.
  const appraisal mismatch = run(withValue(GetParam().Key, {wrong}), c);
  f = findingOf(mismatch, GetParam().Key);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Outcome, Verdict::Fail);
  EXPECT_EQ(f->Expected, toLowerHex(wrong));
  EXPECT_EQ(f->Seen, toLowerHex(seen));
  EXPECT_EQ(mismatch.Outcome, Verdict::Fail);
  EXPECT_EQ(mismatch.Status, earStatus::Contraindicated);
  // A configuration mismatch gives 96, and an executable mismatch gives 33 (unrecognized
  // executables).
  EXPECT_EQ(configuration ? mismatch.Vector.Configuration : mismatch.Vector.Executables, configuration ? 96 : 33);

  // An entry with no values yields no finding for the key at all.
  const appraisal absent = run(policyWith(tdReference{}), c);
  EXPECT_EQ(findingOf(absent, GetParam().Key), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Keys, TDKeyTest, testing::ValuesIn(kTDKeys),
                         [](const testing::TestParamInfo<tdKey>& param) { return std::string(param.param.Key); });

// Setting TDX15 moves the claims into class TD 1.5, so the reference must sit in a TD15 entry to
// be judged.
TEST(AppraisalTest, MrServiceTdOfATdx15BodyAndItsAbsenceInATdx10One) {
  claims c = sampleClaims();
  c.TDX15 = quote_decoder::tdx15BodyFields{};
  fill(c.TDX15->MRServiceTD, 0x90);
  const std::vector<std::uint8_t> value(c.TDX15->MRServiceTD.begin(), c.TDX15->MRServiceTD.end());
  EXPECT_EQ(findingOf(run(withValue("tdx_mrservicetd", {value}, {}, policyClass::TD15), c), "tdx_mrservicetd")->Outcome,
            Verdict::Ok);
  EXPECT_EQ(findingOf(run(withValue("tdx_mrservicetd", {other(value)}, {}, policyClass::TD15), c), "tdx_mrservicetd")
                ->Outcome,
            Verdict::Fail);

  // A TD 1.0 body has none: a reference a caller adds to its TD 1.0 entry fails.
  const claims v4 = sampleClaims();
  // The TD 1.0 entry applies here, but tdClaim has no value for this key without TDX 1.5 fields.
  const appraisal a = run(withValue("tdx_mrservicetd", {value}), v4);
  const finding* f = findingOf(a, "tdx_mrservicetd");
  EXPECT_EQ(f->Outcome, Verdict::Fail);
  EXPECT_EQ(f->Seen, "none");
}

TEST(AppraisalTest, MasksCompareOnlyTheMaskedBits) {
  const claims c = sampleClaims();  // attributes 0000001000000000
  // The mask leaves byte 3 out of the comparison, and the SEPT_VE_DISABLE bit lives in byte 3.
  const std::vector<std::uint8_t> mask = {0xff, 0xff, 0xff, 0x00, 0xff, 0xff, 0xff, 0xff};
  std::vector<std::uint8_t> value(c.Body.TDAttributes.begin(), c.Body.TDAttributes.end());
  value[3] = 0x00;  // SEPT_VE_DISABLE not wanted, but masked out
  appraisal a = run(withValue("tdx_attributes", {value}, mask), c);
  EXPECT_EQ(findingOf(a, "tdx_attributes")->Outcome, Verdict::Ok);
  EXPECT_EQ(findingOf(a, "tdx_attributes")->Expected, "0000000000000000 under the mask ffffff00ffffffff");
  // Byte 0 is still compared, so wanting DEBUG while the quote lacks it fails.
  value[0] = 0x01;  // DEBUG wanted, under the mask
  a = run(withValue("tdx_attributes", {value}, mask), c);
  EXPECT_EQ(findingOf(a, "tdx_attributes")->Outcome, Verdict::Fail);
  EXPECT_EQ(findingOf(a, "tdx_attributes")->Seen, "0000001000000000");
}

TEST(AppraisalTest, AllowListsAcceptAnyOfTheirValues) {
  const claims c = sampleClaims();
  const std::vector<std::uint8_t> mrtd(c.Body.MRTD.begin(), c.Body.MRTD.end());
  const std::vector<std::uint8_t> a = other(mrtd);
  // b differs from mrtd in both its last bit and its whole first byte, so neither a nor b matches.
  std::vector<std::uint8_t> b = other(mrtd);
  b[0] ^= 0xff;
  EXPECT_EQ(findingOf(run(withValue("tdx_mrtd", {a, mrtd, b}), c), "tdx_mrtd")->Outcome, Verdict::Ok);
  const appraisal none = run(withValue("tdx_mrtd", {a, b}), c);
  const finding* f = findingOf(none, "tdx_mrtd");
  EXPECT_EQ(f->Outcome, Verdict::Fail);
  EXPECT_EQ(f->Expected, toLowerHex(a) + " or " + toLowerHex(b));
}

// --- the switches -----------------------------------------------------------

TEST(AppraisalTest, ReportDataFromTheCallerOrThePolicy) {
  const claims c = sampleClaims();
  ByteArray<64> wrong = c.Body.ReportData;
  wrong[63] ^= 1;
  struct row {
    std::optional<ByteArray<64>> Policy, Caller;
    std::optional<bool> Require;
    Verdict Outcome;
    bool Checked;
  };
  // Each row holds: the policy's data, the caller's data, the entry's require switch, the expected
  // outcome, and whether a comparison happened. The third row shows that the caller's correct
  // nonce beats the policy's wrong one.
  const row rows[] = {
      {c.Body.ReportData, std::nullopt, std::nullopt, Verdict::Ok, true},
      {wrong, std::nullopt, std::nullopt, Verdict::Fail, true},
      {wrong, c.Body.ReportData, std::nullopt, Verdict::Ok, true},  // the caller's nonce stands
      {std::nullopt, wrong, std::nullopt, Verdict::Fail, true},
      {std::nullopt, std::nullopt, std::nullopt, Verdict::Warn, false},
      {std::nullopt, std::nullopt, true, Verdict::Fail, false},
  };
  for (const row& r : rows) {
    tdReference td;
    td.ReportData = r.Policy;
    td.RequireReportData = r.Require;
    const appraisal a = run(policyWith(td), c, r.Caller);
    const finding* f = findingOf(a, "report_data");
    EXPECT_EQ(f->Outcome, r.Outcome);
    EXPECT_EQ(a.ReportDataChecked, r.Checked);
    EXPECT_EQ(f->Seen, r.Checked ? toLowerHex(c.Body.ReportData) : "not checked");
  }
}

TEST(AppraisalTest, DebugFailsUnlessThePolicyAcceptsIt) {
  claims c = sampleClaims();
  // Sets bit 0, the DEBUG attribute.
  c.Body.TDAttributes[0] = 0x01;
  // policyWith rejects DEBUG policy-wide, so the finding fails and Configuration becomes 96.
  appraisal a = run(policyWith(tdReference{}), c);
  const finding* f = findingOf(a, "debug");
  EXPECT_EQ(f->Outcome, Verdict::Fail);
  EXPECT_EQ(f->Seen, "DEBUG set: the host can read and change the TD");
  EXPECT_EQ(a.Vector.Configuration, 96);
  tdReference accepting;
  // The entry's false overrides the policy-wide rejection, which turns the outcome into a Warn
  // with Configuration 32.
  accepting.RejectDebug = false;
  a = run(policyWith(accepting), c);
  EXPECT_EQ(findingOf(a, "debug")->Outcome, Verdict::Warn);
  EXPECT_EQ(a.Vector.Configuration, 32);
  a = run(defaultPolicy(), c);
  EXPECT_EQ(findingOf(a, "debug")->Outcome, Verdict::Warn);
}

TEST(AppraisalTest, CollateralRequiredOrItsAbsenceAWarn) {
  claims c = sampleClaims();
  c.TCB.reset();
  c.QETCB.reset();
  // No TCB and collateral not required: the finding warns, tcbHeld stays true, and Hardware is 32.
  appraisal a = run(defaultPolicy(), c);
  EXPECT_EQ(findingOf(a, "collateral")->Outcome, Verdict::Warn);
  EXPECT_EQ(findingOf(a, "collateral")->Seen, "none: the TCB is not judged");
  EXPECT_EQ(a.Vector.Hardware, 32);
  tdReference requiring;
  requiring.RequireCollateral = true;
  // With collateral required, tcbHeld becomes false, so Hardware is 96.
  a = run(policyWith(requiring), c);
  EXPECT_EQ(findingOf(a, "collateral")->Outcome, Verdict::Fail);
  EXPECT_EQ(a.Vector.Hardware, 96);
}

TEST(AppraisalTest, TheEntryOfTheQuotesClassApplies) {
  claims c = sampleClaims();
  c.TDX15 = quote_decoder::tdx15BodyFields{};
  const std::vector<std::uint8_t> wrong = other(c.Body.MRTD);
  // The policy has a TD 1.0 entry only, while these claims are TD 1.5.
  policy p = withValue("tdx_mrtd", {wrong});
  appraisal a = run(p, c);
  const finding* f = findingOf(a, "td_class");
  EXPECT_EQ(f->Outcome, Verdict::Fail);
  EXPECT_EQ(f->Expected, "TD 1.0");
  EXPECT_EQ(f->Seen, "TD 1.5");
  // Without an entry for its class, the mismatching MRTD reference is never judged.
  EXPECT_EQ(findingOf(a, "tdx_mrtd"), nullptr);
  tdReference td15;
  td15.Class = policyClass::TD15;
  // The new TD 1.5 entry has no values, so nothing here fails.
  p.TD.push_back(td15);
  a = run(p, c);
  EXPECT_EQ(findingOf(a, "td_class")->Outcome, Verdict::Ok);
  EXPECT_EQ(a.Outcome, Verdict::Warn);  // the report data alone is not checked
}

// --- the TCB rules: match, mismatch, absent -----------------------------------

struct tcbCase {
  const char* Rule;
  // Sets the reference so the rule passes against sampleClaims at kNow.
  std::function<void(tcbReference&)> Match;
  // Sets the reference so the rule fails. For the collateral grace period, failure comes from the
  // later appraisal time instead.
  std::function<void(tcbReference&)> Mismatch;
  const char* Expected;  // of the mismatch
  const char* Seen;
};

// Both collateral_grace_period setters set 0. At kNow the collateral is one day from expiry; at
// kNow + 2 days it is one day past expiry.
const tcbCase kTcbCases[] = {
    {"accepted_tcb_status", [](tcbReference&) {}, [](tcbReference& r) { r.AcceptedTcbStatus = {"OutOfDate"}; },
     "OutOfDate", "UpToDate"},
    {"collateral_grace_period", [](tcbReference& r) { r.CollateralGracePeriod = 0; },
     [](tcbReference& r) { r.CollateralGracePeriod = 0; },
     "now (2026-01-03T00:00:00Z) at most 0 s past the collateral's expiry", "expires 2026-01-02T00:00:00Z"},
    {"min_tcb_level_date", [](tcbReference& r) { r.MinTcbLevelDate = kTcbDate; },
     [](tcbReference& r) { r.MinTcbLevelDate = kTcbDate + 1; }, "a TCB level of 2024-11-14T00:00:01Z or later",
     "2024-11-14T00:00:00Z"},
    {"min_eval_num", [](tcbReference& r) { r.MinEvalNum = 17; }, [](tcbReference& r) { r.MinEvalNum = 18; },
     "at least 18", "17"},
    {"accepted_advisory_ids",
     [](tcbReference& r) {
       r.AcceptedAdvisoryIDs = {{"INTEL-SA-00837", "B"}};
     },
     [](tcbReference& r) { r.AcceptedAdvisoryIDs = {{"B"}}; }, "advisories among \"B\"",
     "not accepted: \"INTEL-SA-00837\""},
    {"rejected_advisory_ids", [](tcbReference& r) { r.RejectedAdvisoryIDs = {{"B"}}; },
     [](tcbReference& r) {
       r.RejectedAdvisoryIDs = {{"B", "INTEL-SA-00837"}};
     },
     "no advisory among \"B\", \"INTEL-SA-00837\"", "rejected: \"INTEL-SA-00837\""},
};

class TcbRuleTest : public testing::TestWithParam<tcbCase> {};

TEST_P(TcbRuleTest, MatchMismatchAbsentForThePlatformAndTheQE) {
  claims c = sampleClaims();
  // One advisory on both TCBs gives the advisory allow-list and deny-list rules something to
  // judge.
  c.TCB->AdvisoryIDs = {"INTEL-SA-00837"};
  c.QETCB->AdvisoryIDs = {"INTEL-SA-00837"};
  // The grace period's mismatch is a later appraisal, past the expiry.
  const bool late = std::string_view(GetParam().Rule) == "collateral_grace_period";
  // Each case runs twice, once as a platform reference and once as the QE reference. In the QE run
  // the platform falls back to the default statuses, which UpToDate passes.
  for (const bool qe : {false, true}) {
    const std::string rule = std::string(qe ? "qe." : "platform.") + GetParam().Rule;
    const auto appraiseWith = [&](const std::function<void(tcbReference&)>& set, std::int64_t at) {
      policy p;
      // Accepting only UpToDate keeps the base passing, so each case changes the one rule under
      // test.
      tcbReference ref = tcbRef(qe ? policyClass::TDQE : policyClass::Platform10, {"UpToDate"});
      if (set) set(ref);
      if (qe) {
        p.QE = ref;
      } else {
        p.Platform.push_back(ref);
      }
      return appraise(p, c, {at, std::nullopt});
    };
    const appraisal match = appraiseWith(GetParam().Match, kNow);
    ASSERT_NE(findingOf(match, rule), nullptr) << rule;
    EXPECT_EQ(findingOf(match, rule)->Outcome, Verdict::Ok) << rule;
    // Hardware is 2 only when every TCB rule holds and both TCBs are UpToDate.
    EXPECT_EQ(match.Vector.Hardware, 2) << rule;
    const appraisal mismatch = appraiseWith(GetParam().Mismatch, late ? kNow + std::int64_t{2} * 86400 : kNow);
    const finding* f = findingOf(mismatch, rule);
    ASSERT_NE(f, nullptr) << rule;
    EXPECT_EQ(f->Outcome, Verdict::Fail) << rule;
    EXPECT_EQ(f->Expected, GetParam().Expected) << rule;
    EXPECT_EQ(f->Seen, GetParam().Seen) << rule;
    EXPECT_EQ(mismatch.Vector.Hardware, 96) << rule;
    // The accepted-status rule runs on every judged TCB, so only the optional rules can be absent.
    if (std::string_view(GetParam().Rule) != "accepted_tcb_status") {
      EXPECT_EQ(findingOf(appraiseWith({}, kNow), rule), nullptr) << rule;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, TcbRuleTest, testing::ValuesIn(kTcbCases),
                         [](const testing::TestParamInfo<tcbCase>& param) { return std::string(param.param.Rule); });

TEST(AppraisalTest, PlatformGracePeriodBoundsAnOutOfDateTcb) {
  claims c = sampleClaims();
  c.TCB->Status = "OutOfDate";
  policy p;
  // Accepting OutOfDate explicitly keeps the status rule Ok and isolates the grace period rule.
  p.Platform.push_back(tcbRef(policyClass::Platform10, {"UpToDate", "OutOfDate"}));
  p.Platform[0].PlatformGracePeriod = 86400;
  // At the TCB date plus 86400 s, at − grace equals the date, and the inclusive comparison passes.
  appraisal a = appraise(p, c, {kTcbDate + 86400, std::nullopt});
  EXPECT_EQ(findingOf(a, "platform.platform_grace_period")->Outcome, Verdict::Ok);
  EXPECT_EQ(findingOf(a, "platform.accepted_tcb_status")->Outcome, Verdict::Ok);
  // Hardware is 32 because the TCB held but is not UpToDate.
  EXPECT_EQ(a.Vector.Hardware, 32);
  EXPECT_EQ(a.Status, earStatus::Warning);
  // One second later, the grace period is exceeded.
  a = appraise(p, c, {kTcbDate + 86401, std::nullopt});
  const finding* f = findingOf(a, "platform.platform_grace_period");
  EXPECT_EQ(f->Outcome, Verdict::Fail);
  EXPECT_EQ(f->Expected, "an OutOfDate TCB at most 86400 s past its date at 2024-11-15T00:00:01Z");
  EXPECT_EQ(f->Seen, "OutOfDate of 2024-11-14T00:00:00Z");
}

TEST(AppraisalTest, WithoutAPolicyTheDefaultStatusesWarn) {
  claims c = sampleClaims();
  c.TCB->Status = "SWHardeningNeeded";
  // Expects defaultPolicy to leave the platform to the default statuses, where an accepted
  // non-UpToDate status warns.
  appraisal a = run(defaultPolicy(), c);
  EXPECT_EQ(findingOf(a, "platform.accepted_tcb_status")->Outcome, Verdict::Warn);
  c.TCB->Status = "OutOfDate";
  a = run(defaultPolicy(), c);
  // OutOfDate is not among the default statuses, so the rule fails and the TCB does not hold.
  EXPECT_EQ(findingOf(a, "platform.accepted_tcb_status")->Outcome, Verdict::Fail);
  EXPECT_EQ(a.Vector.Hardware, 96);
}

// --- the whole appraisal ----------------------------------------------------

TEST(AppraisalTest, AGenuineMatchingTdIsAffirmedRuleByRule) {
  const claims c = sampleClaims();
  const std::vector<std::uint8_t> mrtd(c.Body.MRTD.begin(), c.Body.MRTD.end());
  // MRTD is an executable key, so the Executables claim becomes 2. No configuration reference and
  // no DEBUG leave Configuration at 2.
  policy p = withValue("tdx_mrtd", {mrtd});
  p.TD[0].ReportData = c.Body.ReportData;
  p.Platform.push_back(tcbRef(policyClass::Platform10, {"UpToDate"}));
  const appraisal a = run(p, c);
  std::vector<std::string> rules;
  for (const finding& f : a.Findings) {
    rules.push_back(f.Rule);
    EXPECT_EQ(f.Outcome, Verdict::Ok) << f.Rule << ": " << f.Seen;
  }
  // The rule names follow appraise's check order, and no QE rules appear because the policy has no
  // QE reference.
  EXPECT_EQ(rules, (std::vector<std::string>{"quote", "td_class", "tdx_mrtd", "report_data", "debug", "collateral",
                                             "platform_class", "platform.accepted_tcb_status"}));
  EXPECT_EQ(a.Status, earStatus::Affirming);
  EXPECT_EQ(a.Vector.Hardware, 2);
  EXPECT_EQ(a.Vector.Configuration, 2);
  EXPECT_EQ(a.Vector.Executables, 2);
  EXPECT_EQ(a.PolicyID, "sha256:00");
}

TEST(AppraisalTest, AQuoteThatIsNotGenuine) {
  claims c = sampleClaims();
  c.Proof = quoteProof::SignatureFailed;
  c.ProofFailure = "quote-signature: the signature does not verify";
  appraisal a = run(defaultPolicy(), c);
  // The quote finding always comes first, and its seen text is the proof's failure message.
  EXPECT_EQ(a.Findings[0].Outcome, Verdict::Fail);
  EXPECT_EQ(a.Findings[0].Seen, "quote-signature: the signature does not verify");
  EXPECT_EQ(a.Vector.Hardware, 99);
  EXPECT_EQ(a.Status, earStatus::Contraindicated);
  c.Proof = quoteProof::Unrecognized;
  // A non-genuine proof that is not a signature failure gives 97 instead of 99.
  EXPECT_EQ(run(defaultPolicy(), c).Vector.Hardware, 97);
}

TEST(AppraisalTest, TdAttributeNames) {
  // Byte 0 = 0x01 sets bit 0; byte 3 = 0xd0 sets bits 28, 30 and 31; byte 7 = 0x80 sets bit 63.
  ByteArray<8> attributes{0x01, 0x00, 0x00, 0xd0, 0x00, 0x00, 0x00, 0x80};
  EXPECT_EQ(tdAttributeNames(attributes),
            (std::vector<std::string_view>{"DEBUG", "SEPT_VE_DISABLE", "PKS", "KL", "PERFMON"}));
  EXPECT_TRUE(tdAttributeNames(ByteArray<8>{0x00, 0x00, 0x00, 0x20}).empty());  // bit 29 has no name
}

}  // namespace
}  // namespace tdx::appraisal
