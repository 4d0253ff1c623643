/*
 * Checks an attest document against itself and against the caller's reference values.
 * checkEvidence runs four stages in order: a strict JSON parse into attestDocument, a Base64
 * decode and a quote decode, then checkClaims (report data, the RTMR0 replay, the reference
 * values), then checkVerification on the raw quote. Each stage adds findings to the shared
 * Findings. A malformed document or quote ends the checks early, keeping the JSON built so far.
 * The stop check is asked during the parse and the replay and after each stage, and its error
 * takes the place of any further finding. readReferences turns the option texts into the optional
 * values that checkClaims compares.
 */
#include "check/evidence.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "check/quote_claims.h"
#include "check/verification.h"
#include "frontend/report_data.h"
#include "strict_json/strict_json.h"
#include "tool_support/tool_text.h"

namespace tdx::check {
namespace {

namespace ml = measurement_log;

// Decodes the hex and then requires exactly the field's size. For example, "00" given for --rtmr2
// decodes to 1 byte and fails as "--rtmr2: 1 bytes, not the field's 48".
Result<std::vector<std::uint8_t>> readField(std::string_view option, const std::string& text, std::size_t size) {
  Result<std::vector<std::uint8_t>> bytes = frontend::decodeHex(text);
  if (!bytes.ok()) return Error::wrap("--" + std::string(option), std::move(bytes).error());
  if (bytes->size() != size) {
    return Error("--" + std::string(option) + ": " + std::to_string(bytes->size()) + " bytes, not the field's " +
                 std::to_string(size));
  }
  return bytes;
}

// One record of the document's eventLog.
struct eventRecord {
  std::string Type;
  std::string Digest;
};

struct attestDocument {
  std::string QuoteBase64;  // cppcheck-suppress unusedStructMember ; read by checkEvidence
  std::vector<eventRecord> EventLog;
};

// The attest document's form: an object whose "quoteBase64" is a text and
// whose "eventLog" is an array of objects with a text "type" and "digest".
Result<attestDocument> readDocument(Bytes bytes, const JsonStopCheck& stop) {
  // A parse error is returned unwrapped: checkEvidence adds the "not an attest document: " prefix.
  Result<jsonDocument> parsed = parseStrictJson(bytes, stop);
  if (!parsed.ok()) return std::move(parsed).error();
  const jsonValue json = parsed->root();
  const std::optional<jsonValue> quoteText = json.find("quoteBase64");
  if (!quoteText || !quoteText->isString()) return Error("\"quoteBase64\" is missing or not a text");
  const std::optional<jsonValue> log = json.find("eventLog");
  if (!log || !log->isArray()) return Error("\"eventLog\" is missing or not an array");
  attestDocument doc{std::string(quoteText->text()), {}};
  doc.EventLog.reserve(log->size());
  std::size_t i = 0;
  // The counter `i` starts at 0, so the error names the first bad record by its position in the
  // array.
  for (const jsonValue record : log->elements()) {
    const std::optional<jsonValue> type = record.find("type");
    const std::optional<jsonValue> digest = record.find("digest");
    if (!type || !type->isString() || !digest || !digest->isString()) {
      return Error("record " + std::to_string(i) +
                   " of \"eventLog\" is not an object with a text \"type\" and "
                   "\"digest\"");
    }
    doc.EventLog.push_back({std::string(type->text()), std::string(digest->text())});
    ++i;
  }
  return doc;
}

// The type goes through quoteUnlessPlain, so a type carrying a terminal escape is shown quoted and
// escaped rather than sent raw to the output.
std::string recordName(std::size_t i, const eventRecord& record) {
  return "record " + std::to_string(i) + " (" + quoteUnlessPlain(record.Type) + ")";
}

// RTMR0 extended with the records' digests, or the first record that
// cannot extend it, or the error of `stop`, asked every
// kEventsPerStopCheck records.
Result<replay::RegisterValue> replayRecords(const std::vector<eventRecord>& records, const ml::StopCheck& stop) {
  // The digests are extended in array order, so swapping, dropping or changing any record changes
  // the result.
  replay::Register rtmr0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    // The stop is asked at records 0, kEventsPerStopCheck, 2·kEventsPerStopCheck and so on, so an
    // empty log never asks it.
    if (stop && i % ml::kEventsPerStopCheck == 0) {
      if (Status s = stop(); !s.ok()) return s.error();
    }
    // This test comes before the hex decode, so a missing digest is reported as missing rather
    // than as a hex or length error.
    if (records[i].Digest.empty()) return Error(recordName(i, records[i]) + " carries no SHA-384 digest");
    Result<std::vector<std::uint8_t>> digest = frontend::decodeHex(records[i].Digest);
    if (!digest.ok()) return Error::wrap(recordName(i, records[i]), std::move(digest).error());
    if (Status s = rtmr0.extend(*digest); !s.ok()) return Error::wrap(recordName(i, records[i]), s.error());
  }
  return rtmr0.value();
}

void compareReference(Findings& findings, const std::string& check, const std::string& field, Bytes quoted,
                      const std::optional<std::vector<std::uint8_t>>& reference) {
  if (!reference) return;
  // The four-iterator std::equal also compares lengths, though readField has already made each
  // reference exactly the field's size.
  if (std::equal(quoted.begin(), quoted.end(), reference->begin(), reference->end())) {
    findings.ok(check, field + " equals the reference value");
  } else {
    findings.fail(check, field + " is " + toLowerHex(quoted) + ", the reference value is " + toLowerHex(*reference));
  }
}

// Hex of the decoded fields for the --json output; the RTMRs appear as "rtmr0", "rtmr1" and so on,
// by index.
nlohmann::ordered_json claimsJson(const quoteClaims& claims) {
  const quote_decoder::tdQuoteBody& body = claims.Body;
  nlohmann::ordered_json out;
  out["version"] = claims.Version;
  out["reportData"] = toLowerHex(body.ReportData);
  out["tdattributes"] = toLowerHex(body.TDAttributes);
  out["mrtd"] = toLowerHex(body.MRTD);
  for (std::size_t i = 0; i < body.RTMRs.size(); ++i) out["rtmr" + std::to_string(i)] = toLowerHex(body.RTMRs[i]);
  return out;
}

// The checks that need the decoded quote; fails with the error of `stop`
// when it ends the replay.
Status checkClaims(const attestDocument& doc, const quoteClaims& claims, const EvidenceReferences& refs,
                   Findings& findings, const ml::StopCheck& stop) {
  const quote_decoder::tdQuoteBody& body = claims.Body;
  // The reference is already padded to the full report data by decodeReportData, so a shorter
  // nonce is compared as attest would bind it.
  if (refs.ReportData) {
    if (body.ReportData == *refs.ReportData) {
      findings.ok("report-data", "the quote binds the given report data");
    } else {
      findings.fail("report-data", "the quote binds report data " + toLowerHex(body.ReportData) + ", not " +
                                       toLowerHex(*refs.ReportData));
    }
  }

  Result<replay::RegisterValue> replayed = replayRecords(doc.EventLog, stop);
  // A replay error may come from the stop itself. Asking the stop again returns the interrupt
  // instead of recording it as an event-log failure.
  if (stop && !replayed.ok()) {
    if (Status s = stop(); !s.ok()) return s;
  }
  if (!replayed.ok()) {
    findings.fail("event-log", replayed.error().message());
  } else if (*replayed != body.RTMRs[0]) {
    findings.fail("event-log", "RTMR0 replayed from the event log is " + toLowerHex(*replayed) + ", the quote's is " +
                                   toLowerHex(body.RTMRs[0]));
  } else {
    findings.ok("event-log", std::to_string(doc.EventLog.size()) + " records replay to the quote's RTMR0");
  }

  compareReference(findings, "mrtd", "MRTD", body.MRTD, refs.MRTD);
  compareReference(findings, "td-attributes", "TD attributes", body.TDAttributes, refs.TDAttributes);
  // Each RTMR is compared with the reference of the same index; compareReference skips those not
  // given.
  for (std::size_t i = 0; i < body.RTMRs.size(); ++i) {
    compareReference(findings, "rtmr" + std::to_string(i), "RTMR" + std::to_string(i), body.RTMRs[i], refs.RTMRs[i]);
  }
  return okStatus();
}

}  // namespace

Result<EvidenceReferences> readReferences(const EvidenceOptions& options) {
  EvidenceReferences refs;
  if (!options.reportData.empty()) {
    Result<reportData> data = frontend::decodeReportData(options.reportData);
    if (!data.ok()) return Error::wrap("--report-data", std::move(data).error());
    refs.ReportData = *data;
  }
  // An empty text leaves the optional unset, so the comparison for that field is skipped.
  const auto field = [](std::string_view option, const std::string& text, std::size_t size,
                        std::optional<std::vector<std::uint8_t>>& out) -> Status {
    if (text.empty()) return okStatus();
    Result<std::vector<std::uint8_t>> bytes = readField(option, text, size);
    if (!bytes.ok()) return std::move(bytes).error();
    out = std::move(bytes).value();
    return okStatus();
  };
  if (Status s = field("mrtd", options.mrtd, quote_decoder::kMeasurementSize, refs.MRTD); !s.ok()) return s.error();
  if (Status s = field("td-attributes", options.tdAttributes, quote_decoder::kAttributesSize, refs.TDAttributes);
      !s.ok()) {
    return s.error();
  }
  for (std::size_t i = 0; i < options.rtmrs.size(); ++i) {
    // The option names run rtmr0 to rtmr3, matching the quote's RTMR indexes, so an error names
    // the option the user typed.
    const std::string option = "rtmr" + std::to_string(i);
    if (Status s = field(option, options.rtmrs[i], quote_decoder::kMeasurementSize, refs.RTMRs[i]); !s.ok()) {
      return s.error();
    }
  }
  return refs;
}

Result<nlohmann::ordered_json> checkEvidence(Bytes document, const EvidenceReferences& references,
                                             const verify::verifyOptions& verification, Findings& findings,
                                             const ml::StopCheck& stop, std::string_view collateralFault) {
  // A step that a signal cut short has made no finding of its own: the
  // check asked again tells that from a fault of the evidence.
  const auto stopped = [&stop] { return stop ? stop() : okStatus(); };
  // The result starts as an empty object, so an early return yields {} rather than a JSON null.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  Result<attestDocument> doc = readDocument(document, stop);
  // The stop is asked before doc.ok(). A parse that the stop cut short must end with the
  // interrupt, not with a "document" failure.
  if (Status s = stopped(); !s.ok()) return s.error();
  if (!doc.ok()) {
    findings.fail("document", "not an attest document: " + doc.error().message());
    return out;
  }
  findings.ok("document", "an attest document with " + std::to_string(doc->EventLog.size()) + " RTMR0 records");

  // Failure here, or in the decode below, ends the checks: nothing after this point can run
  // without the quote's bytes.
  Result<std::vector<std::uint8_t>> raw = base64Decode(doc->QuoteBase64);
  if (!raw.ok()) {
    findings.fail("quote", "quoteBase64 is not Base64: " + raw.error().message());
    return out;
  }
  Result<quoteClaims> claims = decodeClaims(*raw);
  if (!claims.ok()) {
    findings.fail("quote", "the quote does not decode: " + claims.error().message());
    return out;
  }
  findings.ok("quote", "a version " + std::to_string(claims->Version) + " TDX quote of " + std::to_string(raw->size()) +
                           " bytes");
  // The quote's fields enter the output before the claim checks, so they are present even when
  // those checks fail.
  out["quote"] = claimsJson(*claims);
  if (Status s = checkClaims(*doc, *claims, references, findings, stop); !s.ok()) return s.error();
  if (Status s = stopped(); !s.ok()) return s.error();
  // update merges checkVerification's members, such as "pck", beside "quote"; a member of the same
  // name would replace it.
  out.update(checkVerification(*raw, verification, findings, collateralFault));
  // This final ask keeps an interrupt that arrives during verification from passing as a finished
  // check.
  if (Status s = stopped(); !s.ok()) return s.error();
  return out;
}

}  // namespace tdx::check
