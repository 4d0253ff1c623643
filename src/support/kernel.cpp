#include <csignal>
#include <string>

#include "support/kernel.h"

namespace tdx {

Error interruptedError(int signal) {
  switch (signal) {
    case SIGINT: return Error("interrupted by SIGINT");
    case SIGTERM: return Error("interrupted by SIGTERM");
    case SIGHUP: return Error("interrupted by SIGHUP");
    default: return Error("interrupted by signal " + std::to_string(signal));
  }
}

Status Kernel::checkInterrupted() {
  const int signal = interruptSignal();
  if (signal == 0) return okStatus();
  return interruptedError(signal);
}

}  // namespace tdx
