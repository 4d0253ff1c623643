// attest end to end through the emulated TDX guest device, used when the
// configfs TSM report root is not a directory: the two ioctl requests as the
// device sees them, and each status and error outcome.
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tdx-evidence/text.h>
#include "emulated_td.h"
#include "testing/configfs_failures.h"
#include "testing/device_failures.h"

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

// The table of device failures that the unit tests of quote retrieval run
// against the fake kernel, here against the real executable: its whole
// message and exit status, and what the device saw.
class DeviceRouteFailure : public AttestInTd, public ::testing::WithParamInterface<testing::DeviceFailure> {};

// Each outcome ends the run with its message; the device is closed in
// every case, by the tool and not by its exit.
TEST_P(DeviceRouteFailure, ReportsTheOutcomeAndClosesTheDevice) {
  const testing::DeviceFailure& c = GetParam();
  std::vector<std::string> options = {"--root=absent", "--device"};
  for (const std::string& word : c.faults) options.push_back("--fail=" + word);
  if (c.reportResult != 0) options.push_back("--robustness-report-result=" + std::to_string(c.reportResult));
  if (c.quoteResult != 0) options.push_back("--robustness-quote-result=" + std::to_string(c.quoteResult));
  if (c.status != 0) options.push_back("--quote-status=" + std::to_string(c.status));
  if (c.outLength) options.push_back("--quote-length=" + std::to_string(*c.outLength));
  const TdRun run = attest(options);
  expectQuoteFailure(run, c.message);
  EXPECT_EQ(run.log, testing::replaced(c.log, "$D", kPaddedHex));
}

INSTANTIATE_TEST_SUITE_P(EachOutcome, DeviceRouteFailure, ::testing::ValuesIn(testing::deviceFailures()),
                         [](const ::testing::TestParamInfo<testing::DeviceFailure>& row) { return row.param.name; });

}  // namespace
}  // namespace tdx::e2e
