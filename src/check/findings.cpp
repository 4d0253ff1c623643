/*
 * Keeps one run's findings in the order they are made, and renders each finding as text lines or
 * as a JSON item. The verdict-taking add looks up a troubleshooting entry for any finding that is
 * not ok, then passes the finding to the plain add. That add stores it and at once hands the
 * stored copy to the listener.
 */
#include "check/findings.h"

#include <algorithm>

#include "check/troubleshooting.h"

namespace tdx::check {

std::string_view verdictWord(Verdict verdict) {
  switch (verdict) {
    case Verdict::kOk: return "ok";
    case Verdict::kWarn: return "warn";
    case Verdict::kFail: return "FAIL";
  }
  // Reached only for a value outside the enumerators, which is then reported as a failure.
  return "FAIL";
}

std::string formatFinding(const Finding& finding) {
  std::string word(verdictWord(finding.verdict));
  // Pads the verdict to four columns so lines align, e.g. "ok" becomes "ok  " beside "warn" and
  // "FAIL".
  word.resize(4, ' ');
  std::string out = word + " " + finding.check + ": " + finding.saw + "\n";
  if (!finding.cause.empty()) out += "     cause: " + finding.cause + "\n";
  if (!finding.action.empty()) out += "     to do: " + finding.action + "\n";
  return out;
}

void Findings::add(Verdict verdict, std::string check, std::string saw) {
  Finding finding{verdict, std::move(check), std::move(saw), {}, {}};
  if (verdict != Verdict::kOk) {
    // Ok findings never consult the table, so their cause and action stay empty.
    if (const Trouble* trouble = findTrouble(finding.saw); trouble != nullptr) {
      finding.cause = trouble->cause;
      finding.action = trouble->action;
    }
  }
  add(std::move(finding));
}

void Findings::add(Finding finding) {
  findings_.push_back(std::move(finding));
  // The reference handed to the listener points into the vector, so a later push_back that
  // reallocates invalidates it.
  if (listener_) listener_(findings_.back());
}

bool Findings::failed() const {
  return std::any_of(findings_.begin(), findings_.end(), [](const Finding& f) { return f.verdict == Verdict::kFail; });
}

nlohmann::ordered_json findingsJson(const std::vector<Finding>& findings) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Finding& f : findings) {
    nlohmann::ordered_json item;
    item["check"] = f.check;
    item["verdict"] = std::string(verdictWord(f.verdict));
    item["saw"] = f.saw;
    // As in formatFinding, empty cause and action are left out rather than written as empty
    // strings.
    if (!f.cause.empty()) item["cause"] = f.cause;
    if (!f.action.empty()) item["action"] = f.action;
    list.push_back(std::move(item));
  }
  return list;
}

}  // namespace tdx::check
