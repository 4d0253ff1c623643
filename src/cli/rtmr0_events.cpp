#include "cli/rtmr0_events.h"

#include <string>
#include <string_view>
#include <utility>

#include "measurement_log/measurement_log.h"
#include "support/text.h"

namespace tdx::cli {
namespace {

// The CCEL index of RTMR0 (index 0 stands for MRTD).
constexpr std::uint32_t kRTMR0Index = 1;

// The event's first SHA-384 digest, or none.
Bytes sha384Digest(const measurement_log::logEvent& event) {
  return event.Digests.first(measurement_log::kAlgSha384).value_or(Bytes{});
}

// Appends the record of an RTMR0 event. The names of the type table are
// static texts, so only a value outside it has its name made.
void appendRecord(eventList& records, const measurement_log::logEvent& event) {
  const std::string_view name = measurement_log::eventTypeTCGName(event.Type);
  if (!name.empty()) {
    records.appendHexDigest(name, sha384Digest(event));
  } else {
    records.appendHexDigest(measurement_log::eventTypeTCGString(event.Type), sha384Digest(event));
  }
}

// The size of the text of that record.
std::size_t recordTextSize(const measurement_log::logEvent& event) {
  const std::string_view name = measurement_log::eventTypeTCGName(event.Type);
  const std::size_t nameSize = name.empty() ? measurement_log::eventTypeTCGString(event.Type).size() : name.size();
  return nameSize + 2 * sha384Digest(event).size();
}

}  // namespace

Result<eventList> selectRTMR0Events(Bytes log) {
  // A first pass counts the records and the size of their texts, so that
  // the list takes its two blocks once: on logs of a million events,
  // growing them step by step (copies, and page faults on each new block)
  // costs more than parsing the log twice.
  std::size_t count = 0;
  std::size_t textSize = 0;
  const Result<measurement_log::logFormat> counted =
      measurement_log::visitMeasurementLog(log, [&](const measurement_log::logEvent& event) {
        if (event.Index != kRTMR0Index) return;
        ++count;
        textSize += recordTextSize(event);
      });
  if (!counted) return counted.error();

  eventList records;
  records.reserve(count, textSize);
  const Result<measurement_log::logFormat> parsed =
      measurement_log::visitMeasurementLog(log, [&records](const measurement_log::logEvent& event) {
        if (event.Index == kRTMR0Index) appendRecord(records, event);
      });
  if (!parsed) return parsed.error();
  return records;
}

Result<eventList> readRTMR0Events(Kernel& kernel, const std::string& eventLogPath) {
  Result<std::vector<std::uint8_t>> log = kernel.readFile(eventLogPath);
  if (!log) return Error::wrap("read CCEL event log " + quote(eventLogPath), std::move(log).error());
  Result<eventList> records = selectRTMR0Events(*log);
  if (!records) return Error::wrap("parse CCEL event log " + quote(eventLogPath), std::move(records).error());
  return records;
}

}  // namespace tdx::cli
