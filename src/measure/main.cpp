// tdx-evidence-measure: extends RTMR3 with a log that a verifier replays.
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "measure/measure.h"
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
    std::string output;
    const tdx::Status status = tdx::measure::run(args, tdx::realKernel(), output);
    write(stdout, output);
    if (status.ok()) return 0;
    write(stderr, "error: " + status.error().message() + "\n");
  } catch (const std::bad_alloc&) {
    // A literal: building a message could run out of memory again.
    static_cast<void>(std::fputs("error: cannot allocate memory\n", stderr));
  } catch (const std::exception& e) {
    write(stderr, std::string("error: internal error: ") + e.what() + "\n");
  }
  return 1;
}
