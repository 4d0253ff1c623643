// attest end to end against the states the kernel's quote calls can end in:
// the outblob read that waits for the host, is interrupted or times out,
// quotes of the sizes at the kernel's limits, and the two kinds of TDX guest
// device. Each run ends with its message and no report entry left behind.
#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emulated_platform/quote_builder.h"
#include "emulated_td.h"

namespace tdx::e2e {
namespace {

struct KernelState {
  std::string name;
  std::vector<std::string> options;
  // The signal that goes to the tool once the emulator holds its outblob
  // read, or 0.
  int signal = 0;
  // After "get TDX quote: "; empty: the run succeeds, with a quote of
  // `quoteSize` bytes (when 0, the size of the signed quote, which varies
  // with the run's PKI).
  std::string message;
  std::size_t quoteSize = 0;
  std::vector<std::string> log;  // "$E" for the entry's name
};

const std::string kOutblobRead =
    "could not read report outblob: could not read report property \"outblob\": read " + kReportRoot + "/$E/outblob: ";

// The success log up to the read of outblob, then `rest`.
std::vector<std::string> untilOutblob(std::vector<std::string> rest) { return successUntil(7, std::move(rest)); }

std::vector<KernelState> kernelStates() {
  const std::vector<std::string> afterQuote = {"read $E/generation", "read $E/provider", "read $E/generation",
                                               "rmdir $E"};
  std::vector<std::string> heldThenAnswered = {"hold $E/outblob", "quote $E/outblob"};
  heldThenAnswered.insert(heldThenAnswered.end(), afterQuote.begin(), afterQuote.end());
  const std::vector<std::string> interrupted =
      untilOutblob({"hold $E/outblob", "interrupt $E/outblob -> EINTR", "rmdir $E"});
  std::vector<KernelState> states = {
      {"HeldThenAnswered", {"--outblob-hold=300"}, 0, "", 0, untilOutblob(heldThenAnswered)},
      {"HeldUntilTheKernelTimesOut",
       {"--outblob-hold=5000", "--outblob-timeout=200"},
       0,
       kOutblobRead + "connection timed out",
       0,
       untilOutblob({"hold $E/outblob", "timeout $E/outblob -> ETIMEDOUT", "rmdir $E"})},
      {"EveryReadFailsWithEintr",
       {"--fail=outblob:EINTR"},
       0,
       kOutblobRead + "interrupted system call",
       0,
       successUntil(6, {"read $E/outblob -> EINTR", "rmdir $E"})},
      {"QuoteOf32KiB", {"--quote-size=32768"}, 0, "", 32768, successLog()},
      {"QuoteAbove32KiB",
       {"--quote-size=32769"},
       0,
       kOutblobRead + "file too large",
       0,
       untilOutblob({"quote $E/outblob -> EFBIG", "rmdir $E"})},
      // An empty quote binds nothing; the tool refuses it.
      {"EmptyOutblob", {"--quote-size=0"}, 0, "the kernel returned an empty quote", 0, successUntil(9, {"rmdir $E"})},
      {"UpstreamDeviceKnowsNoQuoteRequest",
       {"--root=absent", "--device=upstream"},
       0,
       "invalid ioctl! use QuoteProvider to fetch attestation quote",
       0,
       {"open tdx_guest 0x101002", "ioctl report reportdata " + kPaddedHex + " tdreport zero",
        "ioctl 0xc0105402 -> ENOTTY", "close tdx_guest"}},
      // Before Linux 6.7 configfs has no TSM reports: attest takes the device.
      {"ConfigfsWithoutTsmReports", {"--root=no-tsm", "--device"}, 0, "", 0, deviceLog()},
      // The request's 16384 bytes, header included, leave 16360 for the quote.
      {"QuoteFillsTheDeviceBuffer", {"--root=absent", "--device", "--quote-size=16360"}, 0, "", 16360, deviceLog()},
      {"QuoteLargerThanTheDeviceBuffer",
       {"--root=absent", "--device", "--quote-size=16361"},
       0,
       "unexpected error: 9223372036854775808",
       0,
       deviceLog()},
  };
  // Every signal whose default ends the process ends the transaction the
  // same way: one read, never a second one (which could only get EBUSY
  // while the host still holds the request), the entry removed, and the
  // signal named.
  const struct {
    int signal;
    const char* name;
  } stopping[] = {{SIGINT, "SIGINT"},   {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"},   {SIGQUIT, "SIGQUIT"},
                  {SIGUSR1, "SIGUSR1"}, {SIGUSR2, "SIGUSR2"}, {SIGALRM, "SIGALRM"}, {SIGVTALRM, "SIGVTALRM"},
                  {SIGPROF, "SIGPROF"}, {SIGXCPU, "SIGXCPU"}, {SIGTRAP, "SIGTRAP"}, {SIGPWR, "SIGPWR"}};
  for (const auto& s : stopping) {
    states.push_back({std::string("HeldAndInterruptedBy") + s.name,
                      {"--outblob-hold=signal"},
                      s.signal,
                      std::string("interrupted by ") + s.name,
                      0,
                      interrupted});
  }
  return states;
}

// Names the row in test output.
void PrintTo(const KernelState& row, std::ostream* out) { *out << row.name; }

class KernelStates : public AttestInTd, public ::testing::WithParamInterface<KernelState> {};

TEST_P(KernelStates, EndTheRunAsTheKernelEndsTheCall) {
  const KernelState& c = GetParam();
  RunningTd td(c.options, {testing::toolPath(), "attest", "--report-data", kReportDataText, "--output", output_,
                           "--ccel-event-log", ccel_});
  if (c.signal != 0) {
    ASSERT_TRUE(td.waitForLine("hold ")) << "the read was never held";
    ASSERT_TRUE(td.signalHeldReader(c.signal));
  }
  const TdRun run = td.finish();
  const std::vector<std::string> names = mkdirNames(run.log);
  const std::string entry = names.empty() ? "(no entry)" : names.back();
  if (c.message.empty()) {
    EXPECT_EQ(run.result.exitCode, 0);
    EXPECT_EQ(run.result.err, "");
    const std::optional<std::vector<std::uint8_t>> quote = writtenQuote();
    ASSERT_TRUE(quote.has_value());
    EXPECT_TRUE(isEmulatedQuote(*quote, paddedReportData(std::vector<std::uint8_t>{0xa1, 0xb2, 0xc3})));
    if (c.quoteSize != 0) {
      EXPECT_EQ(quote->size(), c.quoteSize);
    }
  } else {
    expectQuoteFailure(run, withEntry(c.message, entry));
  }
  EXPECT_EQ(run.log, withEntry(c.log, entry));
}

// A hang-up that the caller ignored (nohup) stays ignored: the held read
// goes on and the run succeeds.
TEST_F(AttestInTd, AnIgnoredHangUpStaysIgnored) {
  const std::string script = "trap '' HUP; exec \"$@\"";
  RunningTd td({"--outblob-hold=400"}, {"/bin/sh", "-c", script, "sh", testing::toolPath(), "attest", "--report-data",
                                        kReportDataText, "--output", output_, "--ccel-event-log", ccel_});
  ASSERT_TRUE(td.waitForLine("hold ")) << "the read was never held";
  ASSERT_TRUE(td.signalHeldReader(SIGHUP));
  const TdRun run = td.finish();
  EXPECT_EQ(run.result.err, "");
  EXPECT_EQ(run.result.exitCode, 0);
  const std::vector<std::string> names = mkdirNames(run.log);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(run.log.back(), "rmdir " + names.back());
  EXPECT_TRUE(writtenQuote().has_value());
}

INSTANTIATE_TEST_SUITE_P(EachState, KernelStates, ::testing::ValuesIn(kernelStates()),
                         [](const ::testing::TestParamInfo<KernelState>& row) { return row.param.name; });

}  // namespace
}  // namespace tdx::e2e
