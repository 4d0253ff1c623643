// The code of the tool that calls the operating system: all of it but the
// huge-page advice of large blocks (support/large_block.cpp).
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "support/kernel.h"
#include "support/large_block.h"

namespace tdx {
namespace {

// The signal that asked the run to stop; written only by the handler.
volatile std::sig_atomic_t gInterruptSignal = 0;

extern "C" void noteInterrupt(int signal) {
  if (gInterruptSignal == 0) gInterruptSignal = signal;
}

// Symbolic links followed before a path counts as a loop, as Linux counts
// them (MAXSYMLINKS).
constexpr int kMaxLinkHops = 40;
// Names tried for a new file beside the output before giving up on it.
constexpr int kSiblingAttempts = 100;

bool isFullOrFailing(int errnum) { return errnum == ENOSPC || errnum == EDQUOT || errnum == EIO; }

// The directory part of `path` with its final "/", or "" for a bare name.
std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

// Where a path leads once its symbolic links are followed.
struct LinkTarget {
  // cppcheck-suppress unusedStructMember ; read through std::optional
  std::string path;
  bool exists = false;
  struct stat status {};  // when it exists
};

// The name that `path` leads to once its symbolic links are followed,
// which may not exist yet; nothing when the links cannot be followed (a
// loop, an unreadable link or directory).
std::optional<LinkTarget> finalTarget(std::string path) {
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT) return std::nullopt;
      return LinkTarget{std::move(path), false, {}};
    }
    if (!S_ISLNK(st.st_mode)) return LinkTarget{std::move(path), true, st};
    std::string link(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), link.data(), link.size());
    if (n <= 0 || static_cast<std::size_t>(n) == link.size()) return std::nullopt;
    link.resize(static_cast<std::size_t>(n));
    if (link.front() != '/') link.insert(0, directoryOf(path));
    path = std::move(link);
  }
  return std::nullopt;
}

// Writes all of `data` to `fd`. A write that returns 0 makes no progress
// and would be repeated forever, so it fails.
Status writeAll(int fd, const std::string& path, Bytes data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) return fileError("write", path, errno);
    if (n == 0) return Error("write " + path + ": no bytes written");
    done += static_cast<std::size_t>(n);
  }
  return okStatus();
}

// The permission bits that a file created with `mode` gets.
mode_t underUmask(mode_t mode) {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mode & ~mask & 07777;
}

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

  Result<std::vector<std::uint8_t>> readFile(const std::string& path) override {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fileError("open", path, errno);
    Result<std::vector<std::uint8_t>> data = readAll(fd, path);
    ::close(fd);
    return data;
  }

  Status writeFile(const std::string& path, Bytes data, mode_t mode) override {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return fileError("open", path, errno);
    Status written = writeAll(fd, path, data);
    // A descriptor is released even when close reports an error; retrying
    // it could close a descriptor reused meanwhile.
    const int closed = ::close(fd);
    const int closeErrno = errno;
    if (!written.ok()) return written;
    if (closed != 0) return fileError("close", path, closeErrno);
    return okStatus();
  }

  Status replaceFile(const std::string& path, Bytes data, mode_t mode) override {
    const auto inPlace = [&] {
      if (Status s = checkInterrupted(); !s.ok()) return s;
      return writeFile(path, data, mode);
    };
    if (Status s = checkInterrupted(); !s.ok()) return s;
    const std::optional<LinkTarget> target = finalTarget(path);
    if (!target) return inPlace();
    const bool exists = target->exists;
    const struct stat& old = target->status;
    // Only a regular file is replaced, and only one we may write: a rename
    // must not get past a file's own permission bits.
    if (exists && (!S_ISREG(old.st_mode) || ::faccessat(AT_FDCWD, target->path.c_str(), W_OK, AT_EACCESS) != 0)) {
      return inPlace();
    }

    std::string sibling;
    const int fd = createSibling(directoryOf(target->path), sibling);
    if (fd < 0) {
      const int err = -fd;
      if (isFullOrFailing(err)) return fileError("create", path, err);
      return inPlace();
    }
    Status s = writeAll(fd, path, data);
    if (s.ok() && exists && ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) {
      s = fileError("chown", path, errno);
    }
    // After the owner: a change of owner clears the set-user-ID bits.
    const mode_t bits = exists ? (old.st_mode & 07777) : underUmask(mode);
    if (s.ok() && ::fchmod(fd, bits) != 0) s = fileError("chmod", path, errno);
    const int closed = ::close(fd);
    const int closeErrno = errno;
    if (s.ok() && closed != 0) s = fileError("close", path, closeErrno);
    if (s.ok()) s = checkInterrupted();
    if (!s.ok()) {
      ::unlink(sibling.c_str());
      return s;
    }
    if (::rename(sibling.c_str(), target->path.c_str()) == 0) return okStatus();
    // A target that a rename cannot replace (a file mounted over the output
    // path, a sticky directory and another user's file we may write) is
    // written in place, as where no new file can be made.
    const int err = errno;
    ::unlink(sibling.c_str());
    if (isFullOrFailing(err)) return fileError("rename", path, err);
    return inPlace();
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

 private:
  // Reads `fd` to its end. The reported size is only a hint: files under
  // /proc and /sys, and pipes, report 0 or a page. Memory running out is
  // an ordinary read failure (ENOMEM), whatever the file's size.
  static Result<std::vector<std::uint8_t>> readAll(int fd, const std::string& path) {
    try {
      std::vector<std::uint8_t> data;
      struct stat st {};
      std::size_t capacity = 4096;
      if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
        capacity = static_cast<std::size_t>(st.st_size) + 1;
      }
      data.reserve(capacity);
      adviseHugePages(data.data(), capacity);
      data.resize(capacity);
      std::size_t used = 0;
      for (;;) {
        if (used == data.size()) data.resize(data.size() * 2);
        const ssize_t n = ::read(fd, data.data() + used, data.size() - used);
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

  // Creates a new file, readable and writable by its owner only, in
  // `directory` ("" or a path ending in "/"), and sets `name` to its path.
  // Returns the descriptor, or the negated error number.
  int createSibling(const std::string& directory, std::string& name) {
    for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
      Result<std::uint32_t> number = randomU32();
      if (!number.ok()) return number.error().sysErrno() != 0 ? -number.error().sysErrno() : -EAGAIN;
      name = directory + ".tdx-evidence-" + std::to_string(*number) + ".tmp";
      const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd >= 0) return fd;
      if (errno != EEXIST) return -errno;
    }
    return -EEXIST;
  }
};

}  // namespace

void installSignalHandlers() {
  struct sigaction action {};
  action.sa_handler = noteInterrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);
}

Kernel& realKernel() {
  static RealKernel kernel;
  return kernel;
}

}  // namespace tdx
