// The provider behind the configfs TSM report core, as Linux keeps the TDX
// guest driver's report_new (drivers/virt/coco/tdx-guest) apart from
// drivers/virt/coco/tsm.c: the core asks it for the quote of the report
// data committed, and it refuses or hands the request to the host.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_TSM_REPORT_PROVIDER_H_
#define TDX_EVIDENCE_KERNEL_MODEL_TSM_REPORT_PROVIDER_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include "kernel_model/quote_host.h"

namespace tdx::emulator {

class TsmReportProvider {
 public:
  using Clock = std::chrono::steady_clock;

  // A request's outcome: refused with `errnum`, or a quote that the host
  // made; with `hostDone`, the host answers only then and the caller waits
  // at most until `timeout`.
  struct Request {
    int errnum = 0;
    std::vector<std::uint8_t> quote;
    std::optional<Clock::time_point> hostDone;
    Clock::time_point timeout{};

    static Request refused(int errnum) {
      Request r;
      r.errnum = errnum;
      return r;
    }
  };

  virtual ~TsmReportProvider() = default;

  // What the entry's "provider" attribute reads: the name and a line feed.
  [[nodiscard]] virtual std::string_view text() const = 0;

  // Asks for the quote of `inblob`, the report data committed (at least
  // one byte).
  virtual Request request(Bytes inblob) = 0;

  // The host's answer to the request last held came within the wait.
  virtual void answered() = 0;
};

// The TDX guest driver as a provider: a quote only of exactly 64 bytes of
// report data (else EINVAL), and one request at a time: while the host
// still works on one that the caller gave up waiting for, new ones fail
// with EBUSY.
class TdxReportProvider final : public TsmReportProvider {
 public:
  // Keeps a reference to `host`. The caller of a held request waits at most
  // `timeout`.
  TdxReportProvider(QuoteHost& host, std::chrono::milliseconds timeout, std::string text = "tdx_guest\n")
      : host_(host), timeout_(timeout), text_(std::move(text)) {}

  [[nodiscard]] std::string_view text() const override { return text_; }
  Request request(Bytes inblob) override;
  void answered() override { inFlightUntil_.reset(); }

  // The report data the provider takes.
  static constexpr std::size_t kReportDataSize = 64;

 private:
  QuoteHost& host_;
  std::chrono::milliseconds timeout_;
  std::string text_;
  // Until when the host still works on a request that the caller gave up
  // waiting for.
  std::optional<Clock::time_point> inFlightUntil_;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_TSM_REPORT_PROVIDER_H_
