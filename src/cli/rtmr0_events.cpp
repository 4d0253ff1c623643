#include "cli/rtmr0_events.h"

namespace tdx::cli {

Result<std::vector<eventRecord>> readRTMR0Events(Kernel& /*kernel*/, const std::string& /*eventLogPath*/) {
  return Error("not implemented");
}

}  // namespace tdx::cli
