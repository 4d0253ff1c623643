// /dev/tdx_guest as a FUSE file: a thin adapter over the driver model of
// tdx_guest_driver.h, whose host is the emulator's (quote_host.h), with the
// outcomes a test asks for.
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

#include <ctime>

#include "emulator/emulator_options.h"
#include "emulator/fuse_server.h"
#include "kernel_model/activity_log.h"
#include "kernel_model/measurement_registers.h"
#include "kernel_model/quote_host.h"
#include "kernel_model/tdx_guest_driver.h"

namespace tdx::emulator {

class TdxGuestDevice {
 public:
  // Keeps references to the arguments; the TD reports and quotes report
  // `registers`.
  TdxGuestDevice(const EmulatorOptions& options, const MeasurementRegisters& registers, ActivityLog& log);

  // The FUSE operations of a file system whose root is the device file;
  // their userdata is a TdxGuestDevice.
  static const fuse_lowlevel_ops& operations();

 private:
  static TdxGuestDevice& of(fuse_req_t req);
  void getattr(fuse_req_t req, fuse_ino_t ino) const;
  void ioctl(fuse_req_t req, unsigned cmd, const void* in, size_t inSize, size_t outSize);

  SampleQuoteHost host_;
  TdxGuestDriver driver_;
  timespec made_{};  // shown as the device's times
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_TDX_GUEST_DEVICE_H_
