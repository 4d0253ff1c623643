/*
 * Holds the expected outcomes of configfs report runs under injected faults, built in code so that
 * messages can embed the fake report root. Each failure row's log is written with the $E
 * placeholder, mostly through configfsSuccessUntil, which keeps the first n lines of
 * configfsSuccessLog and appends the failing tail. expectedLog puts real entry names in through
 * replaced, and kernelCallsOf maps log lines to the Kernel calls they stand for. Both tables live
 * in function-local statics built on the first call.
 */
#include "testing/configfs_failures.h"

#include <cerrno>
#include <utility>

#include "testing/fake_kernel.h"

namespace tdx::testing {
namespace {

// Built at the first use, which may come before the static objects of this
// file exist: a parameterised test takes the table at start-up.
std::vector<ConfigfsFailure> makeTable() {
  const std::string root = kFakeTsmReportRoot;
  // Shared by the rows whose generation read fails; the path appears twice, once quoted and once
  // after "read".
  const std::string generation = root + "/$E/generation";
  const std::string generationError =
      "could not read \"" + generation + "\": read " + generation + ": input/output error";
  const std::string outblobError = "could not read report outblob: could not read report property \"outblob\": read " +
                                   root + "/$E/outblob: input/output error";
  const std::string removeError = "remove " + root + "/$E: device or resource busy";
  return {
      {"MkdirFails",
       {"mkdir:EACCES"},
       "could not create report entry in configfs: mkdir " + root + "/$E: permission denied",
       {"mkdir $E 0700 -> EACCES"}},
      {"EveryNameTaken",
       {"mkdir:EEXIST"},
       "could not create report entry in configfs: mkdir " + root + "/$E: file exists",
       {"mkdir $E 0700 -> EEXIST"},
       10000},
      {"FirstGenerationReadFails",
       {"generation1:EIO"},
       generationError,
       {"mkdir $E 0700", "read $E/generation -> EIO", "rmdir $E"}},
      {"FirstGenerationReadAndRemovalFail",
       {"generation1:EIO", "rmdir:EBUSY"},
       removeError + "; " + generationError,
       {"mkdir $E 0700", "read $E/generation -> EIO", "rmdir $E -> EBUSY", "left $E"}},
      {"InblobOpenFails",
       {"inblob-open:EACCES"},
       "could not write report inblob: open " + root + "/$E/inblob: permission denied",
       configfsSuccessUntil(2, {"open $E/inblob write -> EACCES", "rmdir $E"})},
      {"InblobWriteFails",
       {"inblob-write:EIO"},
       "could not write report inblob: write " + root + "/$E/inblob: input/output error",
       configfsSuccessUntil(
           3, {"write $E/inblob 64@0 -> EIO", "close $E/inblob", "commit $E/inblob empty generation 1", "rmdir $E"})},
      // A form no kernel produces: the close of inblob never fails there.
      {"RobustnessInblobCloseFails",
       {"inblob-close:EIO"},
       "could not write report inblob: close " + root + "/$E/inblob: input/output error",
       configfsSuccessUntil(4, {"close $E/inblob -> EIO", "rmdir $E"})},
      {"OutblobReadFails",
       {"outblob:EIO"},
       outblobError,
       configfsSuccessUntil(6, {"read $E/outblob -> EIO", "rmdir $E"})},
      {"GenerationReadAfterOutblobFails",
       {"generation2:EIO"},
       "could not read report outblob: " + generationError,
       configfsSuccessUntil(8, {"read $E/generation -> EIO", "rmdir $E"})},
      {"ProviderReadFails",
       {"provider:EIO"},
       "could not read report property \"provider\": read " + root + "/$E/provider: input/output error",
       configfsSuccessUntil(9, {"read $E/provider -> EIO", "rmdir $E"})},
      {"GenerationReadAfterProviderFails",
       {"generation3:EIO"},
       generationError,
       configfsSuccessUntil(10, {"read $E/generation -> EIO", "rmdir $E"})},
      {"RemovalFailsAfterTheQuoteWasRead",
       {"rmdir:EBUSY"},
       removeError,
       configfsSuccessUntil(11, {"rmdir $E -> EBUSY", "left $E"})},
      {"OutblobReadAndRemovalFail",
       {"outblob:EIO", "rmdir:EBUSY"},
       removeError + "; " + outblobError,
       configfsSuccessUntil(6, {"read $E/outblob -> EIO", "rmdir $E -> EBUSY", "left $E"})},
  };
}

// The word before the first blank of `line`, and the one after it.
std::pair<std::string_view, std::string_view> firstWords(std::string_view line) {
  // "mkdir $E 0700" gives ("mkdir", "$E"); a line without a blank is all step and no path.
  const std::size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {line, {}};
  std::string_view rest = line.substr(blank + 1);
  return {line.substr(0, blank), rest.substr(0, rest.find(' '))};
}

}  // namespace

// Returns the same vector on every call, so callers may keep the reference.
const std::vector<ConfigfsFailure>& configfsFailures() {
  static const std::vector<ConfigfsFailure> table = makeTable();
  return table;
}

const std::vector<ConfigfsRefusal>& configfsRefusals() {
  // The VFS refuses both where configfs has no such operation.
  static const std::vector<ConfigfsRefusal> table = {
      {"UnlinkOfAnAttribute", false, "$E/inblob", EPERM},
      {"RenameOfAnAttribute", true, "$E/outblob", EPERM},
      {"RenameOfAnEntry", true, "$E", EPERM},
  };
  return table;
}

// Twelve lines in order. The commit line names generation + 1, so the default gives "generation
// 1", matching the hand-written commit line of the InblobWriteFails row.
std::vector<std::string> configfsSuccessLog(std::uint64_t generation) {
  return {
      "mkdir $E 0700",        "read $E/generation", "open $E/inblob write",
      "write $E/inblob 64@0", "close $E/inblob",    "commit $E/inblob $D generation " + std::to_string(generation + 1),
      "read $E/outblob",      "quote $E/outblob",   "read $E/generation",
      "read $E/provider",     "read $E/generation", "rmdir $E",
  };
}

std::vector<std::string> configfsSuccessUntil(std::size_t n, std::vector<std::string> rest) {
  std::vector<std::string> log = configfsSuccessLog();
  // For n above the log's twelve lines, resize would pad with empty strings; the rows here use at
  // most 11.
  log.resize(n);
  log.insert(log.end(), rest.begin(), rest.end());
  return log;
}

std::vector<std::string> expectedLog(const ConfigfsFailure& row, const std::vector<std::string>& names) {
  std::vector<std::string> log;
  if (names.empty()) return log;
  for (std::size_t i = 0; i + 1 < names.size(); ++i) log.push_back("mkdir " + names[i] + " 0700 -> EEXIST");
  const std::vector<std::string> last = replaced(row.log, "$E", names.back());
  log.insert(log.end(), last.begin(), last.end());
  return log;
}

// Only mkdir, read, open and rmdir lines become calls; write, close, commit, quote and left lines
// are dropped. A path still holding $E comes out with $E.
std::vector<std::string> kernelCallsOf(const std::vector<std::string>& log) {
  std::vector<std::string> calls;
  for (const std::string& line : log) {
    const auto [step, path] = firstWords(line);
    const std::string full = std::string(kFakeTsmReportRoot) + "/" + std::string(path);
    if (step == "mkdir") calls.push_back("makeDirectory " + full);
    if (step == "read") calls.push_back("readFile " + full);
    if (step == "open") calls.push_back("writeFile " + full);
    if (step == "rmdir") calls.push_back("removeDirectory " + full);
  }
  return calls;
}

std::string replaced(std::string text, std::string_view placeholder, std::string_view value) {
  for (std::size_t at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
  return text;
}

std::vector<std::string> replaced(std::vector<std::string> lines, std::string_view placeholder,
                                  std::string_view value) {
  for (std::string& line : lines) line = replaced(line, placeholder, value);
  return lines;
}

}  // namespace tdx::testing
