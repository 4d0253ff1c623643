// The code of the tool that calls the operating system: all of it but the
// huge-page advice of large blocks (tool_support/large_block.cpp).
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

#include <tdx-evidence/text.h>
#include "tool_support/input_limits.h"
#include "tool_support/kernel.h"
#include "tool_support/large_block.h"

namespace tdx {
namespace {

// STATX_ATTR_MOUNT_ROOT, Linux 5.8; older C library headers lack it.
#ifdef STATX_ATTR_MOUNT_ROOT
constexpr std::uint64_t kStatxAttrMountRoot = STATX_ATTR_MOUNT_ROOT;
#else
constexpr std::uint64_t kStatxAttrMountRoot = 0x2000;
#endif

// The signal that asked the run to stop; written only by the handler.
volatile std::sig_atomic_t gInterruptSignal = 0;

extern "C" void noteInterrupt(int signal) {
  if (gInterruptSignal == 0) gInterruptSignal = signal;
}

// Writes all of `data` to `fd`. A write that returns 0 makes no progress
// and would be repeated forever, so it fails.
Status writeDescriptor(int fd, Bytes data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return Error::fromErrno(errno);
    if (n == 0) return Error("no bytes written");
    done += static_cast<std::size_t>(n);
  }
  return okStatus();
}

Status fromCall(int result) {
  if (result != 0) return Error::fromErrno(errno);
  return okStatus();
}

// `fd`, or an error for a failed open; moved above the standard
// descriptors (0 to 2) when it is one of them: started with one closed, the
// process must not have a path that names that descriptor (/dev/stdout)
// lead to a file that it opened itself.
Result<int> aboveStandard(int fd) {
  if (fd < 0) return Error::fromErrno(errno);
  if (fd > STDERR_FILENO) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int err = errno;
  ::close(fd);
  if (moved < 0) return Error::fromErrno(err);
  return moved;
}

// The name of `fd` under /proc/self/fd.
std::string procPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The kernel of the running system. Its messages name a path as it was
// given (tdx-evidence's own form), or quoted as every other path in the
// messages of the companion and the emulator (kQuotePaths), so that no
// name prints a line break or a terminal escape.
template <bool kQuotePaths>
class RealKernel final : public Kernel {
 public:
  Result<bool> isDirectory(const std::string& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fileError("stat", path, errno);
    return S_ISDIR(st.st_mode);
  }

  Status makeDirectory(const std::string& path, mode_t mode) override {
    if (::mkdir(path.c_str(), mode) != 0) return fileError("mkdir", path, errno);
    return okStatus();
  }

  Status removeDirectory(const std::string& path) override {
    if (::rmdir(path.c_str()) != 0) return fileError("remove", path, errno);
    return okStatus();
  }

  Result<std::vector<std::uint8_t>> readFile(const std::string& path, std::uint64_t limit) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR && gInterruptSignal != 0) return interruptedError(gInterruptSignal);
      return fileError("open", path, errno);
    }
    Result<std::vector<std::uint8_t>> data = readToEnd(fd, path, limit);
    ::close(fd);
    return data;
  }

  Status writeFile(const std::string& path, Bytes data, mode_t mode) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fileError("open", path, errno);
    Status written = writeDescriptor(fd, data);
    if (!written.ok()) written = Error::wrap("write " + shown(path), written.error());
    // A descriptor is released even when close reports an error; retrying
    // it could close a descriptor reused meanwhile.
    const int closed = ::close(fd);
    const int closeErrno = errno;
    if (!written.ok()) return written;
    if (closed != 0) return fileError("close", path, closeErrno);
    return okStatus();
  }

  Result<int> openDevice(const std::string& path, int flags) override {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return fileError("open", path, errno);
    return fd;
  }

  Result<int> ioctl(int fd, unsigned long request, void* arg) override {
    const int r = ::ioctl(fd, request, arg);
    if (r == -1) return Error::fromErrno(errno);
    return r;
  }

  void closeDevice(int fd) override { ::close(fd); }

  Result<std::uint32_t> randomU32() override {
    std::uint32_t value = 0;
    const ssize_t n = ::getrandom(&value, sizeof value, 0);
    if (n < 0) return Error(std::string("getrandom: ") + errnoText(errno)).withErrno(errno);
    if (static_cast<std::size_t>(n) != sizeof value) return Error("getrandom: short read");
    return value;
  }

  int interruptSignal() override { return gInterruptSignal; }
  uid_t effectiveUser() override { return ::geteuid(); }

  std::string shownPath(const std::string& path) override { return shown(path); }

 private:
  static std::string shown(const std::string& path) { return kQuotePaths ? quote(path) : path; }
  // The messages of the calls that take a path, the path shown as
  // shownPath() shows it.
  static Error fileError(std::string_view op, const std::string& path, int errnum) {
    return ::tdx::fileError(op, shown(path), errnum);
  }
  static Error tooLargeError(const std::string& path, std::uint64_t limit) {
    return ::tdx::tooLargeError(shown(path), limit);
  }

 public:
  Result<int> openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) override {
    int fd = -1;
    if (resolve == 0) {
      fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
    } else {
      open_how how{};
      how.flags = static_cast<__u64>(static_cast<unsigned>(flags | O_CLOEXEC));
      how.mode = (flags & (O_CREAT | __O_TMPFILE)) != 0 ? mode : 0;
      how.resolve = static_cast<__u64>(resolve);
      fd = static_cast<int>(::syscall(SYS_openat2, dirFd, name.c_str(), &how, sizeof how));
    }
    return aboveStandard(fd);
  }

  Result<int> createUnnamed(int dirFd, mode_t mode) override {
    return aboveStandard(::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
  }

  Result<int> descriptorFlags(int fd) override {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return Error::fromErrno(errno);
    return flags;
  }

  Result<FileStatus> statusOf(int fd) override { return statusOf(fd, "", AT_EMPTY_PATH); }

  Result<FileStatus> statusAt(int dirFd, const std::string& name) override {
    return statusOf(dirFd, name.c_str(), AT_SYMLINK_NOFOLLOW);
  }

  Result<std::string> descriptorPath(int fd) override {
    std::string path(PATH_MAX, '\0');
    const ssize_t n = ::readlink(procPath(fd).c_str(), path.data(), path.size());
    if (n < 0) return Error::fromErrno(errno);
    if (static_cast<std::size_t>(n) == path.size()) return Error::fromErrno(ENAMETOOLONG);
    path.resize(static_cast<std::size_t>(n));
    return path;
  }

  Status changeOwner(int fd, uid_t owner, gid_t group) override { return fromCall(::fchown(fd, owner, group)); }
  Status changeMode(int fd, mode_t mode) override { return fromCall(::fchmod(fd, mode)); }
  Status truncate(int fd) override { return fromCall(::ftruncate(fd, 0)); }

  Result<std::vector<std::uint8_t>> attribute(int fd, const std::string& name) override {
    // Asked for its size first; an attribute that grows meanwhile fails
    // with ERANGE, and is asked for again.
    for (;;) {
      const ssize_t size = ::fgetxattr(fd, name.c_str(), nullptr, 0);
      if (size < 0) return Error::fromErrno(errno);
      std::vector<std::uint8_t> value(static_cast<std::size_t>(size));
      const ssize_t n = ::fgetxattr(fd, name.c_str(), value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<std::size_t>(n));
        return value;
      }
      if (errno != ERANGE) return Error::fromErrno(errno);
    }
  }
  Status setAttribute(int fd, const std::string& name, Bytes value) override {
    return fromCall(::fsetxattr(fd, name.c_str(), value.data(), value.size(), 0));
  }
  Status removeAttribute(int fd, const std::string& name) override {
    return fromCall(::fremovexattr(fd, name.c_str()));
  }
  Status writeAll(int fd, Bytes data) override { return writeDescriptor(fd, data); }
  // A descriptor is released even when close reports an error; retrying it
  // could close a descriptor reused meanwhile.
  Status closeFile(int fd) override { return fromCall(::close(fd)); }
  void release(int fd) override { ::close(fd); }

  Result<std::vector<std::uint8_t>> readAll(int fd, const std::string& path, std::uint64_t limit) override {
    return readToEnd(fd, path, limit);
  }

  Status lock(int fd, bool exclusive) override { return fromCall(::flock(fd, exclusive ? LOCK_EX : LOCK_SH)); }
  Status sync(int fd) override { return fromCall(::fsync(fd)); }
  Status linkAt(int fd, int dirFd, const std::string& name) override {
    if (::linkat(fd, "", dirFd, name.c_str(), AT_EMPTY_PATH) == 0) return okStatus();
    // AT_EMPTY_PATH wants CAP_DAC_READ_SEARCH before Linux 6.10 (ENOENT
    // without it); the descriptor's /proc name links the same file.
    if (errno != ENOENT) return Error::fromErrno(errno);
    return fromCall(::linkat(AT_FDCWD, procPath(fd).c_str(), dirFd, name.c_str(), AT_SYMLINK_FOLLOW));
  }

  Status renameAt(int dirFd, const std::string& from, const std::string& to) override {
    return fromCall(::renameat(dirFd, from.c_str(), dirFd, to.c_str()));
  }

  Status removeAt(int dirFd, const std::string& name) override { return fromCall(::unlinkat(dirFd, name.c_str(), 0)); }

 private:
  static Result<FileStatus> statusOf(int dirFd, const char* name, int flags) {
    struct statx st {};
    constexpr unsigned kWanted = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO;
    if (::statx(dirFd, name, flags, kWanted, &st) != 0) return Error::fromErrno(errno);
    const auto has = [&](std::uint64_t attribute) {
      return (st.stx_attributes_mask & attribute) != 0 && (st.stx_attributes & attribute) != 0;
    };
    FileStatus status;
    status.mode = st.stx_mode;
    status.owner = st.stx_uid;
    status.group = st.stx_gid;
    status.device = makedev(st.stx_dev_major, st.stx_dev_minor);
    status.inode = st.stx_ino;
    status.appendOnly = has(STATX_ATTR_APPEND);
    status.immutable = has(STATX_ATTR_IMMUTABLE);
    status.mountRoot = has(kStatxAttrMountRoot);
    return status;
  }

  // Reads `fd` to its end, or to one byte past `limit`. The reported size
  // is only a hint: files under /proc and /sys, and pipes, report 0 or a
  // page; a regular file that reports more than the limit is refused
  // unread. Each read asks for at most kReadStep bytes, and the signal flag
  // is looked at before each, so that a signal ends even a read of
  // /dev/zero at once. Memory running out is an ordinary read failure
  // (ENOMEM), whatever the file's size.
  //
  // The buffer never grows by copying beyond kReadStep: a file larger than
  // it reports (a pipe, a device) is read into a reserve of the whole limit,
  // whose pages only the bytes read take, so that reading needs at most the
  // limit and a constant (copying a buffer of half the limit into one of
  // the whole would need one and a half times the limit).
  static Result<std::vector<std::uint8_t>> readToEnd(int fd, const std::string& path, std::uint64_t limit) {
    constexpr std::size_t kReadStep = std::size_t{8} << 20;
    // One byte past the limit tells a file of exactly the limit from a
    // longer one.
    const std::size_t most = static_cast<std::size_t>(std::min<std::uint64_t>(limit, SIZE_MAX - 1)) + 1;
    try {
      std::vector<std::uint8_t> data;
      struct stat st {};
      std::size_t capacity = 4096;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        if (static_cast<std::uint64_t>(st.st_size) > limit) return tooLargeError(path, limit);
        capacity = static_cast<std::size_t>(st.st_size) + 1;
      }
      capacity = std::min(capacity, most);
      data.reserve(capacity);
      adviseHugePages(data.data(), capacity);
      data.resize(capacity);
      std::size_t used = 0;
      for (;;) {
        if (gInterruptSignal != 0) return interruptedError(gInterruptSignal);
        if (used == data.size()) {
          if (used == most) return tooLargeError(path, limit);
          if (used < kReadStep) {
            data.resize(std::min(used * 2, most));
          } else {
            if (data.capacity() < most) {
              data.reserve(most);
              adviseHugePages(data.data(), most);
            }
            data.resize(used + std::min(kReadStep, most - used));
          }
        }
        const ssize_t n = ::read(fd, data.data() + used, std::min(data.size() - used, kReadStep));
        if (n < 0 && errno == EINTR && gInterruptSignal != 0) return interruptedError(gInterruptSignal);
        if (n < 0) return fileError("read", path, errno);
        if (n == 0) break;
        used += static_cast<std::size_t>(n);
      }
      data.resize(used);
      return data;
    } catch (const std::bad_alloc&) {
      return fileError("read", path, ENOMEM);
    } catch (const std::length_error&) {
      return fileError("read", path, ENOMEM);
    }
  }
};

}  // namespace

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
  // Each handler is installed at once and a signal the caller ignored
  // (nohup, a service manager) is given back SIG_IGN; blocked meanwhile, such
  // a signal stays pending until SIG_IGN discards it, and is never caught.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, &previous);
  for (const int signal : stoppingSignals()) {
    struct sigaction inherited {};
    if (::sigaction(signal, &action, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
      ::sigaction(signal, &inherited, nullptr);
    }
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const int signal : {SIGPIPE, SIGXFSZ}) ::sigaction(signal, &ignore, nullptr);
  ::sigprocmask(SIG_SETMASK, &previous, nullptr);
}

Kernel& realKernel() {
  static RealKernel<false> kernel;
  return kernel;
}

Kernel& realKernelQuotingPaths() {
  static RealKernel<true> kernel;
  return kernel;
}

}  // namespace tdx
