// /dev/tdx_guest as a FUSE file that answers the TDX guest driver's ioctl
// requests, with the outcomes a test asks for: the TD report request of every
// kernel since 6.2 and, unless the device is the upstream one (where it gets
// ENOTTY), the quote request of the out-of-tree GetQuote patches, which
// takes a buffer length of 1 to 16384 bytes, its 24-byte header included
// (else EINVAL), and copies exactly that many bytes in and out.
//
// FUSE passes ioctls on a regular file in restricted form: the kernel copies
// as many bytes in and out as the request number's size field says. That
// carries the 1088-byte TD report request whole. The quote request's 16
// bytes hold the address and length of a buffer in the caller's memory,
// which the emulator, running as root, reads and writes with
// process_vm_readv and process_vm_writev, using the caller's pid that comes
// with the request.
#ifndef TDX_EVIDENCE_EMULATOR_TDX_GUEST_DEVICE_H_
#define TDX_EVIDENCE_EMULATOR_TDX_GUEST_DEVICE_H_

#include <array>
#include <cstdint>
#include <ctime>

#include "emulator/activity_log.h"
#include "emulator/emulator_options.h"
#include "emulator/fuse_server.h"
#include "emulator/td_report.h"

namespace tdx::emulator {

class TdxGuestDevice {
 public:
  // Keeps references to both arguments.
  TdxGuestDevice(const EmulatorOptions& options, ActivityLog& log) : options_(options), log_(log) {
    ::clock_gettime(CLOCK_REALTIME, &made_);
  }

  // The FUSE operations of a file system whose root is the device file;
  // their userdata is a TdxGuestDevice.
  static const fuse_lowlevel_ops& operations();

 private:
  static TdxGuestDevice& of(fuse_req_t req);
  void getattr(fuse_req_t req, fuse_ino_t ino) const;
  void open(fuse_req_t req, fuse_file_info* fi);
  void ioctl(fuse_req_t req, unsigned cmd, const void* in, size_t inSize, size_t outSize);
  void reportRequest(fuse_req_t req, const void* in, size_t inSize);
  void quoteRequest(fuse_req_t req, const void* in, size_t inSize);
  void flush(fuse_req_t req);

  const EmulatorOptions& options_;
  ActivityLog& log_;
  timespec made_{};                                   // shown as the device's times
  std::array<std::uint8_t, kTdReportSize> issued_{};  // the TD report last handed out
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_TDX_GUEST_DEVICE_H_
