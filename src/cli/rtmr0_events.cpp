#include "cli/rtmr0_events.h"

#include <string>
#include <string_view>
#include <utility>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/text.h>
#include "frontend/contexts.h"
#include "tool_support/input_limits.h"

namespace tdx::cli {
namespace {

// The CCEL index of RTMR0 (index 0 stands for MRTD).
constexpr std::uint32_t kRTMR0Index = 1;

// The event's first SHA-384 digest, or none.
Bytes sha384Digest(const measurement_log::LogEvent& event) {
  return event.Digests.first(measurement_log::kAlgSha384).value_or(Bytes{});
}

// The event type's TCG name. The names of the type table are static texts;
// only a value outside it has its name made, in `made`.
std::string_view typeName(std::uint32_t type, std::string& made) {
  const std::string_view name = measurement_log::eventTypeTCGName(type);
  if (!name.empty()) return name;
  made = measurement_log::eventTypeTCGString(type);
  return made;
}

}  // namespace

Result<EventList> selectRTMR0Events(Bytes log, const measurement_log::StopCheck& stop) {
  // A first pass counts the records and the size of their texts, so that
  // the list takes its two blocks once: on logs of a million events,
  // growing them step by step (copies, and page faults on each new block)
  // costs more than parsing the log twice.
  std::size_t count = 0;
  std::size_t textSize = 0;
  std::string made;
  const measurement_log::ParseOptions options{.AnyAlgorithm = false, .Stop = stop};
  const Result<measurement_log::LogFormat> counted = measurement_log::visitMeasurementLog(
      log,
      [&](const measurement_log::LogEvent& event) {
        if (event.Index != kRTMR0Index) return;
        ++count;
        textSize += typeName(event.Type, made).size() + 2 * sha384Digest(event).size();
      },
      options);
  if (!counted) return counted.error();

  EventList records;
  records.reserve(count, textSize);
  const Result<measurement_log::LogFormat> parsed = measurement_log::visitMeasurementLog(
      log,
      [&](const measurement_log::LogEvent& event) {
        if (event.Index == kRTMR0Index) records.appendHexDigest(typeName(event.Type, made), sha384Digest(event));
      },
      options);
  if (!parsed) return parsed.error();
  return records;
}

Result<EventList> readRTMR0Events(Kernel& kernel, const std::string& eventLogPath) {
  Result<std::vector<std::uint8_t>> log = kernel.readFile(eventLogPath, kEventLogLimit);
  if (!log) return Error::wrap(frontend::readCcelContext(eventLogPath), std::move(log).error());
  Result<EventList> records =
      catchOutOfMemory([&] { return selectRTMR0Events(*log, [&kernel] { return kernel.checkInterrupted(); }); });
  if (!records) return Error::wrap(frontend::parseCcelContext(eventLogPath), std::move(records).error());
  return records;
}

}  // namespace tdx::cli
