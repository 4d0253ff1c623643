/*
 * Builds the device-route failure table and the activity logs its rows expect. deviceRunLog
 * assembles the open, the report request, an optional quote request and the close, with a failure
 * suffix allowed on either request. makeTable combines four such logs with statuses, lengths and
 * messages. deviceFailures keeps the table in a function-local static built on the first call.
 */
#include "testing/device_failures.h"

namespace tdx::testing {
namespace {

// Built at the first use, which may come before the static objects of this
// file exist: a parameterised test takes the table at start-up.
std::vector<DeviceFailure> makeTable() {
  // The size rule as the tool words it, shared by the length-zero and too-long rows; 16385 is one
  // more than the 16384-byte length requested in the log.
  const std::string sizeRule = ". It must be > 0 and <= : 16384";
  const std::string tooLong = "invalid Quote size: 16385" + sizeRule;
  const std::uint64_t busy = 0xFFFFFFFFFFFFFFFF;
  const std::uint64_t notSupported = 0x8000000000000001;
  const std::vector<std::string> both = deviceRunLog();
  const std::vector<std::string> reportOnly = deviceRunLog("", false);
  const std::vector<std::string> reportFails = deviceRunLog(" -> EIO", false);
  const std::vector<std::string> quoteBusy = deviceRunLog("", true, " -> EBUSY");
  // none appears only in rows whose report or quote request itself fails.
  const std::optional<std::uint32_t> none;  // a length the tool does not read
  return {
      {"ReportRequestFails", {"report-ioctl:EIO"}, 0, 0, 0, none, "input/output error", false, reportFails},
      {"RobustnessReportRequestReturnsPositive", {}, 3, 0, 0, none, "unable to get the report: 3", false, reportOnly},
      {"QuoteRequestBusy", {"quote-ioctl:EBUSY"}, 0, 0, 0, none, "device or resource busy", true, quoteBusy},
      {"RobustnessQuoteRequestReturnsPositive", {}, 0, 1, 0, none, "unable to get the quote", true, both},
      {"StatusBusy", {}, 0, 0, busy, 0, "the device driver return busy", true, both},
      {"StatusNotSupported", {}, 0, 0, notSupported, 0, "request feature is not supported", true, both},
      {"OtherStatusWithALength", {}, 0, 0, 2, 100, "unexpected error: 2", true, both},
      {"OtherStatusWithLengthZero", {}, 0, 0, 2, 0, "invalid Quote size: 0" + sizeRule, true, both},
      {"OtherStatusWithLengthBeyondTheDataArea", {}, 0, 0, 2, 16385, tooLong, true, both},
      {"SuccessWithLengthZero", {}, 0, 0, 0, 0, "the kernel returned an empty quote", true, both},
      {"SuccessWithLengthBeyondTheDataArea", {}, 0, 0, 0, 16385, tooLong, true, both},
  };
}

}  // namespace

std::vector<std::string> deviceRunLog(const std::string& reportFailure, bool quoteRequested,
                                      const std::string& quoteFailure) {
  // For example, deviceRunLog(" -> EIO", false) gives three lines: the open, the report ioctl
  // ending in " -> EIO", and the close.
  std::vector<std::string> log = {"open tdx_guest 0x101002",
                                  "ioctl report reportdata $D tdreport zero" + reportFailure};
  if (quoteRequested) {
    log.push_back("ioctl quote version 1 status 0 inlength 1024 outlength 0 length 16384 tdreport issued rest zero" +
                  quoteFailure);
  }
  log.emplace_back("close tdx_guest");
  return log;
}

const std::vector<DeviceFailure>& deviceFailures() {
  static const std::vector<DeviceFailure> table = makeTable();
  return table;
}

}  // namespace tdx::testing
