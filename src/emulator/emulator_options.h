// What the emulated trust domain shows and which of its steps fail, as set on
// the command line of tdx-emulated-td.
//
// By default every file and request behaves as the Linux kernel's do. Forms
// that no kernel produces sit apart, in RobustnessOptions, so that a test
// that uses one says so.
#ifndef TDX_EVIDENCE_EMULATOR_EMULATOR_OPTIONS_H_
#define TDX_EVIDENCE_EMULATOR_EMULATOR_OPTIONS_H_

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/error.h>
#include "emulated_platform/collateral_writer.h"
#include "emulated_platform/emulated_platform.h"
#include "emulated_platform/quote_builder.h"
#include "emulator/ccel.h"
#include "kernel_model/faults.h"
#include "kernel_model/quote_signer.h"

namespace tdx::emulator {

// What stands at /sys/kernel/config/tsm/report.
enum class RootKind {
  kDirectory,
  kRegularFile,
  kAbsent,
  kNoTsm,  // configfs at /sys/kernel/config, without tsm (before Linux 6.7)
};

// Which driver answers at /dev/tdx_guest.
enum class DeviceKind {
  kAbsent,
  kGetQuote,  // a kernel with the out-of-tree GetQuote request (0xC0105402)
  kUpstream,  // Linux 6.2 onwards: the TD report request only
};

// How the "generation" attribute spells its number.
enum class GenerationForm {
  kPlain,              // "7\n", as the kernel writes it
  kTrailingLineFeeds,  // "7\n\n\n"
  kLeadingBlank,       // " 7\n"
};

// Forms no kernel produces, for tests of how the tool copes with them.
struct RobustnessOptions {
  std::uint64_t initialGeneration = 0;  // the kernel starts every entry at 0
  GenerationForm generationForm = GenerationForm::kPlain;
  int reportResult = 0;  // the kernel's ioctls return 0 or fail
  int quoteResult = 0;
};

// Made once per run and grouped by what the options concern, not packed:
// its padding costs nothing.
struct EmulatorOptions {  // NOLINT(clang-analyzer-optin.performance.Padding)
  std::string logPath;    // activity log; empty: none
  RootKind root = RootKind::kDirectory;
  DeviceKind device = DeviceKind::kAbsent;
  bool probe = false;  // lay out the trust domain, then exit without a command
  // No measurement registers in sysfs, as before Linux 6.16.
  bool noMeasurements = false;

  // The steps that fail, of the configfs TSM report tree, the device and
  // the output directory; the first fault for a step applies. Those the
  // kernel cannot fail (see kernelCanFail) come of --robustness-fail only.
  std::vector<Fault> faults;
  [[nodiscard]] int faultErrno(FaultStep step, unsigned nth = 0) const {
    return emulator::faultErrno(faults, step, nth);
  }

  // Configfs TSM report tree.
  unsigned eexistAttempts = 0;  // the first K mkdir calls fail with EEXIST
  std::string otherWriterAt;    // attribute whose read lets another writer commit

  // The host's quote service behind the first read of outblob: how long it
  // takes (none: it answers at once), whether it answers at all, and how
  // long the kernel waits for it.
  std::optional<std::chrono::milliseconds> outblobHold;
  bool holdUntilSignalled = false;
  std::chrono::milliseconds outblobTimeout{30000};
  std::string heldPidPath;  // where the pid of a reader held is written

  // The quote's length in bytes, on both routes; default: the sample's.
  std::optional<std::size_t> quoteSize;

  // TDX guest device.
  std::uint64_t quoteStatus = 0;
  std::optional<std::uint32_t> quoteLength;  // output length; default: the quote's

  // An output directory, a FUSE file system mounted over an existing
  // directory, whose files the command creates can be made to fail.
  std::string outputDir;                   // empty: none
  std::vector<std::string> outputSeeds;    // host files copied in first, by base name
  bool outputWriteAcceptsNothing = false;  // a write is answered with 0 bytes

  // What every quote reports: the TD attributes and MRTD as given (by
  // default the sample's); RTMR0 to RTMR3 as given, else (rtmrGiven false)
  // the replay of the CCEL, which the launcher puts in (RTMR3 only where
  // the log has events for it; else the sample's).
  TdMeasurements measurements = sampleMeasurements();
  std::array<bool, 4> rtmrGiven{};
  // The report data every quote binds in place of the one asked for, as a
  // host that hands out a stale or cached quote does; none: the asked one.
  std::optional<std::array<std::uint8_t, 64>> quoteReportData;
  // The quote's version: 4, or 5 with a TDX 1.5 body, whose MRSERVICETD
  // is given (zeros: no service TD is bound).
  std::uint16_t quoteVersion = 4;
  std::optional<std::array<std::uint8_t, 48>> mrServiceTd;
  // What signs every quote on both routes, which the launcher puts in
  // (signQuotesWith of model_options.h); none: the quotes are unsigned.
  std::shared_ptr<const QuoteSigner> quoteSigner;

  // The firmware's event log, served as the CCEL: the file (empty: the
  // sample built in) and what fills its log area behind the events.
  std::string ccelPath;
  CcelFill ccelFill = CcelFill::kOnes;

  // The collateral written at start for the test PKI, before the command
  // runs (empty: none), the platform's TCB status that it states, and
  // whether its PCK CRL lists the platform's PCK certificate.
  std::string collateralOut;
  TcbStatus tcbStatus = TcbStatus::kUpToDate;
  bool revokePck = false;
  // The test PKI: kept in this directory across runs (empty: made in
  // memory for the run), and what its PCK leaf states of the platform.
  std::string pkiDir;
  PlatformTcb platform;

  RobustnessOptions robustness;

  std::vector<std::string> command;  // what runs inside, after "--"
};

// The options of `args` (argv without the program name), or an error naming
// the argument that is not understood.
Result<EmulatorOptions> parseEmulatorOptions(const std::vector<std::string>& args);

// The usage text, one option a line.
std::string_view emulatorUsage();

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_EMULATOR_OPTIONS_H_
