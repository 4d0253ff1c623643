// The rules of an appraisal and the AR4SI claims they yield.
#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/appraisal.h>
#include <tdx-evidence/text.h>
#include "appraisal/lists.h"
#include "verify/collateral.h"
#include "verify/tcb_levels.h"

namespace tdx::appraisal {
namespace {

// The AR4SI values this appraisal gives (draft-ietf-rats-ar4si).
constexpr int kAffirming = 2;
// On tier()'s scale 32 is the lowest warning value, so a finding that raises no fault still makes
// the appraisal's status Warning.
constexpr int kWarning = 32;
constexpr int kUnrecognizedExecutables = 33;
constexpr int kContraindicated = 96;
constexpr int kUnrecognizedHardware = 97;
constexpr int kCryptoFailed = 99;
// tier() splits claims at these bounds: below 32 is tier 0, 32 to 95 is tier 1, and 96 and above
// is tier 2. For example, 33 (unrecognized executables) is tier 1 and 99 (crypto failed) is tier
// 2.
constexpr int kFirstWarningTier = 32;
constexpr int kFirstContraindicatedTier = 96;

// TDATTRIBUTES bits (Intel TDX module ABI), little-endian in the quote.
struct attributeBit {
  // Counted from the least significant bit of byte 0, because bitSet reads byte Bit / 8. It must
  // be below 64.
  unsigned Bit;
  std::string_view Name;
};
// tdAttributeNames reports names in this array's order. A set bit that has no entry here, such as
// bit 29, gets no name.
constexpr std::array kAttributeBits = {
    attributeBit{0, "DEBUG"}, attributeBit{28, "SEPT_VE_DISABLE"}, attributeBit{30, "PKS"},
    attributeBit{31, "KL"},   attributeBit{63, "PERFMON"},
};

// Reads bit n % 8 of byte n / 8. For example, n = 28 tests 0x10 in byte 3, and n = 63 tests 0x80
// in byte 7.
bool bitSet(const ByteArray<8>& bytes, unsigned n) {
  return ((static_cast<unsigned>(bytes[n / 8]) >> (n % 8)) & 1U) != 0;
}

// The TD claim a TD reference key compares with; nothing for a key whose
// field the quote's body does not have.
std::optional<Bytes> tdClaim(const claims& c, std::string_view key) {
  // Key names must match exactly. Unknown keys get nothing, and so does tdx_mrservicetd when no
  // TDX 1.5 fields were decoded. judgeValues then records the reference as a Fail with "none"
  // seen.
  const quote_decoder::tdQuoteBody& b = c.Body;
  if (key == "tdx_attributes") return Bytes(b.TDAttributes);
  if (key == "tdx_xfam") return Bytes(b.XFAM);
  if (key == "tdx_mrtd") return Bytes(b.MRTD);
  if (key == "tdx_mrconfigid") return Bytes(b.MRConfigID);
  if (key == "tdx_mrowner") return Bytes(b.MROwner);
  if (key == "tdx_mrownerconfig") return Bytes(b.MROwnerConfig);
  // Builds tdx_rtmr0 up to tdx_rtmr(size - 1). An index beyond the body's RTMRs falls through to
  // nothing.
  for (std::size_t i = 0; i < b.RTMRs.size(); ++i) {
    if (key == "tdx_rtmr" + std::to_string(i)) return Bytes(b.RTMRs[i]);
  }
  if (key == "tdx_mrservicetd" && c.TDX15) return Bytes(c.TDX15->MRServiceTD);
  return std::nullopt;
}

// Whether a rule judges the TD's configuration (else its executables).
bool isConfigurationKey(std::string_view key) {
  // Only these five keys count as configuration. tdx_mrtd, the RTMRs, tdx_mrservicetd and any
  // unknown key feed the Executables claim instead.
  return key == "tdx_attributes" || key == "tdx_xfam" || key == "tdx_mrconfigid" || key == "tdx_mrowner" ||
         key == "tdx_mrownerconfig";
}

// Lengths must agree exactly, and a non-empty mask must be as long as the value; otherwise the
// result is false and no partial compare is done. An empty mask compares every bit. For example,
// seen 0x10 and want 0x00 under mask 0x00 are equal.
bool equalUnderMask(Bytes seen, Bytes want, Bytes mask) {
  if (seen.size() != want.size() || (!mask.empty() && mask.size() != seen.size())) return false;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    const std::uint8_t m = mask.empty() ? 0xff : mask[i];
    if ((seen[i] & m) != (want[i] & m)) return false;
  }
  return true;
}

// For example, {"a", "b"} with " or " gives "a or b". An empty list gives "none", and so does a
// list whose items are all empty strings.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += separator;
    out += item;
  }
  return out.empty() ? "none" : out;
}

// Each item passes through quote() before the ", " join. An empty list still reads "none".
std::string quotedList(const std::vector<std::string>& items) {
  std::vector<std::string> quoted;
  quoted.reserve(items.size());
  // cppcheck-suppress useStlAlgorithm ; a plain loop of one push reads best
  for (const std::string& s : items) quoted.push_back(quote(s));
  return joined(quoted, ", ");
}

// The class follows whether TDX 1.5 body fields were decoded, not the quote's version number.
policyClass tdClassOf(const claims& c) { return c.TDX15 ? policyClass::TD15 : policyClass::TD10; }
policyClass platformClassOf(const claims& c) { return c.TDX15 ? policyClass::Platform15 : policyClass::Platform10; }

// The findings being made, and the vector's inputs beside them.
class judge {
 public:
  // Findings keep the order in which appraise and its helpers add them. That order is the rule
  // order a reader of the appraisal sees.
  void add(std::string rule, Verdict outcome, std::string expected, std::string seen) {
    findings_.push_back({std::move(rule), outcome, std::move(expected), std::move(seen)});
  }
  // Returns a mutable reference so appraise can move the vector out at the end; the judge is not
  // used after that.
  std::vector<finding>& findings() { return findings_; }

 private:
  std::vector<finding> findings_;
};

// The TD entry's value references.
void judgeValues(const tdReference& td, const claims& c, judge& j, trustworthinessVector& v) {
  // A passing configuration leaves Configuration untouched, so that appraise's DEBUG step can
  // still set it. Executables is written only when at least one non-configuration reference was
  // judged.
  bool configurationFailed = false;
  bool executablesChecked = false;
  bool executablesFailed = false;
  for (const valueReference& ref : td.Values) {
    std::vector<std::string> accepted;
    accepted.reserve(ref.Accepted.size());
    // cppcheck-suppress useStlAlgorithm ; a plain loop of one push reads best
    for (const std::vector<std::uint8_t>& value : ref.Accepted) accepted.push_back(toLowerHex(value));
    // The expected text lists every accepted value, such as "aa or bb". With no accepted values it
    // reads "none", and any_of over an empty list makes the reference fail.
    std::string expected = joined(accepted, " or ");
    if (!ref.Mask.empty()) expected += " under the mask " + toLowerHex(ref.Mask);
    const std::optional<Bytes> seen = tdClaim(c, ref.Key);
    // A value that the quote lacks never matches. Otherwise one accepted value equal under the
    // mask is enough.
    const bool match = seen && std::any_of(ref.Accepted.begin(), ref.Accepted.end(),
                                           [&](const auto& value) { return equalUnderMask(*seen, value, ref.Mask); });
    // Every reference yields exactly one finding, named by its key.
    j.add(ref.Key, match ? Verdict::Ok : Verdict::Fail, expected, seen ? toLowerHex(*seen) : "none");
    if (isConfigurationKey(ref.Key)) {
      configurationFailed = configurationFailed || !match;
    } else {
      executablesChecked = true;
      executablesFailed = executablesFailed || !match;
    }
  }
  // Any failing configuration reference contraindicates the configuration, whichever references
  // came before it.
  if (configurationFailed) v.Configuration = kContraindicated;
  // One failing executable reference among several gives 33; all of them passing gives 2.
  if (executablesChecked) v.Executables = executablesFailed ? kUnrecognizedExecutables : kAffirming;
}

// The TCB rules of `ref` on `tcb`, their names prefixed with `part`.
// Returns whether they all held.
bool judgeTcb(std::string_view part, const tcbReference& ref, bool byDefault, const tcbClaims& tcb, std::int64_t at,
              judge& j) {
  // Finding names become, for example, "platform.accepted_tcb_status" or "qe.min_eval_num".
  const std::string prefix = std::string(part) + ".";
  // A rule that passes with a Warn still counts as held, so only Fail outcomes clear this flag.
  bool held = true;
  // okOutcome lets a passing rule be recorded as Warn, as for a status accepted only by default.
  const auto add = [&](std::string_view key, bool ok, std::string expected, std::string seen,
                       Verdict okOutcome = Verdict::Ok) {
    j.add(prefix + std::string(key), ok ? okOutcome : Verdict::Fail, std::move(expected), std::move(seen));
    held = held && ok;
  };

  // The accepted-status rule is judged on every call; the rules below run only when their
  // reference field is set.
  const bool accepted = contains(ref.AcceptedTcbStatus, tcb.Status);
  // A status accepted by default rather than by a policy is worth a word.
  const Verdict acceptedOutcome = byDefault && tcb.Status != verify::kUpToDate ? Verdict::Warn : Verdict::Ok;
  add("accepted_tcb_status", accepted, joined(ref.AcceptedTcbStatus, " or "), tcb.Status, acceptedOutcome);

  // Holds when at ≤ expiry + grace. With expiry kNow + 86400 and grace 0, an appraisal at kNow +
  // 2·86400 fails. An unknown expiry always fails.
  if (ref.CollateralGracePeriod) {
    const std::string expected = "now (" + formatRFC3339(at) + ") at most " +
                                 std::to_string(*ref.CollateralGracePeriod) + " s past the collateral's expiry";
    if (tcb.CollateralExpiry) {
      add("collateral_grace_period", at - *ref.CollateralGracePeriod <= *tcb.CollateralExpiry, expected,
          "expires " + formatRFC3339(*tcb.CollateralExpiry));
    } else {
      add("collateral_grace_period", false, expected, "expiry not known");
    }
  }
  if (ref.PlatformGracePeriod) {
    // Only an OutOfDate status, with or without ConfigurationNeeded, is bounded; any other status
    // passes. With date D and grace 86400, an appraisal at D + 86400 passes and one at D + 86401
    // fails.
    const bool outOfDate = tcb.Status == verify::kOutOfDate || tcb.Status == verify::kOutOfDateConfigurationNeeded;
    const std::string expected = "an OutOfDate TCB at most " + std::to_string(*ref.PlatformGracePeriod) +
                                 " s past its date at " + formatRFC3339(at);
    add("platform_grace_period", !outOfDate || at - *ref.PlatformGracePeriod <= tcb.Date, expected,
        tcb.Status + " of " + formatRFC3339(tcb.Date));
  }
  // The comparison is inclusive: a TCB date equal to the minimum passes.
  if (ref.MinTcbLevelDate) {
    add("min_tcb_level_date", tcb.Date >= *ref.MinTcbLevelDate,
        "a TCB level of " + formatRFC3339(*ref.MinTcbLevelDate) + " or later", formatRFC3339(tcb.Date));
  }
  // An unknown evaluation data number fails the rule rather than being skipped.
  if (ref.MinEvalNum) {
    add("min_eval_num", tcb.EvaluationDataNumber && *tcb.EvaluationDataNumber >= *ref.MinEvalNum,
        "at least " + std::to_string(*ref.MinEvalNum),
        tcb.EvaluationDataNumber ? std::to_string(*tcb.EvaluationDataNumber) : "not known");
  }
  // Every advisory on the TCB must appear in the allow-list. A TCB with no advisories passes, and
  // its seen text reads "none".
  if (ref.AcceptedAdvisoryIDs) {
    std::vector<std::string> unlisted;
    for (const std::string& id : tcb.AdvisoryIDs) {
      // cppcheck-suppress useStlAlgorithm ; a plain loop of one push reads best
      if (!contains(*ref.AcceptedAdvisoryIDs, id)) unlisted.push_back(id);
    }
    add("accepted_advisory_ids", unlisted.empty(), "advisories among " + quotedList(*ref.AcceptedAdvisoryIDs),
        unlisted.empty() ? quotedList(tcb.AdvisoryIDs) : "not accepted: " + quotedList(unlisted));
  }
  // A single advisory on the deny-list fails the rule; the seen text names only the advisories
  // that were rejected.
  if (ref.RejectedAdvisoryIDs) {
    std::vector<std::string> listed;
    for (const std::string& id : tcb.AdvisoryIDs) {
      // cppcheck-suppress useStlAlgorithm ; a plain loop of one push reads best
      if (contains(*ref.RejectedAdvisoryIDs, id)) listed.push_back(id);
    }
    add("rejected_advisory_ids", listed.empty(), "no advisory among " + quotedList(*ref.RejectedAdvisoryIDs),
        listed.empty() ? quotedList(tcb.AdvisoryIDs) : "rejected: " + quotedList(listed));
  }
  return held;
}

// The entry of class `cls` among `entries`, or null.
template <typename T>
const T* entryOf(const std::vector<T>& entries, policyClass cls) {
  // When several entries share a class, the first one wins.
  const auto it = std::find_if(entries.begin(), entries.end(), [&](const T& e) { return e.Class == cls; });
  return it == entries.end() ? nullptr : &*it;
}

template <typename T>
std::string classList(const std::vector<T>& entries) {
  std::vector<std::string> names;
  names.reserve(entries.size());
  // cppcheck-suppress useStlAlgorithm ; a plain loop of one push reads best
  for (const T& e : entries) names.emplace_back(className(e.Class));
  return joined(names, " or ");
}

// Maps an AR4SI value onto the 0/1/2 scale that appraise also uses for finding outcomes.
int tier(int value) {
  if (value >= kFirstContraindicatedTier) return 2;
  if (value >= kFirstWarningTier) return 1;
  return 0;
}

}  // namespace

// Names come out in kAttributeBits order, not by scanning bits, and unnamed bits are dropped.
std::vector<std::string_view> tdAttributeNames(const ByteArray<8>& attributes) {
  std::vector<std::string_view> names;
  for (const attributeBit& b : kAttributeBits) {
    if (bitSet(attributes, b.Bit)) names.push_back(b.Name);
  }
  return names;
}

// The return after the switch covers a value outside the enum's four cases.
std::string_view statusName(earStatus s) {
  switch (s) {
    case earStatus::None: return "none";
    case earStatus::Affirming: return "affirming";
    case earStatus::Warning: return "warning";
    case earStatus::Contraindicated: return "contraindicated";
  }
  return "none";
}

// Copies the decoded fields into claims. The TCB date stays at its default when it does not parse
// as RFC 3339. This function fills no QETCB, CollateralExpiry or EvaluationDataNumber.
claims claimsOf(const quote_decoder::decodedAnyQuote& quote, const verify::verification& v) {
  claims c;
  c.QuoteVersion = quote.Header.Version;
  c.BodyType = quote.BodyType;
  c.Body = quote.TDQuoteBody;
  c.TDX15 = quote.TDX15Fields;
  const quote_decoder::qeReport& qe = quote.SignatureData.QEReportCertData.QEReport;
  c.QE = {qe.MREnclave, qe.MRSigner, qe.ISVProdID, qe.ISVSVN};
  if (v.PCK) {
    c.PCK = pckClaims{v.PCK->FMSPC, v.PCK->PCEID, "", v.PCK->CPUSVN, v.PCK->PCESVN};
  }
  if (v.TCB) {
    tcbClaims tcb;
    tcb.Status = v.TCB->Status;
    tcb.AdvisoryIDs = v.TCB->AdvisoryIDs;
    if (auto date = parseRFC3339(v.TCB->TcbDate)) tcb.Date = *date;
    c.TCB = std::move(tcb);
  }
  if (v.Genuine) {
    c.Proof = quoteProof::Genuine;
  } else {
    // The first failed step decides the proof. When no step failed, Proof and ProofFailure keep
    // the values claims started with.
    const auto failed = std::find_if(v.Steps.begin(), v.Steps.end(),
                                     [](const verify::stepResult& s) { return s.Outcome == Verdict::Fail; });
    if (failed != v.Steps.end()) {
      // Only a failed QE report, attestation key or quote signature step counts as a signature
      // failure. Any other step makes the quote Unrecognized.
      const bool signature = failed->Check == verify::kStepQEReport || failed->Check == verify::kStepAttestationKey ||
                             failed->Check == verify::kStepQuoteSignature;
      c.Proof = signature ? quoteProof::SignatureFailed : quoteProof::Unrecognized;
      c.ProofFailure = failed->Check + ": " + failed->Saw;
    }
  }
  return c;
}

// Checks run in a fixed order: the quote, the TD class and values, report data, DEBUG, collateral,
// then the platform and QE TCBs. The Hardware claim and the overall outcome and status are derived
// last.
appraisal appraise(const policy& p, const claims& c, const appraisalOptions& options) {
  appraisal out;
  out.PolicyID = p.ID;
  out.At = options.At;
  judge j;
  trustworthinessVector& v = out.Vector;

  const bool genuine = c.Proof == quoteProof::Genuine;
  // The quote finding is always the first one, and its seen text is the name of the failing step.
  j.add("quote", genuine ? Verdict::Ok : Verdict::Fail, "genuine", genuine ? "genuine" : c.ProofFailure);

  // The TD: its class's entry, its values, the report data and DEBUG.
  const policyClass tdClass = tdClassOf(c);
  const tdReference* td = entryOf(p.TD, tdClass);
  // A policy with no TD entries records no td_class finding. A policy with entries that lacks one
  // for this class fails here, and its values are not judged.
  if (!p.TD.empty()) {
    j.add("td_class", td ? Verdict::Ok : Verdict::Fail, classList(p.TD), std::string(className(tdClass)));
  }
  if (td) judgeValues(*td, c, j, v);

  // The caller's report data takes precedence over the entry's, so a fresh nonce overrides a fixed
  // one.
  const std::optional<ByteArray<64>> reportData = options.ReportData ? options.ReportData
                                                  : td               ? td->ReportData
                                                                     : std::nullopt;
  // This switch, like RejectDebug and RequireCollateral below, takes the entry's value when one is
  // set, and otherwise the policy-wide default.
  const bool requireReportData = td && td->RequireReportData ? *td->RequireReportData : p.RequireReportData;
  // All 64 bytes must be equal; there is no mask here.
  if (reportData) {
    j.add("report_data", c.Body.ReportData == *reportData ? Verdict::Ok : Verdict::Fail, toLowerHex(*reportData),
          toLowerHex(c.Body.ReportData));
    out.ReportDataChecked = true;
  } else {
    // With nothing to compare, the finding is a Warn unless the policy or entry requires report
    // data.
    j.add("report_data", requireReportData ? Verdict::Fail : Verdict::Warn, "a report data to compare with",
          "not checked");
  }

  const bool rejectDebug = td && td->RejectDebug ? *td->RejectDebug : p.RejectDebug;
  const bool debug = bitSet(c.Body.TDAttributes, 0);
  if (debug) {
    j.add("debug", rejectDebug ? Verdict::Fail : Verdict::Warn, rejectDebug ? "DEBUG not set" : "DEBUG accepted",
          "DEBUG set: the host can read and change the TD");
  } else {
    j.add("debug", Verdict::Ok, rejectDebug ? "DEBUG not set" : "DEBUG accepted", "DEBUG not set");
  }
  // Configuration still 0 means judgeValues found no failing configuration reference, so DEBUG
  // alone decides it: 96 or 32 when set, 2 when clear.
  if (v.Configuration == 0) {
    v.Configuration = debug ? (rejectDebug ? kContraindicated : kWarning) : kAffirming;
  }

  // The platform: collateral, then its class's entry and the TD QE's.
  const bool requireCollateral = td && td->RequireCollateral ? *td->RequireCollateral : p.RequireCollateral;
  bool tcbHeld = true;
  // Missing collateral blocks the Hardware claim only when collateral is required. Otherwise
  // tcbHeld stays true, and Hardware later falls to 32 because there is no UpToDate TCB.
  if (!c.TCB) {
    j.add("collateral", requireCollateral ? Verdict::Fail : Verdict::Warn, "collateral to judge the TCB by",
          "none: the TCB is not judged");
    tcbHeld = !requireCollateral;
  } else {
    j.add("collateral", Verdict::Ok, "collateral to judge the TCB by", "given");
    const policyClass platformClass = platformClassOf(c);
    const tcbReference* platform = entryOf(p.Platform, platformClass);
    // A missing platform entry fails, while the QE rules below are still judged.
    if (!p.Platform.empty()) {
      j.add("platform_class", platform ? Verdict::Ok : Verdict::Fail, classList(p.Platform),
            std::string(className(platformClass)));
      tcbHeld = platform != nullptr;
    }
    if (platform) {
      // judgeTcb is called before && so that its findings are recorded even after an earlier
      // failure.
      tcbHeld = judgeTcb("platform", *platform, false, *c.TCB, options.At, j) && tcbHeld;
    } else if (p.Platform.empty()) {
      tcbReference byDefault;
      byDefault.AcceptedTcbStatus = {std::string(verify::kUpToDate), std::string(verify::kSWHardeningNeeded),
                                     std::string(verify::kConfigurationNeeded),
                                     std::string(verify::kConfigurationAndSWHardeningNeeded)};
      tcbHeld = judgeTcb("platform", byDefault, true, *c.TCB, options.At, j);
    }
    if (p.QE) {
      // A QE reference with no QE TCB level fails outright.
      if (c.QETCB) {
        tcbHeld = judgeTcb("qe", *p.QE, false, *c.QETCB, options.At, j) && tcbHeld;
      } else {
        j.add("qe.accepted_tcb_status", Verdict::Fail, joined(p.QE->AcceptedTcbStatus, " or "),
              "the quoting enclave's TCB level is not known");
        tcbHeld = false;
      }
    }
  }

  // The first matching case wins: a signature failure gives 99, any other non-genuine proof 97, a
  // failed TCB rule 96, both TCBs UpToDate 2, and anything else 32.
  if (c.Proof == quoteProof::SignatureFailed) {
    v.Hardware = kCryptoFailed;
  } else if (!genuine) {
    v.Hardware = kUnrecognizedHardware;
  } else if (!tcbHeld) {
    v.Hardware = kContraindicated;
  } else if (c.TCB && c.TCB->Status == verify::kUpToDate && (!c.QETCB || c.QETCB->Status == verify::kUpToDate)) {
    v.Hardware = kAffirming;
  } else {
    v.Hardware = kWarning;
  }

  out.Findings = std::move(j.findings());
  int worst = 0;
  for (const finding& f : out.Findings) {
    // The outcome reflects findings alone: Fail ranks 2, Warn ranks 1.
    worst = std::max(worst, f.Outcome == Verdict::Fail ? 2 : f.Outcome == Verdict::Warn ? 1 : 0);
  }
  out.Outcome = worst == 2 ? Verdict::Fail : worst == 1 ? Verdict::Warn : Verdict::Ok;
  // The status also takes the worst tier of the three claims. For example, Ok findings with
  // Hardware 32 give Warning.
  for (const int claim : {v.Hardware, v.Configuration, v.Executables}) worst = std::max(worst, tier(claim));
  out.Status = worst == 2 ? earStatus::Contraindicated : worst == 1 ? earStatus::Warning : earStatus::Affirming;
  return out;
}

}  // namespace tdx::appraisal
