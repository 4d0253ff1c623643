// rtmr0_events EVENT_LOG: lists the events of a TCG crypto-agile event log,
// such as /sys/firmware/acpi/tables/data/CCEL, that were measured into RTMR0
// (index 1), with their type names and SHA-384 digests, as tdx-evidence
// attest selects them.
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/text.h>
#include "read_file.h"

namespace {

constexpr std::uint32_t kRTMR0Index = 1;

}  // namespace

int main(int argc, char** argv) {
  namespace ml = tdx::measurement_log;
  if (argc != 2) {
    static_cast<void>(std::fprintf(stderr, "usage: rtmr0_events EVENT_LOG\n"));
    return 2;
  }
  std::vector<std::uint8_t> log;
  if (!examples::readWholeFile(argv[1], log)) {
    static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[1]));
    return 1;
  }
  const tdx::Result<ml::MeasurementLog> parsed = ml::parseMeasurementLog(log);
  if (!parsed) {
    static_cast<void>(std::fprintf(stderr, "not an event log: %s\n", parsed.error().message().c_str()));
    return 1;
  }
  for (const ml::LogEvent& event : parsed->Events) {
    if (event.Index != kRTMR0Index) continue;
    const std::optional<tdx::Bytes> sha384 = event.Digests.first(ml::kAlgSha384);
    std::printf("%s %s\n", ml::eventTypeTCGString(event.Type).c_str(), sha384 ? tdx::toLowerHex(*sha384).c_str() : "-");
  }
  return 0;
}
