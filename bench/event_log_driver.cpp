// The event-log half of attest as a whole process, for machines without a
// trust domain: reads and parses the log, selects the RTMR0 events, and
// writes the attest document with a fixed quote, through the same code as
// attest.
//
//   bench_event_log LOG OUTPUT
#include <cstdio>
#include <string>

#include <tdx-evidence/text.h>
#include "cli/json_output.h"
#include "cli/rtmr0_events.h"
#include "emulated_platform/quote_builder.h"
#include "tool_support/kernel.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    static_cast<void>(std::fputs("usage: bench_event_log LOG OUTPUT\n", stderr));
    return 2;
  }
  tdx::Kernel& kernel = tdx::realKernel();
  auto events = tdx::cli::readRTMR0Events(kernel, argv[1]);
  if (!events.ok()) {
    static_cast<void>(std::fprintf(stderr, "error: %s\n", events.error().message().c_str()));
    return 1;
  }
  const tdx::cli::outputPayload payload{
      tdx::base64Encode(tdx::emulator::sampleQuote(tdx::emulator::sampleReportData())), std::move(events).value()};
  const tdx::Status s = tdx::cli::writeJSON(kernel, argv[2], payload);
  if (!s.ok()) {
    static_cast<void>(std::fprintf(stderr, "error: %s\n", s.error().message().c_str()));
    return 1;
  }
  return 0;
}
