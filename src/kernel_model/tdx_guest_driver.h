// The Linux TDX guest driver behind /dev/tdx_guest, without FUSE and without
// a kernel: the one model of the device that the emulator's FUSE file
// (tdx_guest_device.h) and the tests' fake kernel serve.
//
// It answers the TD report request of every kernel since 6.2 with the TD
// report (td_report.h) of the trust domain its quotes report and, unless it
// is the upstream driver (where that gets ENOTTY), the quote request of the
// out-of-tree GetQuote patches, which takes a buffer length of 1 to 16384
// bytes, its 24-byte header included (else EINVAL), and copies exactly that
// many bytes in from the caller's memory and out again once the host
// (quote_host.h) has answered. Every request is written to the activity log,
// and the fault words report-ioctl and quote-ioctl fail their request. Not
// thread-safe.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_TDX_GUEST_DRIVER_H_
#define TDX_EVIDENCE_KERNEL_MODEL_TDX_GUEST_DRIVER_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include "emulated_platform/quote_builder.h"
#include "kernel_model/activity_log.h"
#include "kernel_model/faults.h"
#include "kernel_model/kernel_abi.h"
#include "kernel_model/measurement_registers.h"
#include "kernel_model/quote_host.h"
#include "kernel_model/td_report.h"

namespace tdx::emulator {

struct TdxGuestOptions {
  bool quoteRequest = true;  // false: the upstream driver, the TD report request only
  // The trust domain whose TD reports the report request hands out
  // (emulatedTd of them).
  TdMeasurements measurements = sampleMeasurements();
  // Read at every TD report in place of `measurements` where set.
  const MeasurementRegisters* registers = nullptr;
  // The host's status and output length in the quote buffer; by default 0
  // and the length of its quote.
  std::uint64_t quoteStatus = 0;
  std::optional<std::uint32_t> quoteLength;
  // Return values of successful requests, forms no kernel produces.
  int reportResult = 0;
  int quoteResult = 0;
};

class TdxGuestDriver {
 public:
  // The memory of the process that made a request, where the quote
  // request's buffer lives.
  class CallerMemory {
   public:
    virtual ~CallerMemory() = default;
    // Copies `into.size()` bytes from `address`, or `from` to `address`;
    // 0 or the errno of the failed copy.
    virtual int read(std::uint64_t address, std::span<std::uint8_t> into) = 0;
    virtual int write(std::uint64_t address, Bytes from) = 0;
  };

  // A request's outcome: an errno, or the return value and the argument
  // record as the driver hands it back.
  struct Reply {
    int errnum = 0;
    int result = 0;
    std::vector<std::uint8_t> record;

    static Reply failed(int errnum) {
      Reply r;
      r.errnum = errnum;
      return r;
    }
  };

  // Keeps references to `faults`, `host` and `log`.
  TdxGuestDriver(const TdxGuestOptions& options, const std::vector<Fault>& faults, QuoteHost& host, ActivityLog& log)
      : options_(options), faults_(faults), host_(host), log_(log) {}

  // An open of the device with the open flags (O_LARGEFILE left out), and
  // a close; `atExit` tells that the kernel closed it as its process exited.
  void open(unsigned flags);
  void close(bool atExit);

  // Request `cmd` with the argument record `in` that the kernel copied in,
  // `outSize` bytes to go back (the request number's size field for both).
  Reply ioctl(unsigned cmd, Bytes in, std::size_t outSize, CallerMemory& memory);

 private:
  Reply reportRequest(Bytes in);
  Reply quoteRequest(Bytes in, CallerMemory& memory);
  [[nodiscard]] int faultErrno(FaultStep step) const { return emulator::faultErrno(faults_, step); }

  TdxGuestOptions options_;
  const std::vector<Fault>& faults_;
  QuoteHost& host_;
  ActivityLog& log_;
  std::array<std::uint8_t, kTdReportSize> issued_{};  // the TD report last handed out
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_TDX_GUEST_DRIVER_H_
