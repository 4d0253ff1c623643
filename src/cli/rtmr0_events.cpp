#include "cli/rtmr0_events.h"

#include <optional>
#include <utility>

#include "measurement_log/measurement_log.h"
#include "support/text.h"

namespace tdx::cli {
namespace {

// The CCEL index of RTMR0 (index 0 stands for MRTD).
constexpr std::uint32_t kRTMR0Index = 1;

}  // namespace

Result<std::vector<eventRecord>> selectRTMR0Events(Bytes log) {
  // A first pass counts the records, so that the list is allocated once: on
  // logs of a million events, growing it step by step costs more (copies,
  // and page faults on each new block) than parsing the log twice.
  std::size_t count = 0;
  const Result<measurement_log::logFormat> counted = measurement_log::visitMeasurementLog(
      log, [&count](const measurement_log::logEvent& event) { count += event.Index == kRTMR0Index ? 1 : 0; });
  if (!counted) return counted.error();

  std::vector<eventRecord> records;
  records.reserve(count);
  const Result<measurement_log::logFormat> parsed =
      measurement_log::visitMeasurementLog(log, [&records](const measurement_log::logEvent& event) {
        if (event.Index != kRTMR0Index) return;
        eventRecord& record = records.emplace_back();
        record.Type = measurement_log::eventTypeTCGString(event.Type);
        if (const std::optional<Bytes> sha384 = event.Digests.first(measurement_log::kAlgSha384)) {
          appendLowerHex(record.Digest, *sha384);
        }
      });
  if (!parsed) return parsed.error();
  return records;
}

Result<std::vector<eventRecord>> readRTMR0Events(Kernel& kernel, const std::string& eventLogPath) {
  Result<std::vector<std::uint8_t>> log = kernel.readFile(eventLogPath);
  if (!log) return Error::wrap("read CCEL event log " + quote(eventLogPath), std::move(log).error());
  Result<std::vector<eventRecord>> records = selectRTMR0Events(*log);
  if (!records) return Error::wrap("parse CCEL event log " + quote(eventLogPath), std::move(records).error());
  return records;
}

}  // namespace tdx::cli
