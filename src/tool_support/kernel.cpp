/*
 * Names the signals that end a run, formats input limits and the refusal of a too-large input, and
 * implements the non-virtual helpers of Descriptor and Kernel. A Descriptor is released through
 * the Kernel that gave it, own() binds a successful open to this Kernel, and checkInterrupted()
 * turns the signal that interruptSignal() reports into an error.
 */
#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <string>
#include <string_view>
#include <utility>

#include "tool_support/input_limits.h"
#include "tool_support/kernel.h"

namespace tdx {
namespace {

struct SignalName {
  int signal;
  // cppcheck-suppress unusedStructMember ; read through an iterator
  std::string_view name;
};

// The order here is the order of stoppingSignals(); a signal missing from this table is still
// named, but by its number.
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

using SignalNumbers = std::array<int, kStoppingSignals.size()>;

SignalNumbers signalNumbers() {
  SignalNumbers numbers{};
  std::transform(kStoppingSignals.begin(), kStoppingSignals.end(), numbers.begin(),
                 [](const SignalName& s) { return s.signal; });
  return numbers;
}

}  // namespace

std::span<const int> stoppingSignals() {
  // Built once, on the first call; the returned span points into this static array, so it stays
  // valid for the whole run.
  static const SignalNumbers numbers = signalNumbers();
  return numbers;
}

Error interruptedError(int signal) {
  const auto* named = std::find_if(kStoppingSignals.begin(), kStoppingSignals.end(),
                                   [signal](const SignalName& s) { return s.signal == signal; });
  if (named != kStoppingSignals.end()) return Error("interrupted by " + std::string(named->name));
  return Error("interrupted by signal " + std::to_string(signal));
}

std::string limitText(std::uint64_t limit) {
  // 16 MiB (16777216) is no multiple of kGiB but is one of kMiB, so it reads "16 MiB"; a limit of
  // 0 passes the first test and reads "0 GiB".
  if (limit % kGiB == 0) return std::to_string(limit / kGiB) + " GiB";
  if (limit % kMiB == 0) return std::to_string(limit / kMiB) + " MiB";
  return std::to_string(limit) + " bytes";
}

Error tooLargeError(const std::string& path, std::uint64_t limit) {
  return Error("read " + path + ": larger than the limit of " + limitText(limit)).withErrno(EFBIG);
}

void Descriptor::reset() {
  // A default-constructed Descriptor has no kernel and nothing is released; fd_ becomes -1 either
  // way, so a second reset, or the destructor after one, does nothing.
  if (fd_ >= 0 && kernel_ != nullptr) kernel_->release(fd_);
  fd_ = -1;
}

Result<Descriptor> Kernel::own(Result<int> opened) {
  // A failed open gives its error unchanged and no Descriptor, so there is nothing to release.
  if (!opened.ok()) return std::move(opened).error();
  return Descriptor(*this, *opened);
}

Status Kernel::checkInterrupted() {
  const int signal = interruptSignal();
  if (signal == 0) return okStatus();
  return interruptedError(signal);
}

}  // namespace tdx
