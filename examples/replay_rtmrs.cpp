// replay_rtmrs EVENT_LOG: replays RTMR0 to RTMR3 from the events of a CCEL
// event log, such as /sys/firmware/acpi/tables/data/CCEL, with the installed
// register replay, and prints each register's value as a quote should
// report it. A register with no event stays 48 zero bytes. RTMR3 is also
// extended at run time, which leaves no CCEL entry, so a quote's RTMR3 may
// differ from what its log replays to.
#include <cstdint>
#include <cstdio>
#include <vector>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "read_file.h"

namespace {

constexpr unsigned kRTMRCount = 4;

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    static_cast<void>(std::fprintf(stderr, "usage: replay_rtmrs EVENT_LOG\n"));
    return 2;
  }
  std::vector<std::uint8_t> log;
  if (!examples::readWholeFile(argv[1], log)) {
    static_cast<void>(std::fprintf(stderr, "cannot read %s\n", argv[1]));
    return 1;
  }
  const tdx::Result<tdx::measurement_log::MeasurementLog> parsed = tdx::measurement_log::parseMeasurementLog(log);
  if (!parsed) {
    static_cast<void>(std::fprintf(stderr, "not an event log: %s\n", parsed.error().message().c_str()));
    return 1;
  }
  int status = 0;
  for (unsigned rtmr = 0; rtmr < kRTMRCount; ++rtmr) {
    const tdx::Result<tdx::replay::RegisterValue> value =
        tdx::replay::replayLogRegister(*parsed, tdx::replay::ccelIndexOfRtmr(rtmr));
    if (value) {
      std::printf("rtmr%u %s\n", rtmr, tdx::toLowerHex(*value).c_str());
    } else {
      static_cast<void>(std::fprintf(stderr, "rtmr%u: %s\n", rtmr, value.error().message().c_str()));
      status = 1;
    }
  }
  return status;
}
