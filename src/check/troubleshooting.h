// What a failure means and what to do about it: the one table behind the
// companion's hints and the README's troubleshooting section (which a test
// keeps equal to troubleshootingMarkdown()).
#ifndef TDX_EVIDENCE_CHECK_TROUBLESHOOTING_H_
#define TDX_EVIDENCE_CHECK_TROUBLESHOOTING_H_

#include <span>
#include <string>
#include <string_view>

namespace tdx::check {

struct Trouble {
  // What one sees: an error message of tdx-evidence (after "error: ") or a
  // finding of tdx-evidence-check, "..." standing for any text.
  std::string_view symptom;
  std::string_view cause;   // what it means
  std::string_view action;  // what to do
};

// Every entry, the more particular before the more general.
std::span<const Trouble> troubles();

// The first entry whose symptom `text` matches, or null.
const Trouble* findTrouble(std::string_view text);

// Whether `text` matches `symptom`: the pieces between the "..." of the
// symptom stand in `text` in their order, the first at its start and the
// last at its end (unless the symptom starts or ends with "...").
bool matchesSymptom(std::string_view symptom, std::string_view text);

// The cause and action of a finding of `guest` that follows from the `cpu`
// check's failure (no tdx_guest flag and no quote), whatever it saw; its
// symptom is empty.
const Trouble& followsFromCpu();

// The table as the README's troubleshooting section holds it.
std::string troubleshootingMarkdown();

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_TROUBLESHOOTING_H_
