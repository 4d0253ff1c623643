// attest end to end through the emulated TDX guest device, used when the
// configfs TSM report root is not a directory: the two ioctl requests as the
// device sees them, and each status and error outcome.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "tests/e2e/emulated_td.h"

namespace tdx::e2e {
namespace {

const reportData kData = paddedReportData(std::vector<std::uint8_t>{0xa1, 0xb2, 0xc3});

using DeviceRoute = AttestInTd;

TEST_F(DeviceRoute, RoundTripsTheReportDataThroughBothRequests) {
  const TdRun run = attest({"--root=absent", "--device"});
  expectRoundTrip(run, kData);
  EXPECT_EQ(run.log, deviceLog());
}

TEST_F(DeviceRoute, RootThatIsARegularFileCountsAsAbsent) {
  const TdRun run = attest({"--root=file", "--device"});
  expectRoundTrip(run, kData);
  EXPECT_EQ(run.log, deviceLog());
}

TEST_F(DeviceRoute, NoDeviceAndNoConfigfs) {
  const TdRun run = attest({"--root=absent"});
  expectQuoteFailure(run, "neither TDX device, nor ConfigFs is available to fetch attestation quote");
  EXPECT_EQ(run.log, std::vector<std::string>{});
}

struct DeviceFailure {
  std::string name;
  std::vector<std::string> options;
  std::string message;
  std::vector<std::string> log;
};

std::vector<DeviceFailure> deviceFailures() {
  const std::string sizeRule = ". It must be > 0 and <= : 16384";
  return {
      {"ReportRequestFails", {"--fail=report-ioctl:EIO"}, "input/output error", deviceLog(" -> EIO", false)},
      {"RobustnessReportRequestReturnsPositive",
       {"--robustness-report-result=3"},
       "unable to get the report: 3",
       deviceLog("", false)},
      {"QuoteRequestBusy", {"--fail=quote-ioctl:EBUSY"}, "device or resource busy", deviceLog("", true, " -> EBUSY")},
      {"RobustnessQuoteRequestReturnsPositive",
       {"--robustness-quote-result=1"},
       "unable to get the quote",
       deviceLog()},
      {"StatusBusy", {"--quote-status=0xFFFFFFFFFFFFFFFF"}, "the device driver return busy", deviceLog()},
      {"StatusNotSupported", {"--quote-status=0x8000000000000001"}, "request feature is not supported", deviceLog()},
      {"OtherStatusWithALength", {"--quote-status=2", "--quote-length=100"}, "unexpected error: 2", deviceLog()},
      {"OtherStatusWithLengthZero", {"--quote-status=2"}, "invalid Quote size: 0" + sizeRule, deviceLog()},
      {"OtherStatusWithLengthBeyondTheDataArea",
       {"--quote-status=2", "--quote-length=16385"},
       "invalid Quote size: 16385" + sizeRule,
       deviceLog()},
      {"SuccessWithLengthZero", {"--quote-size=0"}, "the kernel returned an empty quote", deviceLog()},
      {"SuccessWithLengthBeyondTheDataArea",
       {"--quote-length=16385"},
       "invalid Quote size: 16385" + sizeRule,
       deviceLog()},
  };
}

// Names the row in test output.
void PrintTo(const DeviceFailure& row, std::ostream* out) { *out << row.name; }

class DeviceRouteFailure : public AttestInTd, public ::testing::WithParamInterface<DeviceFailure> {};

// Each outcome ends the run with its message; the device is closed in
// every case, by the tool and not by its exit.
TEST_P(DeviceRouteFailure, ReportsTheOutcomeAndClosesTheDevice) {
  const DeviceFailure& c = GetParam();
  std::vector<std::string> options = {"--root=absent", "--device"};
  options.insert(options.end(), c.options.begin(), c.options.end());
  const TdRun run = attest(options);
  expectQuoteFailure(run, c.message);
  EXPECT_EQ(run.log, c.log);
}

INSTANTIATE_TEST_SUITE_P(EachOutcome, DeviceRouteFailure, ::testing::ValuesIn(deviceFailures()),
                         [](const ::testing::TestParamInfo<DeviceFailure>& row) { return row.param.name; });

}  // namespace
}  // namespace tdx::e2e
