/*
 * Names the signals that stop a run, and turns the signal that interruptSignal reports into an
 * "interrupted by" error.
 */
#include <array>
#include <csignal>
#include <string>
#include <string_view>

#include "support/kernel.h"

namespace tdx {
namespace {

struct SignalName {
  int signal;
  std::string_view name;
};

constexpr std::array<SignalName, 14> kStoppingSignals{{
    {SIGHUP, "SIGHUP"},
    {SIGINT, "SIGINT"},
    {SIGQUIT, "SIGQUIT"},
    {SIGTERM, "SIGTERM"},
    {SIGUSR1, "SIGUSR1"},
    {SIGUSR2, "SIGUSR2"},
    {SIGALRM, "SIGALRM"},
    {SIGVTALRM, "SIGVTALRM"},
    {SIGPROF, "SIGPROF"},
    {SIGXCPU, "SIGXCPU"},
    {SIGTRAP, "SIGTRAP"},
    {SIGIO, "SIGIO"},
    {SIGPWR, "SIGPWR"},
    {SIGSTKFLT, "SIGSTKFLT"},
}};

// Built at compile time from the table, in the same order, so stoppingSignals() can return a span
// over static storage.
constexpr std::array<int, kStoppingSignals.size()> kSignalNumbers = [] {
  std::array<int, kStoppingSignals.size()> numbers{};
  for (std::size_t i = 0; i < numbers.size(); ++i) numbers[i] = kStoppingSignals[i].signal;
  return numbers;
}();

}  // namespace

std::span<const int> stoppingSignals() { return kSignalNumbers; }

Error interruptedError(int signal) {
  for (const SignalName& s : kStoppingSignals) {
    if (s.signal == signal) return Error("interrupted by " + std::string(s.name));
  }
  // A signal missing from the table is named by number, e.g. 42 gives "interrupted by signal 42".
  return Error("interrupted by signal " + std::to_string(signal));
}

Status Kernel::checkInterrupted() {
  const int signal = interruptSignal();
  // Zero means no signal asked the run to stop.
  if (signal == 0) return okStatus();
  return interruptedError(signal);
}

}  // namespace tdx
