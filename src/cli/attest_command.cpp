/*
 * Runs the attest subcommand. It checks the options, decodes the report data, fetches a quote
 * bound to that data, reads the RTMR0 events of the CCEL log, then base64-encodes the quote and
 * hands it with the events to writeJSON. Each step returns at its first failure under its own
 * context. The output file is written last, so no earlier failure reaches it.
 */
#include "cli/attest_command.h"

#include <tdx-evidence/text.h>
#include "cli/json_output.h"
#include "cli/rtmr0_events.h"
#include "frontend/contexts.h"
#include "frontend/flags.h"
#include "frontend/report_data.h"
#include "quote_retrieval/quote_retrieval.h"

namespace tdx::cli {
namespace {

struct AttestOptions {
  std::string reportDataText;
  std::string output;
  std::string ccelEventLog;
};

}  // namespace

Status runAttest(std::span<const std::string> args, Kernel& kernel) {
  AttestOptions opts;
  frontend::FlagSet flags = frontend::newFlagSet("attest");
  flags.addString("report-data", "", "hex-encoded report data, up to 64 bytes", &opts.reportDataText);
  flags.addString("output", "", "write JSON output to file", &opts.output);
  flags.addString("ccel-event-log", kDefaultCcelEventLog, "path to CCEL event log data", &opts.ccelEventLog);
  if (Status s = flags.parse(args); !s.ok()) return s;
  // Both required flags are checked before anything is decoded or any kernel call is made, and
  // --report-data is checked first, so with neither flag given the message names --report-data.
  if (opts.reportDataText.empty()) return Error("missing required flag --report-data");
  if (opts.output.empty()) return Error("missing required flag --output");

  Result<reportData> data = frontend::decodeReportData(opts.reportDataText);
  if (!data.ok()) return Error::wrap(std::string(frontend::kDecodeReportDataContext), std::move(data).error());

  Result<rawQuote> quoteBytes = quote_retrieval::fetchRawQuote(kernel, *data);
  if (!quoteBytes.ok()) return Error::wrap(std::string(frontend::kGetQuoteContext), std::move(quoteBytes).error());

  Result<EventList> events = readRTMR0Events(kernel, opts.ccelEventLog);
  if (!events.ok()) return std::move(events).error();

  // Encoding a large quote can run out of memory; catchOutOfMemory turns that into an error,
  // wrapped as "marshal JSON", the same context that writeJSON gives its own allocation failure.
  Result<std::string> quoteText = catchOutOfMemory([&] { return Result<std::string>(base64Encode(*quoteBytes)); });
  if (!quoteText.ok()) return Error::wrap("marshal JSON", std::move(quoteText).error());
  outputPayload payload{std::move(quoteText).value(), std::move(events).value()};
  return writeJSON(kernel, opts.output, payload);
}

}  // namespace tdx::cli
