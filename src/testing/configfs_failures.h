// The failures of the configfs route, one table that runs against both
// FakeKernel (the unit tests of quote retrieval) and the emulated trust
// domain (the end-to-end tests): each row names the fault words, the message
// the tool gives and what the emulator's activity log shows of the run.
//
// In messages and log lines "$E" stands for the report entry's name and
// "$D" for the report data in lower-case hexadecimal.
#ifndef TDX_EVIDENCE_TESTING_CONFIGFS_FAILURES_H_
#define TDX_EVIDENCE_TESTING_CONFIGFS_FAILURES_H_

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tdx::testing {

struct ConfigfsFailure {
  std::string name;
  std::vector<std::string> faults;  // fault words, as src/kernel_model/faults.h reads them
  std::string message;              // below "get TDX quote: "
  // The activity log of the entry the message names.
  std::vector<std::string> log;
  // The mkdir calls made: each before the last fails with EEXIST.
  std::size_t attempts = 1;
};

// Names the row in test output.
inline void PrintTo(const ConfigfsFailure& row, std::ostream* out) { *out << row.name; }

const std::vector<ConfigfsFailure>& configfsFailures();

// What configfs refuses in the report tree whoever asks, with the kernel's
// error number: a name's removal (unlink) or change (rename) of a report
// entry's attribute or of the entry itself.
struct ConfigfsRefusal {
  std::string name;
  bool rename = false;  // else unlink
  std::string path;     // below the report root, "$E" for an entry's name
  int errnum = 0;
};

inline void PrintTo(const ConfigfsRefusal& row, std::ostream* out) { *out << row.name; }

const std::vector<ConfigfsRefusal>& configfsRefusals();

// The activity log of a run on the configfs route that succeeds, the
// generation starting at `generation`.
std::vector<std::string> configfsSuccessLog(std::uint64_t generation = 0);

// The first `n` lines of configfsSuccessLog(), then `rest`.
std::vector<std::string> configfsSuccessUntil(std::size_t n, std::vector<std::string> rest);

// The whole log a row stands for when its entries were named `names` in
// turn (the last being the one of row.log).
std::vector<std::string> expectedLog(const ConfigfsFailure& row, const std::vector<std::string>& names);

// The Kernel calls that a log's lines stand for, "OP PATH" with OP a
// Kernel method's name ("makeDirectory /sys/.../entry1"): mkdir, read, open
// (a writeFile) and rmdir; the other lines are steps within those calls.
std::vector<std::string> kernelCallsOf(const std::vector<std::string>& log);

// `text` with each `placeholder` replaced by `value`.
std::string replaced(std::string text, std::string_view placeholder, std::string_view value);
std::vector<std::string> replaced(std::vector<std::string> lines, std::string_view placeholder, std::string_view value);

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_CONFIGFS_FAILURES_H_
