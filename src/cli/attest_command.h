// The attest subcommand.
#ifndef TDX_EVIDENCE_CLI_ATTEST_COMMAND_H_
#define TDX_EVIDENCE_CLI_ATTEST_COMMAND_H_

#include <span>
#include <string>

#include <tdx-evidence/error.h>
#include "kernel_model/kernel_abi.h"
#include "tool_support/kernel.h"

namespace tdx::cli {

inline constexpr const char* kDefaultCcelEventLog = kernel_abi::kCcelData;

// attest --report-data HEX --output FILE [--ccel-event-log PATH]: obtains a
// quote binding the report data, reads the RTMR0 events of the event log and
// writes both as one JSON document. The output file is opened last, so a
// failed run leaves it untouched.
Status runAttest(std::span<const std::string> args, Kernel& kernel);

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_ATTEST_COMMAND_H_
