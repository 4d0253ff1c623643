// The findings of the companion's checks: what each check saw and how it
// judged it, printed one line each and collected for the --json document.
#ifndef TDX_EVIDENCE_CHECK_FINDINGS_H_
#define TDX_EVIDENCE_CHECK_FINDINGS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tdx::check {

enum class Verdict : std::uint8_t {
  kOk,    // the check holds
  kWarn,  // worth knowing, but nothing that stops attest or makes its evidence disagree
  kFail,  // stops attest, or makes its evidence disagree
};

// "ok", "warn" or "FAIL".
std::string_view verdictWord(Verdict verdict);

struct Finding {
  Verdict verdict = Verdict::kOk;
  std::string check;  // the check's name, such as "quote"
  std::string saw;    // what it saw, one line
  // From the troubleshooting table, for a finding that is not ok and whose
  // text the table knows; empty otherwise.
  std::string cause;
  std::string action;
};

// The finding's lines: "VERDICT CHECK: SAW", then, when it has them, the
// cause and what to do, each indented on a line of its own.
std::string formatFinding(const Finding& finding);

// The findings of one run, in the order the checks made them. Each is
// handed to the listener as soon as it is made.
class Findings {
 public:
  using Listener = std::function<void(const Finding&)>;
  explicit Findings(Listener listener = {}) : listener_(std::move(listener)) {}

  void ok(std::string check, std::string saw) { add(Verdict::kOk, std::move(check), std::move(saw)); }
  void warn(std::string check, std::string saw) { add(Verdict::kWarn, std::move(check), std::move(saw)); }
  void fail(std::string check, std::string saw) { add(Verdict::kFail, std::move(check), std::move(saw)); }
  // A finding whose cause and action come from the troubleshooting entry
  // that `saw` matches, if any.
  void add(Verdict verdict, std::string check, std::string saw);
  // A finding as made elsewhere, with its cause and action as they stand.
  void add(Finding finding);

  [[nodiscard]] bool failed() const;
  [[nodiscard]] const std::vector<Finding>& all() const { return findings_; }

 private:
  Listener listener_;
  std::vector<Finding> findings_;
};

// {"check": ..., "verdict": ..., "saw": ..., ["cause": ..., "action": ...]}
// for each finding, in order.
nlohmann::ordered_json findingsJson(const std::vector<Finding>& findings);

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_FINDINGS_H_
