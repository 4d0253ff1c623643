// A Kernel that hands every call to another, the base of decorators.
//
// Apart from kernel.h so that the tool's own code, which has no decorator,
// does not see its inline calls (which a compiler may then emit as guesses
// for every virtual call).
#ifndef TDX_EVIDENCE_TOOL_SUPPORT_FORWARDING_KERNEL_H_
#define TDX_EVIDENCE_TOOL_SUPPORT_FORWARDING_KERNEL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include <tdx-evidence/error.h>
#include "tool_support/kernel.h"

namespace tdx {

// A Kernel that hands every call to another: a decorator derives from it
// and overrides only the calls it changes.
class ForwardingKernel : public Kernel {
 public:
  // The target is held by reference and not owned: it must outlive this kernel.
  explicit ForwardingKernel(Kernel& target) : target_(target) {}

  // Each call passes its arguments unchanged and returns the target's result, its errors included,
  // so a decorator alters only what it overrides.
  Result<bool> isDirectory(const std::string& path) override { return target_.isDirectory(path); }
  Status makeDirectory(const std::string& path, mode_t mode) override { return target_.makeDirectory(path, mode); }
  Status removeDirectory(const std::string& path) override { return target_.removeDirectory(path); }
  // The limit reaches the target as given, so the target refuses an input that is too large.
  Result<std::vector<std::uint8_t>> readFile(const std::string& path, std::uint64_t limit) override {
    return target_.readFile(path, limit);
  }
  Status writeFile(const std::string& path, Bytes data, mode_t mode) override {
    return target_.writeFile(path, data, mode);
  }
  Result<int> openDevice(const std::string& path, int flags) override { return target_.openDevice(path, flags); }
  Result<int> ioctl(int fd, unsigned long request, void* arg) override { return target_.ioctl(fd, request, arg); }
  void closeDevice(int fd) override { target_.closeDevice(fd); }
  Result<int> openAt(int dirFd, const std::string& name, int flags, mode_t mode, std::uint64_t resolve) override {
    return target_.openAt(dirFd, name, flags, mode, resolve);
  }
  Result<int> createUnnamed(int dirFd, mode_t mode) override { return target_.createUnnamed(dirFd, mode); }
  Result<int> descriptorFlags(int fd) override { return target_.descriptorFlags(fd); }
  Result<FileStatus> statusOf(int fd) override { return target_.statusOf(fd); }
  Result<FileStatus> statusAt(int dirFd, const std::string& name) override { return target_.statusAt(dirFd, name); }
  Result<std::string> descriptorPath(int fd) override { return target_.descriptorPath(fd); }
  Status changeOwner(int fd, uid_t owner, gid_t group) override { return target_.changeOwner(fd, owner, group); }
  Status changeMode(int fd, mode_t mode) override { return target_.changeMode(fd, mode); }
  Status truncate(int fd) override { return target_.truncate(fd); }
  Result<std::vector<std::uint8_t>> attribute(int fd, const std::string& name) override {
    return target_.attribute(fd, name);
  }
  Status setAttribute(int fd, const std::string& name, Bytes value) override {
    return target_.setAttribute(fd, name, value);
  }
  Status removeAttribute(int fd, const std::string& name) override { return target_.removeAttribute(fd, name); }
  Status writeAll(int fd, Bytes data) override { return target_.writeAll(fd, data); }
  Status closeFile(int fd) override { return target_.closeFile(fd); }
  // Descriptor::reset calls release on the kernel that own() bound it to. A Descriptor owned
  // through a decorator therefore comes back here, and then goes on to the target.
  void release(int fd) override { target_.release(fd); }
  Status linkAt(int fd, int dirFd, const std::string& name) override { return target_.linkAt(fd, dirFd, name); }
  Status renameAt(int dirFd, const std::string& from, const std::string& to) override {
    return target_.renameAt(dirFd, from, to);
  }
  Status removeAt(int dirFd, const std::string& name) override { return target_.removeAt(dirFd, name); }
  Result<std::vector<std::uint8_t>> readAll(int fd, const std::string& path, std::uint64_t limit) override {
    return target_.readAll(fd, path, limit);
  }
  Status lock(int fd, bool exclusive) override { return target_.lock(fd, exclusive); }
  Status sync(int fd) override { return target_.sync(fd); }
  uid_t effectiveUser() override { return target_.effectiveUser(); }
  Result<std::uint32_t> randomU32() override { return target_.randomU32(); }
  // Kernel::checkInterrupted is not virtual and calls interruptSignal(), so a decorator that
  // overrides this call changes what checkInterrupted reports too.
  int interruptSignal() override { return target_.interruptSignal(); }
  // This overrides Kernel's default, which returns the path as given, so a target that quotes
  // paths keeps its form through the decorator.
  std::string shownPath(const std::string& path) override { return target_.shownPath(path); }

 protected:
  // Lets a decorator reach the wrapped kernel directly, past its own overrides, for example to do
  // the real call after changing its arguments.
  Kernel& target() { return target_; }

 private:
  // Being a reference, it is bound once in the constructor and cannot be re-seated, so a
  // ForwardingKernel cannot be assigned.
  Kernel& target_;
};

}  // namespace tdx

#endif  // TDX_EVIDENCE_TOOL_SUPPORT_FORWARDING_KERNEL_H_
