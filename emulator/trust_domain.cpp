/*
 * Builds the emulated trust domain's file tree. enterPrivateMountNamespace must run first, so that
 * the tmpfs mounts made by layOutSysKernel and layOutDev stay out of the host's view. layOutDev
 * holds the host's device nodes open before covering /dev, then binds them back. dropFuseNode
 * removes /dev/fuse afterwards. Every failure comes back as a Status naming the call and path.
 */
#include "emulator/trust_domain.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace tdx::emulator {
namespace {

Status mountTmpfs(const std::string& path, unsigned long flags) {
  if (::mount("tmpfs", path.c_str(), "tmpfs", flags, "mode=0755") != 0) return fileError("mount", path, errno);
  return okStatus();
}

Status makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return fileError("mkdir", path, errno);
  return okStatus();
}

Status makeFile(const std::string& path, mode_t mode) {
  // O_EXCL makes an existing path fail with EEXIST rather than be reused; the empty file serves as
  // a mount point.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fileError("open", path, errno);
  ::close(fd);
  return okStatus();
}

Status makeLink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return fileError("symlink", path, errno);
  return okStatus();
}

}  // namespace

Status enterPrivateMountNamespace() {
  if (::unshare(CLONE_NEWNS) != 0) return Error("unshare(CLONE_NEWNS): " + errnoText(errno));
  // Making every mount under / private (MS_REC) keeps mounts from propagating back to the host
  // through shared peers, which unshare alone would allow.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Error("make / private: " + errnoText(errno));
  }
  return okStatus();
}

Status layOutSysKernel(RootKind root) {
  if (Status s = mountTmpfs("/sys/kernel", MS_NOSUID | MS_NODEV | MS_NOEXEC); !s.ok()) return s;
  for (const char* dir : {"/sys/kernel/config", "/sys/kernel/config/tsm"}) {
    if (Status s = makeDirectory(dir); !s.ok()) return s;
  }
  // Created only after config/tsm exists, since mkdir does not make parents.
  const std::string report(kReportRoot);
  switch (root) {
    case RootKind::kDirectory: return makeDirectory(report);
    case RootKind::kRegularFile: return makeFile(report, 0644);
    case RootKind::kAbsent: return okStatus();
  }
  return okStatus();
}

Status layOutDev(bool device) {
  // The host's nodes are held by descriptors while the tmpfs covers them,
  // then bound back through /proc/self/fd.
  std::vector<std::pair<std::string, int>> nodes;
  // Only null and fuse are required; any other name the host lacks is skipped.
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty", "fuse"}) {
    const std::string path = std::string("/dev/") + name;
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      nodes.emplace_back(path, fd);
    } else if (path == "/dev/null" || path == "/dev/fuse") {
      return fileError("open", path, errno);
    }
  }
  auto closeAll = [&] {
    for (const auto& node : nodes) ::close(node.second);
  };
  if (Status s = mountTmpfs("/dev", MS_NOSUID | MS_NOEXEC); !s.ok()) {
    closeAll();
    return s;
  }
  for (const auto& [path, fd] : nodes) {
    const std::string source = "/proc/self/fd/" + std::to_string(fd);
    Status s = makeFile(path, 0666);
    // Binding /proc/self/fd/N reaches the host node the descriptor holds, even though the new
    // tmpfs now hides it.
    if (s.ok() && ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      s = fileError("mount", path, errno);
    }
    if (!s.ok()) {
      closeAll();
      return s;
    }
  }
  // The binds keep the nodes reachable, so the descriptors are no longer needed.
  closeAll();
  const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                       {"/proc/self/fd/0", "/dev/stdin"},
                                                       {"/proc/self/fd/1", "/dev/stdout"},
                                                       {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& [target, path] : links) {
    if (Status s = makeLink(target, path); !s.ok()) return s;
  }
  // An empty 0600 file, used as the mount point for the emulated device.
  if (device) return makeFile(std::string(kGuestDevice), 0600);
  return okStatus();
}

Status dropFuseNode() {
  // The bind mount must be detached first, because unlinking a path that is still a mount point
  // fails.
  if (::umount2("/dev/fuse", MNT_DETACH) != 0) return fileError("umount", "/dev/fuse", errno);
  if (::unlink("/dev/fuse") != 0) return fileError("remove", "/dev/fuse", errno);
  return okStatus();
}

}  // namespace tdx::emulator
