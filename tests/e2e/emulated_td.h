// Running tdx-evidence inside an emulated trust domain (tdx-emulated-td),
// for the end-to-end tests.
#ifndef TDX_EVIDENCE_TESTS_E2E_EMULATED_TD_H_
#define TDX_EVIDENCE_TESTS_E2E_EMULATED_TD_H_

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/evidence_types.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace tdx::e2e {

// Why the emulated trust domain cannot run here (not built, not root, no
// /dev/fuse, or the launcher's own complaint), or "" when it can.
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

// What one run inside the emulated trust domain gave.
struct TdRun {
  testing::ProcessResult result;  // of the command; stderr exactly as it wrote it
  std::vector<std::string> log;   // the emulator's activity log, line by line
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

// The bytes of a Base64 text (RFC 4648 section 4), or nothing when it is not
// one.
std::optional<std::vector<std::uint8_t>> base64Decode(const std::string& text);

// The root of the configfs TSM report interface.
inline const std::string kReportRoot = "/sys/kernel/config/tsm/report";

// The report data most tests ask for, and the 64 bytes it stands for.
inline const std::string kReportDataText = "0xA1b2C3";
reportData paddedReportData(std::span<const std::uint8_t> bytes);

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

  // The run failed with "error: get TDX quote: " and `message`, wrote
  // nothing to standard output and made no output file.
  void expectQuoteFailure(const TdRun& run, const std::string& message);

  testing::TempDir dir_;
  std::string ccel_;
  std::string output_;
};

}  // namespace tdx::e2e

#endif  // TDX_EVIDENCE_TESTS_E2E_EMULATED_TD_H_
