// tdx-evidence: gathers and decodes Intel TDX attestation evidence.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "cli/run.h"
#include "tool_support/kernel.h"

namespace {

void printError(const std::string& message) {
  const std::string line = "error: " + message + "\n";
  // Nothing more can be done when standard error cannot be written.
  static_cast<void>(std::fwrite(line.data(), 1, line.size(), stderr));
}

}  // namespace

int main(int argc, char** argv) {
  tdx::installSignalHandlers();
  // Every failure comes back as an error value; an exception that still gets
  // here (memory running out outside the steps that report it themselves)
  // ends the run the same way, never with an abort.
  try {
    const std::vector<std::string> args(argv, argv + argc);
    const tdx::Status status = tdx::cli::run(args, tdx::realKernel());
    if (status.ok()) return 0;
    printError(status.error().message());
  } catch (const std::bad_alloc&) {
    // A literal: building a message could run out of memory again.
    static_cast<void>(std::fputs("error: cannot allocate memory\n", stderr));
  } catch (const std::exception& e) {
    printError(std::string("internal error: ") + e.what());
  }
  return 1;
}
