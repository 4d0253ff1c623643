/*
 * Puts the TDX guest driver model behind a FUSE file that is the mount's root. Open and flush are
 * passed to the driver. Each ioctl goes to it with the request's input bytes and access to the
 * caller's memory, and the driver's reply becomes the FUSE reply. The device owns its quote host
 * and its driver, and builds the host first because the driver is constructed with host_.
 */
#include "emulator/tdx_guest_device.h"

#include <sys/stat.h>
#include <sys/uio.h>

#include <cerrno>

#include "emulator/model_options.h"

namespace tdx::emulator {

namespace {

// The kernel keeps O_LARGEFILE in the flags of every file opened on x86-64;
// the C library defines the constant as 0 there.
constexpr int kKernelLargeFile = 0100000;

// The memory of the process that sent a request, as root reaches it.
class ProcessMemory final : public TdxGuestDriver::CallerMemory {
 public:
  explicit ProcessMemory(pid_t pid) : pid_(pid) {}

  // Returns 0 only when every byte was copied from the caller; otherwise it returns errno.
  int read(std::uint64_t address, std::span<std::uint8_t> into) override {
    const iovec local{into.data(), into.size()};
    // The address is one in the caller's memory, never used in ours.
    const iovec remote{reinterpret_cast<void*>(address), into.size()};  // NOLINT(performance-no-int-to-ptr)
    return process_vm_readv(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(into.size()) ? 0 : errno;
  }

  // Returns 0 only when every byte reached the caller's memory; otherwise it returns errno.
  int write(std::uint64_t address, Bytes from) override {
    // process_vm_writev takes a non-const local buffer that it only reads.
    const iovec local{const_cast<std::uint8_t*>(from.data()),
                      from.size()};                                     // NOLINT(cppcoreguidelines-pro-type-const-cast)
    const iovec remote{reinterpret_cast<void*>(address), from.size()};  // NOLINT(performance-no-int-to-ptr)
    return process_vm_writev(pid_, &local, 1, &remote, 1, 0) == static_cast<ssize_t>(from.size()) ? 0 : errno;
  }

 private:
  pid_t pid_;
};

}  // namespace

TdxGuestDevice::TdxGuestDevice(const EmulatorOptions& options, const MeasurementRegisters& registers, ActivityLog& log)
    : host_(hostOptionsOf(options, registers)),
      driver_(tdxGuestOptionsOf(options, registers), options.faults, host_, log) {
  ::clock_gettime(CLOCK_REALTIME, &made_);
}

TdxGuestDevice& TdxGuestDevice::of(fuse_req_t req) { return *static_cast<TdxGuestDevice*>(fuse_req_userdata(req)); }

void TdxGuestDevice::getattr(fuse_req_t req, fuse_ino_t ino) const {
  if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
  struct stat st {};
  st.st_ino = ino;
  st.st_mode = S_IFREG | 0600;
  st.st_nlink = 1;
  st.st_atim = st.st_mtim = st.st_ctim = made_;
  fuse_reply_attr(req, &st, 0);
}

void TdxGuestDevice::ioctl(fuse_req_t req, unsigned cmd, const void* in, size_t inSize, size_t outSize) {
  // The pid that comes with the request names the process whose quote buffers the driver reads and
  // writes.
  ProcessMemory memory(fuse_req_ctx(req)->pid);
  const TdxGuestDriver::Reply reply =
      driver_.ioctl(cmd, Bytes(static_cast<const std::uint8_t*>(in), inSize), outSize, memory);
  // A driver error becomes the FUSE error with no data; otherwise the driver's result is the
  // ioctl's return value and its record is the output bytes.
  if (reply.errnum != 0) return (void)fuse_reply_err(req, reply.errnum);
  fuse_reply_ioctl(req, reply.result, reply.record.data(), reply.record.size());
}

const fuse_lowlevel_ops& TdxGuestDevice::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { of(req).getattr(req, ino); };
    o.open = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
      // The flags reach the driver without O_LARGEFILE, so a read-write open arrives as O_RDWR
      // alone.
      of(req).driver_.open(static_cast<unsigned>(fi->flags & ~kKernelLargeFile));
      fi->direct_io = 1;
      // Non-seekable, as the device file is; every request is an ioctl.
      fi->nonseekable = 1;
      fuse_reply_open(req, fi);
    };
    o.ioctl = [](fuse_req_t req, fuse_ino_t, unsigned cmd, void*, fuse_file_info*, unsigned, const void* in,
                 size_t inSize, size_t outSize) { of(req).ioctl(req, cmd, in, inSize, outSize); };
    o.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) {
      // Flush is where the driver learns of a close; callerIsExiting tells it whether the closing
      // process is exiting.
      of(req).driver_.close(callerIsExiting(req));
      fuse_reply_err(req, 0);
    };
    o.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
