// The RTMR0 events of the CCEL event log.
#ifndef TDX_EVIDENCE_CLI_RTMR0_EVENTS_H_
#define TDX_EVIDENCE_CLI_RTMR0_EVENTS_H_

#include <string>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include <tdx-evidence/measurement_log.h>
#include "cli/event_list.h"
#include "tool_support/kernel.h"

namespace tdx::cli {

// Reads the event log at `eventLogPath` whole, parses it and returns one
// record per event of measurement-register index 1, in log order, each with
// the event type's name and the event's first SHA-384 digest (empty when it
// has none). Fails with "read CCEL event log PATH: CAUSE" or "parse CCEL
// event log PATH: CAUSE".
Result<EventList> readRTMR0Events(Kernel& kernel, const std::string& eventLogPath);

// The records of readRTMR0Events() for the log bytes `log`, from two
// streaming passes (one to size the list, one to fill it); fails with the
// parser's message, without context, or with the error of `stop`, which
// the parse asks now and then (measurement_log::ParseOptions).
Result<EventList> selectRTMR0Events(Bytes log, const measurement_log::StopCheck& stop = {});

}  // namespace tdx::cli

#endif  // TDX_EVIDENCE_CLI_RTMR0_EVENTS_H_
