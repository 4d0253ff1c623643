// The failures of the device route (/dev/tdx_guest), one table that runs
// against both FakeKernel with the kernel model's guest driver (the unit
// tests of quote retrieval) and the emulated trust domain (the end-to-end
// tests): each row names the fault words, what the driver and the host
// answer, the message the tool gives and what the model's activity log
// shows of the run.
//
// In log lines "$D" stands for the report data in lower-case hexadecimal.
#ifndef TDX_EVIDENCE_TESTING_DEVICE_FAILURES_H_
#define TDX_EVIDENCE_TESTING_DEVICE_FAILURES_H_

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tdx::testing {

struct DeviceFailure {
  std::string name;
  std::vector<std::string> faults;  // fault words: report-ioctl, quote-ioctl
  // Positive return values of the report and quote requests, forms no
  // kernel produces; 0 as the kernel returns.
  int reportResult = 0;
  int quoteResult = 0;
  std::uint64_t status = 0;  // the status the host sets in the quote buffer
  // The output length the host sets; none: the length of its quote (rows
  // where the tool does not get as far as reading it).
  std::optional<std::uint32_t> outLength;
  std::string message;         // below "get TDX quote: "
  bool quoteRequested = true;  // whether the quote request is made
  // The activity log of the run.
  std::vector<std::string> log;
};

// Names the row in test output.
inline void PrintTo(const DeviceFailure& row, std::ostream* out) { *out << row.name; }

const std::vector<DeviceFailure>& deviceFailures();

// The activity log of a run on the device route: the open with O_RDWR |
// O_SYNC, the report request with zeros behind the report data
// (`reportFailure` after it, " -> EIO"), unless `quoteRequested` is false
// the quote request of 16384 bytes carrying the TD report given out
// (`quoteFailure` after it), and the close.
std::vector<std::string> deviceRunLog(const std::string& reportFailure = "", bool quoteRequested = true,
                                      const std::string& quoteFailure = "");

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_DEVICE_FAILURES_H_
