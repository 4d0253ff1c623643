// tdx-evidence-measure's logic: run-time measurements of RTMR3 with a log
// that a verifier replays.
//
//   extend --domain D --operation O --content C [--log PATH] [--max-log-size N]
//   show [--log PATH] [--json FILE] [--repair] [--max-log-size N]
//   evidence --report-data HEX --output FILE [--log PATH] [--ccel-event-log PATH]
#ifndef TDX_EVIDENCE_MEASURE_MEASURE_H_
#define TDX_EVIDENCE_MEASURE_MEASURE_H_

#include <span>
#include <string>
#include <string_view>

#include <tdx-evidence/error.h>
#include "kernel_model/kernel_abi.h"
#include "tool_support/kernel.h"

namespace tdx::measure {

// The driver's register of RTMR3 (Linux 6.16 and later): a write of a
// 48-byte digest extends it, a read gives its 48 bytes.
inline constexpr const char* kMeasurementsDirectory = kernel_abi::kMeasurementsDirectory;
inline constexpr const char* kRtmr3File = "/sys/devices/virtual/misc/tdx_guest/measurements/rtmr3:sha384";
static_assert(std::string_view(kRtmr3File).starts_with(kMeasurementsDirectory),
              "RTMR3's file lies in the kernel's measurements directory");

// The usage lines, "usage:\n  NAME extend ...\n ...", ending in a line feed.
std::string usage(std::string_view program);

// Runs the subcommand named by args[1] with args[2..]. What it has for
// standard output (show's listing) is appended to `output`, also when it
// fails after it; the failure is the run's one error, which the entry
// prints. A missing or unknown subcommand fails with the usage lines.
Status run(std::span<const std::string> args, Kernel& kernel, std::string& output);

// extend: appends the event "DOMAIN OPERATION CONTENT" to the log and
// extends RTMR3 with its digest, under the log's exclusive lock: the log
// and the register are found to agree (the replay of the log is what
// RTMR3 holds) before anything is appended; the record is appended and
// synced; the digest is written to RTMR3's file, and the register read
// back and checked to hold the replay of the log with the record. A signal
// that asks the run to stop before the append ends it with nothing
// changed; once the record is appended, the extension is carried out.
Status runExtend(std::span<const std::string> args, Kernel& kernel);

// show: lists the log's records and says whether RTMR3 holds their replay;
// fails where it does not. With --repair (root, the exclusive lock), a last
// record that was appended but never extended is marked so; nothing else is
// ever changed. With --json FILE, the same as a JSON document.
Status runShow(std::span<const std::string> args, Kernel& kernel, std::string& output);

// evidence: the document {"cc_eventlog": BASE64, "quote": BASE64} of a
// quote binding the report data and the event log that the quote's
// registers replay from: the CCEL's events, then the run-time log's
// records, the log's shared lock held while the quote is made.
Status runEvidence(std::span<const std::string> args, Kernel& kernel);

}  // namespace tdx::measure

#endif  // TDX_EVIDENCE_MEASURE_MEASURE_H_
