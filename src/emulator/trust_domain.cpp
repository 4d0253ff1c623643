/*
 * Builds the private view of the file system in which the command runs. It enters a mount
 * namespace (and, without root, a user namespace that maps the user to 0) and makes / private. It
 * then lays tmpfs over /dev, /sys/kernel and parts of /sys/firmware, /sys/devices and /sys/class,
 * with empty files and directories at the guest device, configfs and ACPI table paths. Host
 * entries that a tmpfs would hide are held by O_PATH descriptors before the mount and bound back
 * through /proc/self/fd afterwards. Each step returns a Status that names the failing call and
 * path.
 */
#include "emulator/trust_domain.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <tdx-evidence/text.h>

namespace tdx::emulator {
namespace {

Status mountTmpfs(const std::string& path, unsigned long flags) {
  if (::mount("tmpfs", path.c_str(), "tmpfs", flags, "mode=0755") != 0) return fileError("mount", quote(path), errno);
  return okStatus();
}

Status makeDirectory(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0) return fileError("mkdir", quote(path), errno);
  return okStatus();
}

Status makeFile(const std::string& path, mode_t mode) {
  // O_EXCL fails with EEXIST when the path exists, so nothing already there is overwritten.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return fileError("open", quote(path), errno);
  ::close(fd);
  return okStatus();
}

Status makeLink(const std::string& target, const std::string& path) {
  if (::symlink(target.c_str(), path.c_str()) != 0) return fileError("symlink", quote(path), errno);
  return okStatus();
}

Status writeText(const std::string& path, std::string_view text, mode_t mode, int flags) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, mode);
  if (fd < 0) return fileError("open", quote(path), errno);
  std::size_t done = 0;
  // Loops over short writes and retries on EINTR. A write that returns 0 counts as EIO, so the
  // loop cannot spin forever.
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return fileError("write", quote(path), err);
    }
    done += static_cast<std::size_t>(n);
  }
  // The error of close is reported too, as some file systems report a failed write only there.
  if (::close(fd) != 0) return fileError("close", quote(path), errno);
  return okStatus();
}

// A user that is not root becomes root of a user namespace of its own:
// unprivileged, it may map its own user and group, and nothing else, to 0.
Status enterUserNamespace() {
  // The ids are read before unshare, because until the maps are written the new namespace shows
  // them as the overflow id.
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  // FUSE in a user namespace opens the host's /dev/fuse with the user's
  // own rights, which the node's owner (root, not mapped) does not lend.
  if (::access("/dev/fuse", R_OK | W_OK) != 0) {
    return Error("not root, and /dev/fuse is not readable and writable by uid " + std::to_string(uid) + " (" +
                 errnoText(errno) +
                 "): FUSE without root needs it mode 0666, as Debian's udev rules make it; or run as root");
  }
  // Unsharing both together makes the new mount namespace belong to the new user namespace, which
  // gives the mapped root the right to mount.
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
    return Error("not root, and this kernel lets no user namespace be made (unshare: " + errnoText(errno) +
                 "; see the sysctls user.max_user_namespaces and kernel.unprivileged_userns_clone); run as root");
  }
  // The group map needs setgroups(2) denied first (user_namespaces(7)).
  if (Status s = writeText("/proc/self/setgroups", "deny", 0, 0); !s.ok()) return s;
  // Maps the user alone to 0; for uid 1000 the line is "0 1000 1".
  if (Status s = writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1", 0, 0); !s.ok()) return s;
  return writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1", 0, 0);
}

// An entry of a host directory that the tmpfs covering it shows again.
struct HeldEntry {
  // kBound entries are bound back from the host, kLink entries are made again as symlinks, and
  // kDirectory entries lie on the way and are made afresh with their own contents held in turn.
  enum class Kind { kBound, kLink, kDirectory };
  std::string path;
  Kind kind = Kind::kBound;
  bool directory = false;  // kBound: a directory, bound with what is mounted below it
  int fd = -1;             // kBound: the host's entry, opened O_PATH
  std::string target;      // kLink
  mode_t mode = 0755;      // kDirectory
};

void closeHeld(const std::vector<HeldEntry>& held) {
  for (const HeldEntry& e : held) {
    if (e.fd >= 0) ::close(e.fd);
  }
}

bool contains(const std::vector<std::string>& paths, const std::string& path) {
  return std::find(paths.begin(), paths.end(), path) != paths.end();
}

// Holds the entries of the host directory `dir`, open as `dirFd`, but
// those in `replaced`; the directories in `way` become directories of the
// tmpfs, whose entries are held in turn.
Status holdEntries(int dirFd, const std::string& dir, const std::vector<std::string>& way,
                   const std::vector<std::string>& replaced, std::vector<HeldEntry>& held) {
  // A duplicate, because closedir closes the descriptor fdopendir took, while dirFd must stay open
  // for fstatat and openat.
  const int listFd = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  DIR* list = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (list == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return fileError("open", quote(dir), errno);
  }
  Status status = okStatus();
  while (const dirent* d = ::readdir(list)) {
    const std::string name = d->d_name;
    std::string path = dir;
    path.append("/").append(name);
    // Replaced entries are matched on their full path, dir + "/" + name.
    if (name == "." || name == ".." || contains(replaced, path)) continue;
    struct stat st {};
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      status = fileError("stat", quote(path), errno);
      break;
    }
    HeldEntry e;
    e.path = path;
    if (S_ISLNK(st.st_mode)) {
      // readlinkat does not terminate the text, so the PATH_MAX buffer is cut to the n bytes
      // returned.
      std::string target(PATH_MAX, '\0');
      const ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
      if (n < 0) {
        status = fileError("readlink", quote(path), errno);
        break;
      }
      target.resize(static_cast<std::size_t>(n));
      e.kind = HeldEntry::Kind::kLink;
      e.target = std::move(target);
      held.push_back(std::move(e));
      continue;
    }
    // O_PATH with O_NOFOLLOW holds the entry itself, without read rights, and keeps it reachable
    // after the tmpfs covers its path.
    e.fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (e.fd < 0) {
      status = fileError("open", quote(path), errno);
      break;
    }
    e.directory = S_ISDIR(st.st_mode);
    // Non-directories, and directories off the way, are bound back whole.
    if (!e.directory || !contains(way, path)) {
      held.push_back(std::move(e));
      continue;
    }
    // A directory on the way: its entries are shown one by one.
    const int subFd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(e.fd);
    if (subFd < 0) {
      status = fileError("open", quote(path), errno);
      break;
    }
    e.fd = -1;
    e.kind = HeldEntry::Kind::kDirectory;
    e.mode = st.st_mode & 07777;
    held.push_back(std::move(e));
    // The directory's own entry is pushed before its children, so showAgain makes it before
    // anything inside it.
    status = holdEntries(subFd, path, way, replaced, held);
    ::close(subFd);
    if (!status.ok()) break;
  }
  ::closedir(list);
  return status;
}

Status showAgain(const HeldEntry& e) {
  switch (e.kind) {
    case HeldEntry::Kind::kLink: return makeLink(e.target, e.path);
    case HeldEntry::Kind::kDirectory:
      if (::mkdir(e.path.c_str(), e.mode) != 0) return fileError("mkdir", quote(e.path), errno);
      return okStatus();
    case HeldEntry::Kind::kBound: break;
  }
  // A bind needs a mount point of the same type, either an empty directory or an empty 0444 file.
  // MS_REC brings along what is mounted below a directory.
  Status made = e.directory ? makeDirectory(e.path) : makeFile(e.path, 0444);
  if (!made.ok()) return made;
  // /proc/self/fd/N still reaches the held entry after the tmpfs covers its path.
  const std::string source = "/proc/self/fd/" + std::to_string(e.fd);
  if (::mount(source.c_str(), e.path.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
    return fileError("mount", quote(e.path), errno);
  }
  return okStatus();
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Covers the deepest directory of `way` but its last that exists (/sys
// itself when none does) with a tmpfs that shows what it held again but the
// entries `replaced`, the host's entries bound from the host; makes the
// directories of `way` that are missing (but those replaced), then what
// `fill` makes, and leaves
// the tmpfs read-only.
Status coverWithTmpfs(const std::vector<std::string>& way, const std::vector<std::string>& replaced,
                      const std::function<Status()>& fill) {
  std::string top = "/sys";
  // Stops at the first missing directory and never takes the last one of the way. For
  // {/sys/firmware, /sys/firmware/acpi, T, T/data}, where only the first two exist, top is
  // /sys/firmware/acpi.
  for (std::size_t i = 0; i + 1 < way.size() && isDirectory(way[i]); ++i) top = way[i];

  const int topFd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (topFd < 0) return fileError("open", quote(top), errno);
  std::vector<HeldEntry> held;
  Status s = holdEntries(topFd, top, way, replaced, held);
  ::close(topFd);
  // The tmpfs is mounted only once everything is held, so a failure to hold leaves the host
  // directory uncovered. The descriptors are closed in every case, and the binds stay.
  if (s.ok()) s = mountTmpfs(top, MS_NOSUID | MS_NODEV | MS_NOEXEC);
  for (const HeldEntry& e : held) {
    if (s.ok()) s = showAgain(e);
  }
  closeHeld(held);
  if (!s.ok()) return s;

  for (const std::string& dir : way) {
    // Skips directories at or above top, those already shown again, and replaced ones, which fill
    // makes.
    if (dir.size() <= top.size() || isDirectory(dir) || contains(replaced, dir)) continue;
    if (s = makeDirectory(dir); !s.ok()) return s;
  }
  if (s = fill(); !s.ok()) return s;
  // After fill, the bind remount makes the tmpfs read-only, so the command cannot change it;
  // MS_BIND limits the remount to per-mount flags.
  if (::mount(nullptr, top.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC,
              nullptr) != 0) {
    return fileError("mount", quote(top), errno);
  }
  return okStatus();
}

}  // namespace

Status enterPrivateNamespaces() {
  if (::geteuid() != 0) {
    if (Status s = enterUserNamespace(); !s.ok()) return s;
  } else if (::unshare(CLONE_NEWNS) != 0) {
    return Error("unshare(CLONE_NEWNS): " + errnoText(errno));
  }
  // Recursive MS_PRIVATE stops later mounts from propagating between this namespace and the
  // host's.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return Error("make / private: " + errnoText(errno));
  }
  return okStatus();
}

Status layOutSysKernel(RootKind root) {
  if (Status s = mountTmpfs("/sys/kernel", MS_NOSUID | MS_NODEV | MS_NOEXEC); !s.ok()) return s;
  // /sys/kernel/config is always made; with kNoTsm, or on an error, the function stops there.
  if (Status s = makeDirectory(std::string(kConfigfsRoot)); !s.ok() || root == RootKind::kNoTsm) return s;
  if (Status s = makeDirectory("/sys/kernel/config/tsm"); !s.ok()) return s;
  const std::string report(kReportRoot);
  // The report root becomes a directory, a regular file, or nothing at all (kAbsent), below a tsm
  // directory that always exists.
  switch (root) {
    case RootKind::kDirectory: return makeDirectory(report);
    case RootKind::kRegularFile: return makeFile(report, 0644);
    case RootKind::kAbsent:
    case RootKind::kNoTsm: return okStatus();
  }
  return okStatus();
}

Status layOutDev(bool device) {
  // The host's nodes are held by descriptors while the tmpfs covers them,
  // then bound back through /proc/self/fd.
  std::vector<std::pair<std::string, int>> nodes;
  // Only /dev/null and /dev/fuse are required; other nodes missing on the host are left out.
  for (const char* name : {"null", "zero", "full", "random", "urandom", "tty", "fuse"}) {
    const std::string path = std::string("/dev/") + name;
    const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
    if (fd >= 0) {
      nodes.emplace_back(path, fd);
    } else if (path == "/dev/null" || path == "/dev/fuse") {
      return fileError("open", quote(path), errno);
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
    // An empty 0666 file serves as the mount point that the host node is bound onto.
    Status s = makeFile(path, 0666);
    if (s.ok() && ::mount(source.c_str(), path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      s = fileError("mount", quote(path), errno);
    }
    if (!s.ok()) {
      closeAll();
      return s;
    }
  }
  // Closing the descriptors leaves the bind mounts in place.
  closeAll();
  const std::pair<const char*, const char*> links[] = {{"/proc/self/fd", "/dev/fd"},
                                                       {"/proc/self/fd/0", "/dev/stdin"},
                                                       {"/proc/self/fd/1", "/dev/stdout"},
                                                       {"/proc/self/fd/2", "/dev/stderr"}};
  for (const auto& [target, path] : links) {
    if (Status s = makeLink(target, path); !s.ok()) return s;
  }
  // The guest device path gets an empty 0600 file only when asked for.
  if (device) return makeFile(std::string(kGuestDevice), 0600);
  return okStatus();
}

Status layOutFirmware() {
  const std::string tables(kAcpiTables);
  // Covers the ACPI tables, hiding the host's CCEL table and data entries and putting empty 0400
  // files in their place; the data subdirectory is on the way, so its other entries stay visible.
  return coverWithTmpfs({"/sys/firmware", "/sys/firmware/acpi", tables, tables + "/data"},
                        {std::string(kCcelTable), std::string(kCcelData)}, [] {
                          if (Status s = makeFile(std::string(kCcelTable), 0400); !s.ok()) return s;
                          return makeFile(std::string(kCcelData), 0400);
                        });
}

Status layOutMiscDevice(bool measurements) {
  const std::string device(kGuestDeviceDirectory);
  // The misc device directory is replaced as a whole, with the measurements directory inside it
  // only when asked for.
  Status s =
      coverWithTmpfs({"/sys/devices", "/sys/devices/virtual", "/sys/devices/virtual/misc", device}, {device}, [&] {
        Status made = makeDirectory(device);
        if (made.ok() && measurements) made = makeDirectory(std::string(kMeasurements));
        return made;
      });
  if (!s.ok()) return s;
  const std::string link(kGuestDeviceClassLink);
  // The relative target, read from /sys/class/misc, resolves to
  // /sys/devices/virtual/misc/tdx_guest.
  return coverWithTmpfs({"/sys/class", "/sys/class/misc", link}, {link},
                        [&] { return makeLink("../../devices/virtual/misc/tdx_guest", link); });
}

Status showCpuinfo(std::string_view text) {
  // The file is made on a tmpfs of its own, mounted for the while on
  // /sys/kernel (which layOutSysKernel covers afterwards), bound to
  // /proc/cpuinfo and left there when the tmpfs is detached.
  const std::string stage = "/sys/kernel";
  const std::string file = stage + "/cpuinfo";
  constexpr std::string_view kCpuinfo = "/proc/cpuinfo";
  if (Status s = mountTmpfs(stage, MS_NOSUID | MS_NODEV | MS_NOEXEC); !s.ok()) return s;
  // O_EXCL makes a fresh file on the fresh tmpfs, readable only (0444).
  Status s = writeText(file, text, 0444, O_CREAT | O_EXCL);
  if (s.ok() && ::mount(file.c_str(), kCpuinfo.data(), nullptr, MS_BIND, nullptr) != 0) {
    s = fileError("mount", quote(kCpuinfo), errno);
  }
  // A read-only bind remount, so the command cannot write /proc/cpuinfo.
  if (s.ok() && ::mount(nullptr, kCpuinfo.data(), nullptr,
                        MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
    s = fileError("mount", quote(kCpuinfo), errno);
  }
  // The stage is detached even after a failure, so /sys/kernel is free for layOutSysKernel. An
  // unmount error is reported only when nothing failed before it.
  if (::umount2(stage.c_str(), MNT_DETACH) != 0 && s.ok()) s = fileError("umount", quote(stage), errno);
  return s;
}

Status dropFuseNode() {
  // A lazy unmount of the bound node, then the removal of its mount point, takes /dev/fuse out of
  // the view.
  if (::umount2("/dev/fuse", MNT_DETACH) != 0) return fileError("umount", quote("/dev/fuse"), errno);
  if (::unlink("/dev/fuse") != 0) return fileError("remove", quote("/dev/fuse"), errno);
  return okStatus();
}

}  // namespace tdx::emulator
