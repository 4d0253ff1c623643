// The process entry's logic: choosing the subcommand.
#ifndef TDX_EVIDENCE_CLI_RUN_H_
#define TDX_EVIDENCE_CLI_RUN_H_

#include <span>
#include <string>

#include <tdx-evidence/error.h>
#include "tool_support/kernel.h"

namespace tdx::cli {

// Runs the subcommand named by args[1] with args[2..] and returns its result
// unchanged. A missing or unknown subcommand gives a usageError. args[0] is
// the program name as invoked; it appears only in the usage lines.
Status run(std::span<const std::string> args, Kernel& kernel);

// An error whose message is `message`, then "usage:" and the two usage
// lines, each naming the program as `program`.
Error usageError(std::string_view message, std::string_view program);

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_RUN_H_
