#include "kernel_model/tsm_report_provider.h"

#include <algorithm>
#include <cerrno>

namespace tdx::emulator {

TsmReportProvider::Request TdxReportProvider::request(Bytes inblob) {
  // The driver's order: a request still in flight, then report data of any
  // length but 64.
  if (inFlightUntil_ && Clock::now() < *inFlightUntil_) return Request::refused(EBUSY);
  if (inblob.size() != kReportDataSize) return Request::refused(EINVAL);
  ReportDataBlock data{};
  std::copy(inblob.begin(), inblob.end(), data.begin());
  Request made;
  made.quote = host_.quote(data);
  const std::optional<Clock::duration> takes = host_.answerTime();
  if (!takes) return made;
  // The kernel sleeps, a second at a time, until the host has answered or
  // its timeout has passed; a signal ends the sleep early. Either way the
  // request stays the host's until the host is done.
  const Clock::time_point now = Clock::now();
  made.hostDone = *takes == Clock::duration::max() ? Clock::time_point::max() : now + *takes;
  made.timeout = now + timeout_;
  inFlightUntil_ = made.hostDone;
  return made;
}

}  // namespace tdx::emulator
