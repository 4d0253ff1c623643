/*
 * Turns fault words into Fault values and back, using two constant tables that are searched
 * linearly: step names and injectable error names. parseFault splits a word at its first colon and
 * resolves the error name. A step beginning with "generation" also takes its read number from the
 * rest of the step. faultErrno is the lookup the emulated steps make to decide whether to fail.
 */
#include "kernel_model/faults.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iterator>
#include <limits>

#include <tdx-evidence/text.h>
#include "tool_support/tool_text.h"

namespace tdx::emulator {
namespace {

struct ErrnoName {
  std::string_view name;
  int value;
};

// The error numbers a test may inject.
constexpr ErrnoName kErrnoNames[] = {
    {"EPERM", EPERM},   {"ENOENT", ENOENT}, {"EINTR", EINTR},         {"EIO", EIO},
    {"E2BIG", E2BIG},   {"ENOMEM", ENOMEM}, {"EACCES", EACCES},       {"EFAULT", EFAULT},
    {"EBUSY", EBUSY},   {"EEXIST", EEXIST}, {"ENODEV", ENODEV},       {"EINVAL", EINVAL},
    {"ENOSPC", ENOSPC}, {"ENOTTY", ENOTTY}, {"EROFS", EROFS},         {"EFBIG", EFBIG},
    {"EAGAIN", EAGAIN}, {"ENXIO", ENXIO},   {"ENOTEMPTY", ENOTEMPTY}, {"ETIMEDOUT", ETIMEDOUT},
    {"EDQUOT", EDQUOT}, {"ENOSYS", ENOSYS}};

struct StepName {
  std::string_view name;
  FaultStep step;
};

// Every FaultStep has exactly one entry here, so stepName's search always finds the step it is
// given.
constexpr StepName kStepNames[] = {
    {"mkdir", FaultStep::kMkdir},
    {"generation", FaultStep::kGenerationRead},
    {"inblob-open", FaultStep::kInblobOpen},
    {"inblob-write", FaultStep::kInblobWrite},
    {"inblob-close", FaultStep::kInblobClose},
    {"outblob", FaultStep::kOutblob},
    {"provider", FaultStep::kProvider},
    {"rmdir", FaultStep::kRmdir},
    {"report-ioctl", FaultStep::kReportIoctl},
    {"quote-ioctl", FaultStep::kQuoteIoctl},
    {"output-create", FaultStep::kOutputCreate},
    {"output-write", FaultStep::kOutputWrite},
    {"output-close", FaultStep::kOutputClose},
};

std::string_view stepName(FaultStep step) {
  const auto* it =
      std::find_if(std::begin(kStepNames), std::end(kStepNames), [&](const StepName& s) { return s.step == step; });
  return it->name;
}

// A read number without sign or leading zero, at least 1.
std::optional<unsigned> readNumber(std::string_view text) {
  const Result<std::uint64_t> n = parseUnsignedDecimal(text);
  // The first character is read only after parsing succeeds, and it rules out leading zeros: "07"
  // and "0" are both rejected.
  if (!n.ok() || text[0] == '0' || *n > std::numeric_limits<unsigned>::max()) return std::nullopt;
  return static_cast<unsigned>(*n);
}

}  // namespace

Result<Fault> parseFault(std::string_view word) {
  // One error covers every failure, so a missing colon, an unknown step and an unknown errno all
  // name the whole word.
  const Error bad("fault \"" + std::string(word) + "\" is not STEP:ERRNO");
  const std::size_t colon = word.find(':');
  if (colon == std::string_view::npos) return bad;
  const std::string_view step = word.substr(0, colon);
  // The name is everything after the first colon, so "outblob:EIO:x" fails because "EIO:x" is not
  // a known name.
  const std::optional<int> errnum = errnoOfName(word.substr(colon + 1));
  if (!errnum) return bad;
  constexpr std::string_view kGeneration = "generation";
  // The rest must be a number from 1: "generation3" is read 3, and both "generation" and
  // "generation0" are rejected instead of being looked up as names.
  if (step.starts_with(kGeneration)) {
    const std::optional<unsigned> n = readNumber(step.substr(kGeneration.size()));
    if (!n) return bad;
    return Fault{FaultStep::kGenerationRead, *n, *errnum};
  }
  const auto* it = std::find_if(std::begin(kStepNames), std::end(kStepNames), [&](const StepName& s) {
    return s.name == step && s.step != FaultStep::kGenerationRead;
  });
  if (it == std::end(kStepNames)) return bad;
  return Fault{it->step, 0, *errnum};
}

std::string faultWord(const Fault& fault) {
  std::string word(stepName(fault.step));
  // Only generation reads carry their number ("generation2:EACCES"); parseFault gives every other
  // step nth 0.
  if (fault.step == FaultStep::kGenerationRead) word += std::to_string(fault.nth);
  return word + ":" + errnoName(fault.errnum);
}

bool kernelCanFail(FaultStep step) { return step != FaultStep::kInblobClose; }

int faultErrno(const std::vector<Fault>& faults, FaultStep step, unsigned nth) {
  // The first match wins, so a later duplicate for the same step and read number has no effect.
  const auto it =
      std::find_if(faults.begin(), faults.end(), [&](const Fault& f) { return f.step == step && f.nth == nth; });
  return it == faults.end() ? 0 : it->errnum;
}

std::string errnoName(int errnum) {
  const auto* it = std::find_if(std::begin(kErrnoNames), std::end(kErrnoNames),
                                [&](const ErrnoName& e) { return e.value == errnum; });
  // An errno outside the table prints as its decimal value, which errnoOfName then does not
  // accept.
  return it == std::end(kErrnoNames) ? std::to_string(errnum) : std::string(it->name);
}

std::optional<int> errnoOfName(std::string_view name) {
  const auto* it =
      std::find_if(std::begin(kErrnoNames), std::end(kErrnoNames), [&](const ErrnoName& e) { return e.name == name; });
  if (it == std::end(kErrnoNames)) return std::nullopt;
  return it->value;
}

}  // namespace tdx::emulator
