#include "testing/device_failures.h"

namespace tdx::testing {
namespace {

// Built at the first use, which may come before the static objects of this
// file exist: a parameterised test takes the table at start-up.
std::vector<DeviceFailure> makeTable() {
  const std::string sizeRule = ". It must be > 0 and <= : 16384";
  const std::uint64_t busy = 0xFFFFFFFFFFFFFFFF;
  const std::uint64_t notSupported = 0x8000000000000001;
  return {
      {"ReportRequestFails", {"report-ioctl:EIO"}, 0, 0, 0, std::nullopt, "input/output error", false},
      {"RobustnessReportRequestReturnsPositive", {}, 3, 0, 0, std::nullopt, "unable to get the report: 3", false},
      {"QuoteRequestBusy", {"quote-ioctl:EBUSY"}, 0, 0, 0, std::nullopt, "device or resource busy", true},
      {"RobustnessQuoteRequestReturnsPositive", {}, 0, 1, 0, std::nullopt, "unable to get the quote", true},
      {"StatusBusy", {}, 0, 0, busy, 0, "the device driver return busy", true},
      {"StatusNotSupported", {}, 0, 0, notSupported, 0, "request feature is not supported", true},
      {"OtherStatusWithALength", {}, 0, 0, 2, 100, "unexpected error: 2", true},
      {"OtherStatusWithLengthZero", {}, 0, 0, 2, 0, "invalid Quote size: 0" + sizeRule, true},
      {"OtherStatusWithLengthBeyondTheDataArea", {}, 0, 0, 2, 16385, "invalid Quote size: 16385" + sizeRule, true},
      {"SuccessWithLengthZero", {}, 0, 0, 0, 0, "the kernel returned an empty quote", true},
      {"SuccessWithLengthBeyondTheDataArea", {}, 0, 0, 0, 16385, "invalid Quote size: 16385" + sizeRule, true},
  };
}

}  // namespace

const std::vector<DeviceFailure>& deviceFailures() {
  static const std::vector<DeviceFailure> table = makeTable();
  return table;
}

}  // namespace tdx::testing
