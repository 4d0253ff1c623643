#include "check/guest.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>
#include <sstream>
#include <utility>
#include <vector>

#include <tdx-evidence/measurement_log.h>
#include <tdx-evidence/replay.h>
#include <tdx-evidence/text.h>
#include "check/live_registers.h"
#include "check/log_view.h"
#include "check/quote_claims.h"
#include "check/troubleshooting.h"
#include "frontend/contexts.h"
#include "quote_retrieval/quote_retrieval.h"
#include "tool_support/input_limits.h"
#include "tool_support/tool_text.h"

namespace tdx::check {
namespace {

namespace qr = quote_retrieval;
namespace ml = measurement_log;

// What the text of a file under /proc says, or nothing when it cannot be read.
std::optional<std::string> readText(Kernel& kernel, const std::string& path) {
  Result<std::vector<std::uint8_t>> bytes = kernel.readFile(path, kSystemTextLimit);
  if (!bytes.ok()) return std::nullopt;
  return std::string(bytes->begin(), bytes->end());
}

// Whether a "flags" line of /proc/cpuinfo names `flag`.
bool hasCpuFlag(const std::string& cpuinfo, const std::string& flag) {
  std::istringstream lines(cpuinfo);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("flags")) continue;
    std::istringstream words(line.substr(line.find(':') == std::string::npos ? line.size() : line.find(':') + 1));
    for (std::string word; words >> word;) {
      if (word == flag) return true;
    }
  }
  return false;
}

// What the kernel's mount table shows at the configfs root
// (/sys/kernel/config): the words that the configfs finding puts in
// parentheses. The last mount on it is the one on top. A FUSE file system
// of subtype configfs, as the emulated trust domain mounts there, counts as
// configfs.
std::string mountedAtConfigfsRoot(Kernel& kernel) {
  const std::optional<std::string> mounts = readText(kernel, kMounts);
  if (!mounts) return std::string("the mount table ") + kMounts + " cannot be read";
  const std::string report = qr::kTsmReportRoot;
  const std::string root = report.substr(0, report.find("/tsm/"));
  std::optional<std::string> type;
  std::istringstream lines(*mounts);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string source;
    std::string target;
    std::string kind;
    if (fields >> source >> target >> kind && target == root) type = kind;
  }
  if (!type) return "configfs is not mounted";
  if (*type == "configfs" || *type == "fuse.configfs") return "configfs is mounted";
  return quote(*type) + " is mounted at " + root + ", not configfs";
}

// Whether the run is root's, by the effective user of the "Uid:" line of
// /proc/self/status (real, effective, saved, file system); nothing when it
// cannot be told.
std::optional<bool> runsAsRoot(Kernel& kernel) {
  const std::optional<std::string> status = readText(kernel, kProcessStatus);
  if (!status) return std::nullopt;
  std::istringstream lines(*status);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Uid:")) continue;
    std::istringstream fields(line.substr(4));
    std::string real;
    std::string effective;
    if (fields >> real >> effective) return effective == "0";
  }
  return std::nullopt;
}

// The device nodes of a TPM (a vTPM in a virtual machine): the resource
// manager's and the raw one.
constexpr std::array<const char*, 2> kTpmDevices = {"/dev/tpmrm0", "/dev/tpm0"};

std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

std::string seconds(std::chrono::milliseconds ms) {
  std::array<char, 32> text{};
  static_cast<void>(std::snprintf(text.data(), text.size(), "%.2f", static_cast<double>(ms.count()) / 1000.0));
  return text.data();
}

std::string cpuFinding(bool flag, const std::optional<std::string>& release) {
  const std::string kernel = "kernel " + (release ? trimmed(*release) : std::string("of unknown version"));
  if (flag) return "tdx_guest in /proc/cpuinfo; " + kernel;
  return "no tdx_guest flag in /proc/cpuinfo; " + kernel;
}

Result<reportData> randomNonce(Kernel& kernel) {
  reportData nonce{};
  for (std::size_t i = 0; i < nonce.size(); i += 4) {
    Result<std::uint32_t> word = kernel.randomU32();
    if (!word.ok()) return std::move(word).error();
    for (std::size_t b = 0; b < 4; ++b) nonce[i + b] = static_cast<std::uint8_t>(*word >> (8 * b));
  }
  return nonce;
}

// The checks up to the quote: the route, the provider, the device, and
// the quote itself, with the measurement registers read around it.
// Returns the quote when one came.
class QuoteChecks {
 public:
  QuoteChecks(Kernel& kernel, Deadline& deadline, const GuestOptions& options, Findings& findings,
              std::optional<registerReadings>& registers)
      : kernel_(kernel), deadline_(deadline), options_(options), findings_(findings), registers_(registers) {}

  std::optional<rawQuote> run(const reportData& nonce) {
    const qr::Route route = qr::chooseRoute(kernel_);
    checkRoot(route);
    if (interrupted()) return std::nullopt;
    if (route == qr::Route::kConfigfs) checkProvider();
    if (interrupted()) return std::nullopt;
    checkDevice(route, nonce);
    if (interrupted()) return std::nullopt;
    return fetchQuote(route, nonce);
  }

 private:
  bool interrupted() { return kernel_.interruptSignal() != 0; }

  void checkRoot(qr::Route route) {
    const std::string root = qr::kTsmReportRoot;
    if (route == qr::Route::kConfigfs) {
      findings_.ok("configfs", root + " present; attest takes the configfs route");
      return;
    }
    const char* device = "; attest takes the TDX guest device";
    // Why the root is no directory: what stands there, if anything, tells
    // a missing mount from a kernel without TSM reports.
    const Result<bool> isDirectory = kernel_.isDirectory(root);
    if (isDirectory.ok()) {
      findings_.warn("configfs", root + " is not a directory" + device);
      return;
    }
    const int errnum = isDirectory.error().sysErrno();
    if (errnum != ENOENT && errnum != ENOTDIR) {
      findings_.warn("configfs", root + " cannot be seen (" + isDirectory.error().message() + ")" + device);
      return;
    }
    findings_.warn("configfs", "no TSM report root " + root + " (" + mountedAtConfigfsRoot(kernel_) + ")" + device);
  }

  // Whose run a refusal (EACCES) met: " (as root)", whose cause is then no
  // missing privilege, or " (not as root)"; nothing for another failure or
  // where it cannot be told.
  std::string refusedAs(const Error& error) {
    if (error.sysErrno() != EACCES) return "";
    const std::optional<bool> root = runsAsRoot(kernel_);
    if (!root) return "";
    return *root ? " (as root)" : " (not as root)";
  }

  // "get TDX quote: " and the failure; a refused report entry is marked
  // with whose run it was.
  std::string failure(const Error& error) {
    std::string text = Error::wrap(std::string(frontend::kGetQuoteContext), error).message();
    if (error.message().starts_with("could not create report entry in configfs: ")) text += refusedAs(error);
    return text;
  }

  void checkProvider() {
    Result<std::string> provider = qr::readFreshProvider(kernel_);
    if (!provider.ok()) {
      findings_.fail("provider", failure(provider.error()));
      return;
    }
    const std::string name = trimmed(*provider);
    if (name == "tdx_guest") {
      findings_.ok("provider", "a fresh report entry names provider tdx_guest (removed again)");
    } else {
      findings_.warn("provider", "a fresh report entry names provider " + quote(name) + ", not tdx_guest");
    }
  }

  void checkDevice(qr::Route route, const reportData& nonce) {
    const Status report = qr::requestTdReport(kernel_, nonce);
    if (report.ok()) {
      findings_.ok("device", std::string(qr::kTdxGuestDevice) + " answers the TD report request");
      return;
    }
    const std::string saw = "no TD report from " + std::string(qr::kTdxGuestDevice) + ": " + report.error().message() +
                            refusedAs(report.error());
    if (route == qr::Route::kDevice) {
      findings_.fail("device", report.error().sysErrno() == ENOENT ? saw + vtpmInstead() : saw);
    } else {
      findings_.warn("device", saw + " (attest does not use the device)");
    }
  }

  // With neither TDX interface, a vTPM: a TDX virtual machine that reaches
  // its quote through the vTPM alone (as Azure's do). What the device's
  // failure then adds, or nothing.
  std::string vtpmInstead() {
    for (const char* tpm : kTpmDevices) {
      const Result<FileStatus> status = kernel_.statusAt(kWorkingDirectory, tpm);
      if (!status.ok() || status->isDirectory() || status->isRegular()) continue;
      return std::string("; a vTPM (") + tpm +
             ") and no TDX interface: the TD quote sits behind the vTPM, as on Azure's TDX virtual machines, which "
             "these tools do not serve";
    }
    return "";
  }

  // The registers are read just before the quote is asked for and just
  // after, so that one extended meanwhile shows as changed rather than as
  // differing from the quote.
  std::optional<rawQuote> fetchQuote(qr::Route route, const reportData& nonce) {
    registerReadings& registers = registers_.emplace();
    registers.Present = registersPresent(kernel_);
    if (registers.Present) registers.Before = readRegisters(kernel_);
    std::optional<rawQuote> fetched = requestQuote(route, nonce);
    if (registers.Present) registers.After = readRegisters(kernel_);
    return fetched;
  }

  std::optional<rawQuote> requestQuote(qr::Route route, const reportData& nonce) {
    const char* via = route == qr::Route::kConfigfs ? "configfs" : "the TDX guest device";
    DeadlineKernel bounded(kernel_, deadline_);
    deadline_.arm(options_.timeout);
    Result<rawQuote> fetched = qr::fetchRawQuote(bounded, nonce);
    deadline_.disarm();
    const std::chrono::milliseconds took = deadline_.elapsed();
    if (fetched.ok()) {
      findings_.ok("quote", std::to_string(fetched->size()) + " bytes through " + via + " in " + seconds(took) + " s");
      return std::move(fetched).value();
    }
    const std::string message = fetched.error().message();
    if (deadline_.expired() && kernel_.interruptSignal() == 0) {
      const std::string limit = seconds(options_.timeout);
      if (route == qr::Route::kConfigfs && !message.starts_with("remove ")) {
        findings_.fail("quote", "no quote within " + limit + " s; the report entry was removed");
      } else {
        findings_.fail("quote", "no quote within " + limit + " s through " + via + ": " + message);
      }
      return std::nullopt;
    }
    findings_.fail("quote", failure(fetched.error()));
    return std::nullopt;
  }

  Kernel& kernel_;
  Deadline& deadline_;
  const GuestOptions& options_;
  Findings& findings_;
  std::optional<registerReadings>& registers_;
};

// Bit 0 of TDATTRIBUTES, in its first stored byte: the TD is debuggable.
constexpr std::uint8_t kTDAttributeDebug = 0x01;

void checkClaims(const rawQuote& quote, const reportData& nonce, std::optional<quoteClaims>& claims,
                 Findings& findings) {
  Result<quoteClaims> decoded = decodeClaims(quote);
  if (!decoded.ok()) {
    findings.fail("quote-body", "the quote does not decode: " + decoded.error().message());
    return;
  }
  if (decoded->Body.ReportData != nonce) {
    findings.fail("quote-body",
                  "the quote binds report data " + toLowerHex(decoded->Body.ReportData) + ", not " + toLowerHex(nonce));
    return;
  }
  findings.ok("quote-body", "a version " + std::to_string(decoded->Version) + " quote that binds the nonce");
  if ((decoded->Body.TDAttributes[0] & kTDAttributeDebug) != 0) {
    findings.warn("td-debug", "the TD's attributes have DEBUG set (" + toLowerHex(decoded->Body.TDAttributes) +
                                  "): the host can read and change this trust domain's memory");
  }
  claims = std::move(decoded).value();
}

// Reads and parses the CCEL, and says how many events each register has
// and which carry no SHA-384 digest.
void checkCcel(Kernel& kernel, const std::string& path, std::vector<std::uint8_t>& bytes,
               std::optional<ml::MeasurementLog>& log, Findings& findings) {
  Result<std::vector<std::uint8_t>> read = kernel.readFile(path, kEventLogLimit);
  if (!read.ok()) {
    findings.fail("ccel", Error::wrap(frontend::readCcelContext(path), std::move(read).error()).message());
    return;
  }
  bytes = std::move(read).value();
  Result<ml::MeasurementLog> parsed = ml::parseMeasurementLog(bytes);
  if (!parsed.ok()) {
    findings.fail("ccel", Error::wrap(frontend::parseCcelContext(path), std::move(parsed).error()).message());
    return;
  }
  std::map<std::uint32_t, std::size_t> perIndex;
  std::vector<std::string> undigested;
  for (std::size_t i = 0; i < parsed->Events.size(); ++i) {
    const ml::LogEvent& event = parsed->Events[i];
    ++perIndex[event.Index];
    if (!event.Digests.first(ml::kAlgSha384)) {
      undigested.push_back("event " + std::to_string(i) + " (" + ml::eventTypeTCGString(event.Type) + ") of " +
                           registerName(event.Index));
    }
  }
  std::string counts;
  for (const auto& [index, count] : perIndex) {
    if (!counts.empty()) counts += ", ";
    counts += registerName(index) + " " + std::to_string(count);
  }
  findings.ok("ccel", std::to_string(parsed->Events.size()) + " events in " + quote(path) +
                          (counts.empty() ? "" : ": " + counts));
  if (undigested.empty()) {
    findings.ok("ccel-digests", "every event carries a SHA-384 digest");
  } else {
    findings.warn("ccel-digests", std::to_string(undigested.size()) +
                                      " of the events carry no SHA-384 digest, the first " + undigested.front());
  }
  log = std::move(parsed).value();
}

// The register that the firmware leaves to the running system.
constexpr unsigned kRunTimeRtmr = 3;

// RTMR0 to RTMR3 against their CCEL indices. RTMR3 is judged only where the
// log has events for it: extensions made at run time have a CCEL entry only
// when their writer added one.
void checkReplay(const ml::MeasurementLog& log, const quoteClaims& claims, Findings& findings) {
  for (unsigned rtmr = 0; rtmr < claims.Body.RTMRs.size(); ++rtmr) {
    const std::string name = "RTMR" + std::to_string(rtmr);
    const std::string check = "rtmr" + std::to_string(rtmr);
    const std::uint32_t index = replay::ccelIndexOfRtmr(rtmr);
    const auto events =
        std::count_if(log.Events.begin(), log.Events.end(), [&](const ml::LogEvent& e) { return e.Index == index; });
    const Bytes quoted = claims.Body.RTMRs[rtmr];
    if (rtmr == kRunTimeRtmr && events == 0) {
      findings.ok(check, name + " is " + toLowerHex(quoted) + " (not judged: the CCEL has no events of index " +
                             std::to_string(index) + ")");
      continue;
    }
    Result<replay::RegisterValue> value = replay::replayLogRegister(log, index);
    if (!value.ok()) {
      findings.fail(check, name + " cannot be replayed: " + value.error().message());
    } else if (!std::equal(value->begin(), value->end(), quoted.begin(), quoted.end())) {
      findings.fail(check, name + " replayed from the event log is " + toLowerHex(*value) + ", the quote's is " +
                               toLowerHex(quoted));
    } else {
      findings.ok(check, name + " replays from the " + std::to_string(events) + " CCEL events of index " +
                             std::to_string(index));
    }
  }
}

// Adds the findings of `from` to `to`; with `followCpu`, each that is not
// ok has the CPU's failure for its cause.
void passOn(const Findings& from, bool followCpu, Findings& to) {
  for (Finding f : from.all()) {
    if (followCpu && f.verdict != Verdict::kOk) {
      f.cause = followsFromCpu().cause;
      f.action = followsFromCpu().action;
    }
    to.add(std::move(f));
  }
}

}  // namespace

Status checkGuest(Kernel& kernel, Deadline& deadline, const GuestOptions& options, Findings& findings) {
  const std::optional<std::string> cpuinfo = readText(kernel, kCpuInfo);
  const bool flag = cpuinfo && hasCpuFlag(*cpuinfo, "tdx_guest");
  const std::string cpu = cpuFinding(flag, readText(kernel, kOsRelease));

  Result<reportData> nonce = randomNonce(kernel);
  if (!nonce.ok()) return Error::wrap("draw a nonce", std::move(nonce).error());

  // Without the flag the CPU's finding is a warning where the quote still
  // comes and a failure where it does not: the quote's checks are held
  // back until it is known. Where it fails, the machine is no trust domain
  // (or its kernel has no TDX guest support), and every later finding that
  // is not ok follows from it.
  std::optional<rawQuote> obtained;
  std::optional<registerReadings> registers;
  if (flag) {
    findings.ok("cpu", cpu);
    obtained = QuoteChecks(kernel, deadline, options, findings, registers).run(*nonce);
  } else {
    Findings held;
    obtained = QuoteChecks(kernel, deadline, options, held, registers).run(*nonce);
    findings.add(obtained ? Verdict::kWarn : Verdict::kFail, "cpu", cpu);
    passOn(held, !obtained, findings);
  }
  if (Status s = kernel.checkInterrupted(); !s.ok()) return s;
  const bool noTrustDomain = !flag && !obtained;

  std::optional<quoteClaims> claims;
  if (obtained) checkClaims(*obtained, *nonce, claims, findings);
  Findings later;
  Findings& rest = noTrustDomain ? later : findings;
  if (registers) checkRegisters(*registers, claims ? &claims->Body : nullptr, rest);

  std::vector<std::uint8_t> ccelBytes;
  std::optional<ml::MeasurementLog> log;
  checkCcel(kernel, options.ccelPath, ccelBytes, log, rest);
  passOn(later, true, findings);
  if (Status s = kernel.checkInterrupted(); !s.ok()) return s;

  if (claims && log) checkReplay(*log, *claims, findings);
  return okStatus();
}

}  // namespace tdx::check
