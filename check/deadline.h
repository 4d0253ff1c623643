// The one facility the companion needs beyond the kernel seam: a time limit
// on the calls that wait for the host, and a clock to time them.
#ifndef TDX_EVIDENCE_CHECK_DEADLINE_H_
#define TDX_EVIDENCE_CHECK_DEADLINE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "support/kernel.h"

namespace tdx::check {

class Deadline {
 public:
  virtual ~Deadline() = default;
  // Starts the clock. Once `limit` has passed, expired() is true and a call
  // that blocks in the kernel then, or later until disarm(), is
  // interrupted (it fails with EINTR).
  virtual void arm(std::chrono::milliseconds limit) = 0;
  // Stops interrupting calls; expired() keeps its value until the next arm().
  virtual void disarm() = 0;
  [[nodiscard]] virtual bool expired() const = 0;
  // The time since arm().
  [[nodiscard]] virtual std::chrono::milliseconds elapsed() const = 0;
};

// The deadline of the running process: SIGALRM from an interval timer, its
// handler installed without SA_RESTART.
Deadline& realDeadline();

// A kernel that forwards every call to `inner` and reports the deadline's
// expiry as an interrupt (SIGALRM), so that the steps of a quote stop at
// the next check and clean up as they do for a signal. The deadline is
// disarmed before a report entry is removed or a device closed: the
// clean-up must not be interrupted.
class DeadlineKernel final : public Kernel {
 public:
  DeadlineKernel(Kernel& inner, Deadline& deadline) : inner_(inner), deadline_(deadline) {}

  Result<bool> isDirectory(const std::string& path) override { return inner_.isDirectory(path); }
  Status makeDirectory(const std::string& path, mode_t mode) override { return inner_.makeDirectory(path, mode); }
  Status removeDirectory(const std::string& path) override {
    deadline_.disarm();
    return inner_.removeDirectory(path);
  }
  Result<std::vector<std::uint8_t>> readFile(const std::string& path, std::uint64_t limit) override {
    return inner_.readFile(path, limit);
  }
  Status writeFile(const std::string& path, Bytes data, mode_t mode) override {
    return inner_.writeFile(path, data, mode);
  }
  Result<int> openDevice(const std::string& path, int flags) override { return inner_.openDevice(path, flags); }
  Result<int> ioctl(int fd, unsigned long request, void* arg) override { return inner_.ioctl(fd, request, arg); }
  void closeDevice(int fd) override {
    deadline_.disarm();
    inner_.closeDevice(fd);
  }
  Result<int> openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) override {
    return inner_.openAt(dirFd, name, flags, mode, resolve);
  }
  Result<int> reopen(int fd, int flags) override { return inner_.reopen(fd, flags); }
  Result<int> createUnnamed(int dirFd, mode_t mode) override { return inner_.createUnnamed(dirFd, mode); }
  Result<FileStatus> statusOf(int fd) override { return inner_.statusOf(fd); }
  Result<FileStatus> statusAt(int dirFd, const std::string& name) override { return inner_.statusAt(dirFd, name); }
  Result<std::string> descriptorPath(int fd) override { return inner_.descriptorPath(fd); }
  Status changeOwner(int fd, uid_t owner, gid_t group) override { return inner_.changeOwner(fd, owner, group); }
  Status changeMode(int fd, mode_t mode) override { return inner_.changeMode(fd, mode); }
  Status truncate(int fd) override { return inner_.truncate(fd); }
  Status writeAll(int fd, Bytes data) override { return inner_.writeAll(fd, data); }
  Status closeFile(int fd) override { return inner_.closeFile(fd); }
  void release(int fd) override { inner_.release(fd); }
  Status linkAt(int fd, int dirFd, const std::string& name) override { return inner_.linkAt(fd, dirFd, name); }
  Status renameAt(int dirFd, const std::string& from, const std::string& to) override {
    return inner_.renameAt(dirFd, from, to);
  }
  Status removeAt(int dirFd, const std::string& name) override { return inner_.removeAt(dirFd, name); }
  Result<std::uint32_t> randomU32() override { return inner_.randomU32(); }
  int interruptSignal() override;

 private:
  Kernel& inner_;
  Deadline& deadline_;
};

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_DEADLINE_H_
