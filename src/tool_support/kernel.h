// The kernel, behind the handful of calls the tool makes.
//
// Every file, directory and device operation of the tool goes through a
// Kernel. realKernel() is the one implementation that calls the operating
// system (realKernelQuotingPaths() the same, with other messages); tests
// hand the components a fake instead.
#ifndef TDX_EVIDENCE_TOOL_SUPPORT_KERNEL_H_
#define TDX_EVIDENCE_TOOL_SUPPORT_KERNEL_H_

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>

namespace tdx {

// The directory descriptor that stands for the working directory.
inline constexpr int kWorkingDirectory = AT_FDCWD;

// What the status of a file shows the output step.
struct FileStatus {
  mode_t mode = 0;  // type and permission bits, as st_mode
  uid_t owner = 0;
  gid_t group = 0;
  dev_t device = 0;
  ino_t inode = 0;
  bool appendOnly = false;  // chattr +a (STATX_ATTR_APPEND)
  bool immutable = false;   // chattr +i (STATX_ATTR_IMMUTABLE)
  bool mountRoot = false;   // a mount point (STATX_ATTR_MOUNT_ROOT)

  [[nodiscard]] bool isRegular() const { return S_ISREG(mode); }
  [[nodiscard]] bool isDirectory() const { return S_ISDIR(mode); }
  [[nodiscard]] bool sameFile(const FileStatus& other) const { return device == other.device && inode == other.inode; }
};

class Kernel;

// A descriptor that a Kernel gave, released (Kernel::release) when it goes:
// move-only; take() hands the number on (to Kernel::close, say) and leaves
// nothing to release.
class Descriptor {
 public:
  Descriptor() = default;
  Descriptor(Kernel& kernel, int fd) : kernel_(&kernel), fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : kernel_(other.kernel_), fd_(other.take()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      kernel_ = other.kernel_;
      fd_ = other.take();
    }
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int take() { return std::exchange(fd_, -1); }
  // Releases the descriptor now.
  void reset();

 private:
  Kernel* kernel_ = nullptr;
  int fd_ = -1;
};

class Kernel {
 public:
  virtual ~Kernel() = default;

  // Whether `path`, its symbolic links followed, names a directory.
  // Fails with "stat PATH: TEXT" when its status cannot be had.
  virtual Result<bool> isDirectory(const std::string& path) = 0;

  // Creates the directory `path` with permission bits `mode` (as reduced by
  // the file-creation mask). Fails with "mkdir PATH: TEXT", keeping the
  // error number (EEXIST when the name is taken).
  virtual Status makeDirectory(const std::string& path, mode_t mode) = 0;

  // Removes the directory `path`. Fails with "remove PATH: TEXT".
  virtual Status removeDirectory(const std::string& path) = 0;

  // The whole content of the file at `path`, read to its end whatever size
  // the file reports, but never more than `limit` bytes (support/
  // input_limits.h): a longer file (or an endless one, a FIFO or a device)
  // is refused once the limit is passed, before the rest is read, with
  // tooLargeError(). Fails with "open PATH: TEXT" or "read PATH: TEXT", or
  // with interruptedError() once a signal asked the run to stop.
  virtual Result<std::vector<std::uint8_t>> readFile(const std::string& path, std::uint64_t limit) = 0;

  // Opens `path` for writing, creating it with `mode` (as reduced by the
  // file-creation mask) or truncating it, writes all of `data` and closes
  // it. Fails with "open PATH: TEXT", "write PATH: TEXT" or "close PATH:
  // TEXT"; when writing fails the write's error is reported even if closing
  // fails too.
  virtual Status writeFile(const std::string& path, Bytes data, mode_t mode) = 0;

  // Opens a device with the given open(2) flags and returns its descriptor.
  // Fails with "open PATH: TEXT".
  virtual Result<int> openDevice(const std::string& path, int flags) = 0;

  // Issues ioctl `request` on `fd` with `arg` and returns the call's return
  // value. Fails with the bare description of the error number
  // (Error::fromErrno), keeping the number.
  virtual Result<int> ioctl(int fd, unsigned long request, void* arg) = 0;

  // Closes a descriptor from openDevice; a failed close is not reported.
  virtual void closeDevice(int fd) = 0;

  // --- descriptor calls ---
  //
  // Each fails with the bare description of the error number
  // (Error::fromErrno), keeping the number, as ioctl does: the caller knows
  // the step and the path it shows, and words the failure. Descriptors are
  // opened close-on-exec, and never as 0, 1 or 2: with a standard
  // descriptor closed, /dev/stdout names nothing, not a file of the tool's.

  // openat(2) of `name` in the directory `dirFd` (kWorkingDirectory, or a
  // descriptor), with open(2) flags and `mode`; with `resolve` not 0,
  // openat2(2) with those RESOLVE_* flags. Returns the descriptor.
  virtual Result<int> openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) = 0;

  // An unnamed regular file in the directory `dirFd` (O_TMPFILE), open for
  // writing, with `mode` under the file-creation mask. Fails with
  // EOPNOTSUPP (or EISDIR, on kernels that predate it) where the file
  // system makes none.
  virtual Result<int> createUnnamed(int dirFd, mode_t mode) = 0;

  // The open(2) flags of `fd` (fcntl F_GETFL): its access mode, O_APPEND.
  virtual Result<int> descriptorFlags(int fd) = 0;

  // The status of the file open as `fd`.
  virtual Result<FileStatus> statusOf(int fd) = 0;
  // The status of `name` in the directory `dirFd`, a final symbolic link
  // not followed.
  virtual Result<FileStatus> statusAt(int dirFd, const std::string& name) = 0;
  // The path by which the kernel knows the file open as `fd` (the target of
  // /proc/self/fd/FD): a hint, to be checked against the file's identity.
  virtual Result<std::string> descriptorPath(int fd) = 0;

  virtual Status changeOwner(int fd, uid_t owner, gid_t group) = 0;  // fchown
  virtual Status changeMode(int fd, mode_t mode) = 0;                // fchmod
  virtual Status truncate(int fd) = 0;                               // ftruncate to 0

  // The extended attribute `name` of the file open as `fd` (fgetxattr):
  // ENODATA where the file has none, EOPNOTSUPP where its file system
  // keeps none.
  virtual Result<std::vector<std::uint8_t>> attribute(int fd, const std::string& name) = 0;
  virtual Status setAttribute(int fd, const std::string& name, Bytes value) = 0;  // fsetxattr
  virtual Status removeAttribute(int fd, const std::string& name) = 0;            // fremovexattr

  // Writes all of `data` at the descriptor's offset. A write that makes no
  // progress fails with "no bytes written"; an interrupted one (EINTR) is
  // not repeated.
  virtual Status writeAll(int fd, Bytes data) = 0;

  // Closes a descriptor that was written, reporting what close reports (a
  // late write error of a network file system). The descriptor is released
  // either way.
  virtual Status closeFile(int fd) = 0;
  // Closes a descriptor whose close has nothing to report (one opened with
  // O_PATH, or one never written).
  virtual void release(int fd) = 0;

  // Reads the file open as `fd` from the descriptor's offset to its end,
  // as readFile reads a file (its limit, its errors, "read PATH: TEXT"
  // with `path` the name shown; a signal ends the read).
  virtual Result<std::vector<std::uint8_t>> readAll(int fd, const std::string& path, std::uint64_t limit) = 0;

  // flock(2): takes the exclusive lock (or a shared one) on the file open
  // as `fd`, waiting while another open of the file holds one that
  // conflicts; a signal that asks the run to stop ends the wait (EINTR).
  // The lock goes with the descriptor's last close.
  virtual Status lock(int fd, bool exclusive) = 0;

  // fsync(2): the file's data and size on the device.
  virtual Status sync(int fd) = 0;

  // Gives the unnamed file open as `fd` the name `name` in the directory
  // `dirFd` (linkat). Fails with EEXIST when the name is taken.
  virtual Status linkAt(int fd, int dirFd, const std::string& name) = 0;
  // Renames `from` to `to`, both in the directory `dirFd`, replacing `to`.
  virtual Status renameAt(int dirFd, const std::string& from, const std::string& to) = 0;
  // Removes the file `name` from the directory `dirFd` (unlinkat).
  virtual Status removeAt(int dirFd, const std::string& name) = 0;

  // The process's effective user ID (geteuid).
  virtual uid_t effectiveUser() = 0;

  // A random unsigned 32-bit number from the kernel's generator.
  // Fails with "getrandom: TEXT".
  virtual Result<std::uint32_t> randomU32() = 0;

  // The signal that asked the run to stop (one that installSignalHandlers
  // catches), or 0.
  // A call that such a signal interrupts fails with EINTR and is not
  // retried; the caller then ends its work on the ordinary error path.
  virtual int interruptSignal() = 0;

  // Fails with "interrupted by SIGNAME" once a signal asked the run to stop.
  Status checkInterrupted();

  // `path` as the messages of this kernel show it ("open PATH: TEXT"), and
  // as the steps above it that word their own failures with a path should
  // show it: as given, or quoted (realKernelQuotingPaths()).
  virtual std::string shownPath(const std::string& path) { return path; }

  // A descriptor that openAt or createUnnamed gave, owned.
  Result<Descriptor> own(Result<int> opened);
  // closeFile of an owned descriptor.
  Status close(Descriptor fd) { return closeFile(fd.take()); }
};

// "interrupted by SIGINT" (the signal's name; "signal N" for one without).
Error interruptedError(int signal);

// The signals whose default ends the process and that a run catches:
// HUP, INT, QUIT, TERM, USR1, USR2, ALRM, VTALRM, PROF, XCPU, TRAP, IO, PWR,
// STKFLT.
std::span<const int> stoppingSignals();

// Makes each of stoppingSignals() set the flag that realKernel()'s
// interruptSignal() reports, without restarting the call it interrupts, so
// that the run ends on its error path (the report entry and a new output
// file removed); a signal that the process started with ignored (nohup)
// stays ignored. Ignores SIGPIPE and SIGXFSZ, so that a write to a closed
// pipe fails with EPIPE and one beyond the file-size limit with EFBIG.
// Called once by the entry, before any other work.
void installSignalHandlers();

// The kernel of the running system. Its messages show a path as it was
// given ("open PATH: TEXT"), as tdx-evidence's messages have it.
Kernel& realKernel();

// The same kernel, its messages showing every path quoted (quote(), <tdx-
// evidence/text.h>: "open \"PATH\": TEXT"), as the companion and the
// emulator show every name.
Kernel& realKernelQuotingPaths();

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_KERNEL_H_
