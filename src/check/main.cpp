// tdx-evidence-check: why a trust domain gives no quote, whether evidence
// holds together, and what a CCEL says.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "check/deadline.h"
#include "check/run.h"
#include "tool_support/kernel.h"

namespace {

void write(std::FILE* stream, std::string_view text) {
  // Nothing more can be done when the stream cannot be written.
  static_cast<void>(std::fwrite(text.data(), 1, text.size(), stream));
  static_cast<void>(std::fflush(stream));
}

}  // namespace

int main(int argc, char** argv) {
  tdx::installSignalHandlers();
  try {
    const std::vector<std::string> args(argv, argv + argc);
    const tdx::check::runResult result =
        tdx::check::run(args, tdx::realKernelQuotingPaths(), tdx::check::realDeadline(),
                        [](std::string_view text) { write(stdout, text); });
    if (result.Failure) write(stderr, "error: " + result.Failure->message() + "\n");
    if (result.SeeHelp) write(stderr, tdx::check::kSeeHelp);
    return result.ExitCode;
  } catch (const std::bad_alloc&) {
    static_cast<void>(std::fputs("error: cannot allocate memory\n", stderr));
  } catch (const std::exception& e) {
    write(stderr, std::string("error: internal error: ") + e.what() + "\n");
  }
  return tdx::check::kExitFailed;
}
