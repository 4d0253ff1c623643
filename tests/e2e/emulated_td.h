// Running tdx-evidence inside an emulated trust domain (tdx-emulated-td),
// for the end-to-end tests.
#ifndef TDX_EVIDENCE_TESTS_E2E_EMULATED_TD_H_
#define TDX_EVIDENCE_TESTS_E2E_EMULATED_TD_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/byte_reader.h>
#include "emulated_platform/quote_builder.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "tool_support/evidence_types.h"

namespace tdx::e2e {

// The path of tdx-emulated-td, or "" when it was not built.
std::string emulatorPath();

// The path of tdx-evidence-check, or "" when it was not built.
std::string checkPath();

// Why the emulated trust domain cannot run here (not built, no /dev/fuse,
// or the launcher's own complaint, such as that of a user who is not root
// where FUSE is root's alone), or "" when it can.
const std::string& missingPrerequisite();

// Whether the tests run under continuous integration: CI is set and not
// empty. There a missing prerequisite fails a test instead of skipping it.
bool runningInCi();

// Fails the test under CI, else skips it, when the emulated trust domain
// cannot run here.
#define TDX_REQUIRE_EMULATED_TD()                                        \
  do {                                                                   \
    const std::string& tdxWhy = ::tdx::e2e::missingPrerequisite();       \
    if (!tdxWhy.empty()) {                                               \
      if (::tdx::e2e::runningInCi()) FAIL() << tdxWhy << " (CI is set)"; \
      GTEST_SKIP() << "no emulated trust domain: " << tdxWhy;            \
    }                                                                    \
  } while (false)

// The user that the tests run as when they need one who is not root:
// nobody.
inline constexpr uid_t kUnprivileged = 65534;

// The argv that runs `argv` as the user kUnprivileged, who is not root, or
// why that cannot be done here. Run as root (as in CI), the user's run sits
// in a mount namespace of its own whose /dev/fuse has mode `fuseMode`
// (0666, open to all as Debian's udev rules leave it, or 0600, root's
// alone), whatever this machine's mode; run as another user, it is this
// machine's /dev/fuse, which must be as asked.
struct AsUser {
  std::vector<std::string> argv;
  std::string why;
};
AsUser asUnprivilegedUser(const std::vector<std::string>& argv, const std::string& fuseMode = "0666");

// What one run inside the emulated trust domain gave.
struct TdRun {
  testing::ProcessResult result;  // of the command; stderr exactly as it wrote it
  std::vector<std::string> log;   // the emulator's activity log, line by line
};

// A run inside the emulated trust domain that a test follows while it goes
// on: it waits for a step in the activity log and signals the process that
// a held read keeps waiting.
class RunningTd {
 public:
  // Starts `command` (a program and its arguments) with the launcher
  // options `options`.
  RunningTd(const std::vector<std::string>& options, const std::vector<std::string>& command);

  // Waits up to `limit` for a line of the activity log that starts with
  // `prefix`; false when none came.
  bool waitForLine(const std::string& prefix, std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Sends `signal` to the process whose outblob read the emulator holds
  // now (the pid it writes once it has logged "hold ENTRY/outblob"); false
  // when none is written within 5 s.
  bool signalHeldReader(int signal);

  // Waits for the run to end; one that takes longer than `limit` is killed
  // and has exit code -1, so that a tool that spins fails its test instead
  // of hanging it.
  TdRun finish(std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  testing::TempDir dir_;
  std::string logPath_;
  std::string heldPidPath_;
  std::unique_ptr<testing::RunningProcess> process_;
};

// Runs `command` (a program and its arguments) with the launcher options
// `options`.
TdRun runInTd(const std::vector<std::string>& options, const std::vector<std::string>& command);

// Runs tdx-evidence with `args` with the launcher options `options`.
TdRun runToolInTd(const std::vector<std::string>& options, const std::vector<std::string>& args);

// The entry names that mkdir lines of `log` show, in order.
std::vector<std::string> mkdirNames(const std::vector<std::string>& log);

// Whether `name` is "entry" and the decimal form, without leading zeros, of
// an unsigned 32-bit number.
bool isEntryName(const std::string& name);

// `text` with each "$E" replaced by `entry`.
std::string withEntry(std::string text, const std::string& entry);
std::vector<std::string> withEntry(std::vector<std::string> lines, const std::string& entry);

// The measurements that the emulator's quotes report while it serves the
// CCEL `log`: the sample's TD attributes and MRTD, RTMR0 to RTMR2 replayed
// from the log's events of index 1 to 3, and RTMR3 replayed from those of
// index 4 where it has any, else the sample's.
emulator::TdMeasurements bootMeasurements(Bytes log);

// The header and TD quote body (the signed 632 bytes) of the quote that the
// emulator makes for `data` while it serves its default log, the project's
// sample samples/ccel.bin, of the default platform. What follows them, the
// signatures, the attestation key and the PCK chain of the run's test PKI,
// differs from run to run.
std::vector<std::uint8_t> emulatedQuoteHead(const reportData& data);

// Whether `quote` begins with emulatedQuoteHead(data) and carries more.
::testing::AssertionResult isEmulatedQuote(std::span<const std::uint8_t> quote, const reportData& data);

// The root of the configfs TSM report interface.
inline const std::string kReportRoot = "/sys/kernel/config/tsm/report";

// The report data most tests ask for, and the 64 bytes it stands for.
inline const std::string kReportDataText = "0xA1b2C3";
reportData paddedReportData(std::span<const std::uint8_t> bytes);

// The report data of kReportDataText, padded, in hexadecimal.
extern const std::string kPaddedHex;

// The emulator's log of a run on the configfs route that succeeds, for the
// entry "$E" and the report data `hex`, the generation starting at
// `generation`.
std::vector<std::string> successLog(const std::string& hex = kPaddedHex, std::uint64_t generation = 0);

// The first `n` lines of successLog(), then `rest`.
std::vector<std::string> successUntil(std::size_t n, std::vector<std::string> rest);

// What the device sees of a run on the device route for kReportDataText:
// the open with O_RDWR | O_SYNC, the report request with zeros behind the
// report data (`reportFailure` after it), unless `quoteRequested` is false
// the quote request of 16384 bytes carrying the TD report it gave out
// (`quoteFailure` after it), and the close.
std::vector<std::string> deviceLog(const std::string& reportFailure = "", bool quoteRequested = true,
                                   const std::string& quoteFailure = "");

// A scratch directory with a small CCEL log (two RTMR0 events and one of
// RTMR1), and the checks of what attest leaves behind.
class AttestInTd : public ::testing::Test {
 protected:
  // Skips or fails (under CI) when there is no emulated trust domain.
  void SetUp() override;

  // Runs attest --report-data `reportDataText` with the launcher `options`.
  TdRun attest(const std::vector<std::string>& options, const std::string& reportDataText = kReportDataText);

  // The run succeeded silently; the output holds the quote the emulator
  // makes for `data` and the RTMR0 events, and parse-quote of that quote,
  // once Base64-decoded, shows `data` and the quote's other fields.
  void expectRoundTrip(const TdRun& run, const reportData& data);

  // The quote of the output file, Base64-decoded; nothing when there is no
  // output or no quote in it.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> writtenQuote() const;

  // The run failed with "error: get TDX quote: " and `message`, wrote
  // nothing to standard output and made no output file.
  void expectQuoteFailure(const TdRun& run, const std::string& message);

  testing::TempDir dir_;
  std::string ccel_;
  std::string output_;
};

}  // namespace tdx::e2e

#endif  // TDX_EVIDENCE_TESTS_E2E_EMULATED_TD_H_
