// The companion's entry logic: the subcommand, its options, and what the
// run prints and exits with.
#ifndef TDX_EVIDENCE_CHECK_RUN_H_
#define TDX_EVIDENCE_CHECK_RUN_H_

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <tdx-evidence/error.h>
#include "check/deadline.h"
#include "tool_support/kernel.h"

namespace tdx::check {

// Exit statuses.
inline constexpr int kExitHeld = 0;    // no check failed
inline constexpr int kExitFailed = 1;  // a check failed, or the run could not be done
inline constexpr int kExitUsage = 2;   // the command line is not understood

// The usage text, one subcommand a line group, ending in a line feed.
std::string_view usage();

// What follows the message of a usage error, on a line of its own.
inline constexpr std::string_view kSeeHelp = "see tdx-evidence-check --help\n";

struct runResult {
  int ExitCode = kExitHeld;
  std::optional<Error> Failure;  // what the entry prints after "error: "
  bool SeeHelp = false;          // a usage error: the entry prints kSeeHelp after it
};

// Runs the subcommand named by args[1] with args[2..]. What goes to
// standard output is handed to `print` as it comes (the lines of the
// findings, the usage for --help); errors come back in the result.
runResult run(std::span<const std::string> args, Kernel& kernel, Deadline& deadline,
              const std::function<void(std::string_view)>& print);

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_RUN_H_
