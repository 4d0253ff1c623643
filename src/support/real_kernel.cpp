// The only code of the tool that calls the operating system.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "support/kernel.h"
#include "support/large_block.h"

namespace tdx {

void adviseHugePages(void* data, std::size_t size) {
  if (size < 2 * kHugePageSize) return;
  const auto start = reinterpret_cast<std::uintptr_t>(data);
  const std::uintptr_t begin = (start + kHugePageSize - 1) & ~(kHugePageSize - 1);
  const std::uintptr_t end = (start + size) & ~(kHugePageSize - 1);
  if (end > begin)
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);  // NOLINT(performance-no-int-to-ptr)
}

namespace {

// Retries a call that a signal interrupted.
template <typename F>
auto retryOnEintr(F call) {
  for (;;) {
    auto r = call();
    if (r != -1 || errno != EINTR) return r;
  }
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
    const int fd = retryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
    if (fd < 0) return fileError("open", path, errno);
    std::vector<std::uint8_t> data;
    // The reported size is only a hint: files under /proc and /sys, and
    // pipes, report 0 or a page, so the loop reads until end of file.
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
      const ssize_t n = retryOnEintr([&] { return ::read(fd, data.data() + used, data.size() - used); });
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return fileError("read", path, err);
      }
      if (n == 0) break;
      used += static_cast<std::size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return data;
  }

  Status writeFile(const std::string& path, Bytes data, mode_t mode) override {
    const int fd = retryOnEintr([&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode); });
    if (fd < 0) return fileError("open", path, errno);
    std::size_t done = 0;
    while (done < data.size()) {
      const ssize_t n = retryOnEintr([&] { return ::write(fd, data.data() + done, data.size() - done); });
      if (n < 0) {
        const int err = errno;
        ::close(fd);
        return fileError("write", path, err);
      }
      done += static_cast<std::size_t>(n);
    }
    // A descriptor is released even when close reports an error; retrying
    // it could close a descriptor reused meanwhile.
    if (::close(fd) != 0) return fileError("close", path, errno);
    return okStatus();
  }

  Result<int> openDevice(const std::string& path, int flags) override {
    const int fd = retryOnEintr([&] { return ::open(path.c_str(), flags | O_CLOEXEC); });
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
    const ssize_t n = retryOnEintr([&] { return ::getrandom(&value, sizeof value, 0); });
    if (n < 0) return Error(std::string("getrandom: ") + errnoText(errno)).withErrno(errno);
    if (static_cast<std::size_t>(n) != sizeof value) return Error("getrandom: short read");
    return value;
  }
};

}  // namespace

Kernel& realKernel() {
  static RealKernel kernel;
  return kernel;
}

}  // namespace tdx
