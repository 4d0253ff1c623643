// How the output file is written.
//
// The kernel resolves the path and decides every permission. The directory
// part is opened as a descriptor (O_PATH, its links followed as a plain open
// follows them, magic links such as /proc/self/cwd included), and
// everything after works relative to it. The final name is looked up there
// by the kernel with an O_PATH open, which creates nothing: first with
// RESOLVE_NO_MAGICLINKS, which tells a magic link (/dev/stdout,
// /proc/self/fd/N) from a file of a directory, then plainly where that
// fails with ELOOP or the kernel has no openat2. outputWayFor decides from
// what the look found. Every write goes through an open of the entry with
// O_CREAT: the checked entry of a regular file (O_NOFOLLOW, without O_TRUNC,
// so that the old document stays until the rename), or the path's entry in
// its directory for an in-place write, so that permission bits,
// protected_regular and protected_fifos, immutable and append-only files,
// read-only mounts and security modules refuse exactly what they refuse a
// plain open. The O_PATH descriptor is only looked at, never written
// through.
//
// The directory entry that is replaced is checked to be the very file that
// the look found (device and inode): where it is not (the path changed
// while it was looked at), the step looks again, a few times, and then does
// what the plain open would do, writing in place through the O_CREAT open of
// the path's entry. A missing target is made as a new file in the directory
// and linked there (never renamed over what came meanwhile: a name taken by
// then is looked at again), so that a failure leaves nothing.
//
// The new file is unnamed (O_TMPFILE) where the file system makes one, so
// that even SIGKILL leaves nothing but for the moment between its link
// under a fresh name and the rename; elsewhere it has an exclusive name from
// the start, removed on every failure. Its owner, group, access control
// list and mode are set before a byte is written (the ACL replacing what
// the directory's default ACL gave it), so that a file whose owner cannot be
// kept is written in place before anything was written anywhere.
#include "tool_support/output_file.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tdx {

std::string directoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string lastPartOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

OutputWay outputWayFor(OutputFinding finding) {
  switch (finding) {
    case OutputFinding::kNothing:
    case OutputFinding::kRegularFile: return OutputWay::kReplace;
    case OutputFinding::kOwnOutputDescriptor: return OutputWay::kAppend;
    case OutputFinding::kFifoOrDevice:
    case OutputFinding::kDanglingLink:
    case OutputFinding::kNoNewFilePossible:
    case OutputFinding::kOwnerNotKeepable:
    case OutputFinding::kMountedOver:
    case OutputFinding::kUnconfirmed: return OutputWay::kInPlace;
    case OutputFinding::kCreationFailed: return OutputWay::kRefuse;
  }
  return OutputWay::kRefuse;
}

namespace {

// Looks at the path before the in-place write of kUnconfirmed.
constexpr int kLooks = 8;

// Names tried for a new file beside the output before giving up on it.
constexpr int kSiblingAttempts = 100;

// The process's output descriptors.
constexpr int kStandardOutput = 1;
constexpr int kStandardError = 2;

// The access control list of a file, as its extended attribute.
const std::string kAccessAcl = "system.posix_acl_access";

// Where no new file can be made beside the target: no permission, an
// immutable directory, a read-only mount.
bool makesNoNewFile(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

// The file system makes no unnamed file (EISDIR: a kernel before O_TMPFILE).
bool makesNoUnnamedFile(int errnum) { return errnum == EOPNOTSUPP || errnum == EISDIR; }

// A file or file system without that attribute.
bool noAttribute(int errnum) { return errnum == ENODATA || errnum == EOPNOTSUPP; }

// A directory and a name in it; `owned` holds the directory's descriptor
// where it is not the path's.
struct Place {
  int dirFd = -1;
  std::string name;
  Descriptor owned;
};

// The new file: its descriptor and, for one made by name, that name.
struct NewFile {
  Descriptor fd;
  std::string name;  // empty for an unnamed file
};

// A look's end: the step's status, or nothing when the path changed while
// it was looked at and is to be looked at again.
using Outcome = std::optional<Status>;

class OutputWrite {
 public:
  using Maker = std::function<Status(const DocumentSink&)>;

  OutputWrite(Kernel& kernel, const std::string& path, const Maker& make, mode_t mode)
      : kernel_(kernel), path_(path), make_(make), mode_(mode) {}

  Status run() {
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return s;
    const std::string name = lastPartOf(path_);
    // A name that is no file's ("", ".", "..", a path ending in "/"): the
    // plain open says what it is.
    if (name.empty() || name == "." || name == "..") {
      // Whatever the open finds there, as no regular file.
      return *inPlace(kWorkingDirectory, path_, OutputFinding::kFifoOrDevice, nullptr, true);
    }
    Result<Descriptor> dir =
        kernel_.own(kernel_.openAt(kWorkingDirectory, directoryOf(path_), O_PATH | O_DIRECTORY, 0, 0));
    if (!dir.ok()) return step("open", dir.error());
    for (int look = 1;; ++look) {
      if (Outcome done = lookAt(dir->get(), name, look == kLooks)) return *done;
    }
  }

 private:
  // One look at `name` in the directory `dir`; the last one (`last`) ends
  // the step whatever it finds.
  Outcome lookAt(int dir, const std::string& name, bool last) {
    Result<Descriptor> probe = kernel_.own(kernel_.openAt(dir, name, O_PATH, 0, RESOLVE_NO_MAGICLINKS));
    const int refused = probe.ok() ? 0 : probe.error().sysErrno();
    // A magic link (or a loop of links, which the plain look reports too),
    // or a kernel without openat2 (ENOSYS; EPERM from a sandbox that
    // refuses the call, where a refusal of the file itself comes again).
    const bool magic = refused == ELOOP;
    const bool unresolved = refused == ENOSYS || refused == EPERM;
    if (magic || unresolved) probe = kernel_.own(kernel_.openAt(dir, name, O_PATH, 0, 0));
    if (!probe.ok()) {
      if (probe.error().sysErrno() == ENOENT) return absent(dir, name, last);
      return step("open", probe.error());
    }
    const Result<FileStatus> found = kernel_.statusOf(probe->get());
    if (!found.ok()) return step("stat", found.error());
    if (!found->isRegular()) return inPlace(dir, name, OutputFinding::kFifoOrDevice, &*found, last);
    const Result<FileStatus> entry = kernel_.statusAt(dir, name);
    const bool atEntry = entry.ok() && entry->sameFile(*found);
    if ((magic || (unresolved && !atEntry)) && isOwnOutput(*found)) {
      return inPlace(dir, name, OutputFinding::kOwnOutputDescriptor, &*found, last);
    }
    if (atEntry) return existing(Place{dir, name, {}}, *found, dir, name, last);
    // Behind a link: the directory and name by which the kernel knows the
    // file, checked to hold it.
    std::optional<Place> place = placeKnownFor(probe->get(), *found);
    if (!place) return lookAgain(dir, name, last);
    return existing(std::move(*place), *found, dir, name, last);
  }

  // Ends a look that found the path changing: nothing (look again), or on
  // the last look the plain open's file, written in place.
  Outcome lookAgain(int dir, const std::string& name, bool last) {
    if (!last) return std::nullopt;
    return inPlace(dir, name, OutputFinding::kUnconfirmed, nullptr, true);
  }

  // The file is the process's standard output or error, open to append.
  bool isOwnOutput(const FileStatus& file) {
    constexpr std::array<int, 2> kOutputs{kStandardOutput, kStandardError};
    return std::ranges::any_of(kOutputs, [&](int fd) {
      const Result<FileStatus> status = kernel_.statusOf(fd);
      if (!status.ok() || !status->sameFile(file)) return false;
      const Result<int> flags = kernel_.descriptorFlags(fd);
      return flags.ok() && (*flags & O_APPEND) != 0;
    });
  }

  // Nothing by that name in `dir`: a new file linked there.
  Outcome absent(int dir, const std::string& name, bool last) {
    const Result<FileStatus> there = kernel_.statusAt(dir, name);
    if (there.ok()) {
      // A link that leads nowhere: the open follows it (with the link
      // protections) and creates what it names, as a plain open does.
      if (S_ISLNK(there->mode)) return inPlace(dir, name, OutputFinding::kDanglingLink, nullptr, true);
      return lookAgain(dir, name, last);  // something came meanwhile
    }
    if (there.error().sysErrno() != ENOENT) return step("stat", there.error());
    return replace(Place{dir, name, {}}, Descriptor(), nullptr, last);
  }

  // The target `found` exists, at the entry `place`. `dir` and `name` are
  // the path's entry, for another look.
  Outcome existing(Place place, const FileStatus& found, int dir, const std::string& name, bool last) {
    // The plain open without O_TRUNC, of the checked entry: the kernel
    // decides the permission, protected_regular included (the look already
    // walked any link, with protected_symlinks).
    Result<Descriptor> opened =
        kernel_.own(kernel_.openAt(place.dirFd, place.name, O_WRONLY | O_CREAT | O_NOCTTY | O_NOFOLLOW, mode_, 0));
    if (!opened.ok()) {
      // The entry turned into a link meanwhile.
      if (opened.error().sysErrno() == ELOOP) return lookAgain(dir, name, last);
      return step("open", opened.error());
    }
    const Result<FileStatus> target = kernel_.statusOf(opened->get());
    if (!target.ok()) return step("stat", target.error());
    // Not the file that the look found (the entry changed between the
    // opens): look again; the last time, what this open of the checked
    // entry gave.
    if (!target->sameFile(found) || !target->isRegular()) {
      if (!last) return std::nullopt;
      return writeThrough(std::move(*opened), outputWayFor(OutputFinding::kUnconfirmed), target->isRegular());
    }
    // No rename replaces a file mounted over the path.
    if (target->mountRoot) {
      return writeThrough(std::move(*opened), outputWayFor(OutputFinding::kMountedOver), true);
    }
    return replace(std::move(place), std::move(*opened), &*target, last);
  }

  // The directory and name that the kernel gives for the file open as
  // `probe`, checked to hold it.
  std::optional<Place> placeKnownFor(int probe, const FileStatus& target) {
    const Result<std::string> known = kernel_.descriptorPath(probe);
    if (!known.ok() || !known->starts_with('/')) return std::nullopt;
    Result<Descriptor> dir =
        kernel_.own(kernel_.openAt(kWorkingDirectory, directoryOf(*known), O_PATH | O_DIRECTORY, 0, 0));
    if (!dir.ok()) return std::nullopt;
    std::string name = lastPartOf(*known);
    const Result<FileStatus> entry = kernel_.statusAt(dir->get(), name);
    if (!entry.ok() || !entry->sameFile(target)) return std::nullopt;
    const int dirFd = dir->get();
    return Place{dirFd, std::move(name), std::move(*dir)};
  }

  // Writes the document in place, the way `finding` gives, through the
  // open of `name` in `dir` with O_CREAT. `expected`, when given, is the
  // file that the look found: another one found by the open ends the look
  // (but the last).
  Outcome inPlace(int dir, const std::string& name, OutputFinding finding, const FileStatus* expected, bool last) {
    const OutputWay way = outputWayFor(finding);
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return s;
    const int flags = O_WRONLY | O_CREAT | O_NOCTTY | (way == OutputWay::kAppend ? O_APPEND : 0);
    Result<Descriptor> fd = kernel_.own(kernel_.openAt(dir, name, flags, mode_, 0));
    if (!fd.ok()) return step("open", fd.error());
    const Result<FileStatus> opened = kernel_.statusOf(fd->get());
    if (!opened.ok()) return step("stat", opened.error());
    if (expected != nullptr && !opened->sameFile(*expected) && !last) return std::nullopt;
    return writeThrough(std::move(*fd), way, opened->isRegular());
  }

  // Replaces the name of `place` with a new file holding the document.
  // `old` is the status of the file there (open as `target`), or null when
  // there is none. Every decision to write in place is taken before the
  // document is written.
  Outcome replace(Place place, Descriptor target, const FileStatus* old, bool last) {
    const auto inPlaceInstead = [&](OutputFinding finding) -> Outcome {
      if (target.valid()) return writeThrough(std::move(target), outputWayFor(finding), true);
      return inPlace(place.dirFd, place.name, finding, nullptr, last);
    };
    // An append-only or immutable directory takes a new name but lets
    // nothing be renamed or removed there.
    const Result<FileStatus> dir = kernel_.statusOf(place.dirFd);
    if (!dir.ok()) return step("stat", dir.error());
    if (dir->appendOnly || dir->immutable) return inPlaceInstead(OutputFinding::kNoNewFilePossible);

    std::optional<Result<NewFile>> made = newFile(place.dirFd, old != nullptr ? 0600 : mode_);
    if (!made) return inPlaceInstead(OutputFinding::kNoNewFilePossible);
    if (!made->ok()) return step("create", made->error());  // kCreationFailed: refused
    NewFile file = std::move(**made);
    if (old != nullptr) {
      // The document must not change hands: where the owner, group or ACL
      // cannot be kept (EPERM; EINVAL in a user namespace that maps no
      // owner of the old file) it goes into the old file itself.
      Status kept = kernel_.changeOwner(file.fd.get(), old->owner, old->group);
      const char* op = "chown";
      if (kept.ok()) {
        kept = keepAccess(target.get(), file.fd.get());
        op = "acl";
      }
      if (!kept.ok()) {
        const int err = kept.error().sysErrno();
        if (err != EPERM && err != EINVAL) return abandon(place, std::move(file), step(op, kept.error()));
        if (Status removed = discard(place, std::move(file)); !removed.ok()) return removed;
        return inPlaceInstead(OutputFinding::kOwnerNotKeepable);
      }
      // After the owner and the ACL: a change of owner clears the
      // set-user-ID bits, and an ACL sets the group bits.
      if (Status s = kernel_.changeMode(file.fd.get(), old->mode & 07777); !s.ok()) {
        return abandon(place, std::move(file), step("chmod", s.error()));
      }
    }
    target.reset();
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return abandon(place, std::move(file), s.error());
    if (Status s = writeDocument(file.fd.get()); !s.ok()) return abandon(place, std::move(file), s.error());
    return settle(place, std::move(file), old == nullptr, last);
  }

  // Gives the new file `to` exactly the access control list of the old
  // file `from`: a copy of it, or none where the old file has none (the
  // directory's default ACL gave the new file one).
  Status keepAccess(int from, int to) {
    const Result<std::vector<std::uint8_t>> acl = kernel_.attribute(from, kAccessAcl);
    if (acl.ok()) return kernel_.setAttribute(to, kAccessAcl, *acl);
    if (!noAttribute(acl.error().sysErrno())) return acl.error();
    // Asked first: a removal of what is not there still costs a file
    // system's journal an update.
    const Result<std::vector<std::uint8_t>> given = kernel_.attribute(to, kAccessAcl);
    if (!given.ok()) return noAttribute(given.error().sysErrno()) ? okStatus() : Status(given.error());
    return kernel_.removeAttribute(to, kAccessAcl);
  }

  // Names the written file (an unnamed one, under the target's name where
  // there is none yet), closes it and renames it over the target.
  Outcome settle(const Place& place, NewFile file, bool targetMissing, bool last) {
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return abandon(place, std::move(file), s.error());
    if (file.name.empty()) {
      if (targetMissing) {
        const Status linked = kernel_.linkAt(file.fd.get(), place.dirFd, place.name);
        if (linked.ok()) {
          const Status closed = kernel_.close(std::move(file.fd));
          if (closed.ok()) return okStatus();
          // The document reached the name but may be incomplete.
          const Status removed = kernel_.removeAt(place.dirFd, place.name);
          return joined(removed, step("close", closed.error()));
        }
        if (linked.error().sysErrno() != EEXIST) return abandon(place, std::move(file), step("link", linked.error()));
        // A file came meanwhile: no rename over it, which would pass by
        // what the open checks; it is looked at as any other.
        file.fd.reset();
        return lookAgain(place.dirFd, place.name, last);
      }
      Result<std::string> name = linkUnderNewName(place.dirFd, file.fd.get());
      if (!name.ok()) return abandon(place, std::move(file), step("link", name.error()));
      file.name = *name;
    }
    const Status closed = kernel_.close(std::move(file.fd));
    if (!closed.ok()) return abandon(place, std::move(file), step("close", closed.error()));
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return abandon(place, std::move(file), s.error());
    const Status renamed = kernel_.renameAt(place.dirFd, file.name, place.name);
    if (!renamed.ok()) return abandon(place, std::move(file), step("rename", renamed.error()));
    return okStatus();
  }

  // Removes the new file (its descriptor closed, its name removed) and
  // returns `error`, behind the removal's own error if that fails too.
  Status abandon(const Place& place, NewFile file, const Error& error) {
    return joined(discard(place, std::move(file)), error);
  }

  // Removes the new file; fails with "remove PATH: TEXT".
  Status discard(const Place& place, NewFile file) {
    file.fd.reset();
    if (file.name.empty()) return okStatus();
    const Status removed = kernel_.removeAt(place.dirFd, file.name);
    if (removed.ok()) return okStatus();
    return step("remove", removed.error());
  }

  static Status joined(const Status& removed, const Error& error) {
    if (removed.ok()) return error;
    return Error::join(removed.error(), error);
  }

  // A new file in the directory `dirFd`, open for writing, made with
  // `createMode`: unnamed where the file system makes one, else under a
  // fresh name. Nothing where no new file can be made there; an error
  // where making it failed otherwise (kCreationFailed): a full or failing
  // device (ENOSPC, EDQUOT, EIO) never leads to the in-place write, nor
  // does anything else not named here.
  std::optional<Result<NewFile>> newFile(int dirFd, mode_t createMode) {
    Result<Descriptor> unnamed = kernel_.own(kernel_.createUnnamed(dirFd, createMode));
    if (unnamed.ok()) return Result<NewFile>(NewFile{std::move(*unnamed), ""});
    const int err = unnamed.error().sysErrno();
    if (makesNoNewFile(err)) return std::nullopt;
    if (!makesNoUnnamedFile(err)) return Result<NewFile>(unnamed.error());
    for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
      Result<std::string> name = freshName();
      if (!name.ok()) return Result<NewFile>(name.error());
      Result<Descriptor> fd =
          kernel_.own(kernel_.openAt(dirFd, *name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, createMode, 0));
      if (fd.ok()) return Result<NewFile>(NewFile{std::move(*fd), *name});
      const int e = fd.error().sysErrno();
      if (makesNoNewFile(e)) return std::nullopt;
      if (e != EEXIST) return Result<NewFile>(fd.error());
    }
    return Result<NewFile>(Error::fromErrno(EEXIST));
  }

  // Links the unnamed file `fd` into `dirFd` under a fresh name.
  Result<std::string> linkUnderNewName(int dirFd, int fd) {
    for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
      Result<std::string> name = freshName();
      if (!name.ok()) return name;
      const Status linked = kernel_.linkAt(fd, dirFd, *name);
      if (linked.ok()) return name;
      if (linked.error().sysErrno() != EEXIST) return linked.error();
    }
    return Error::fromErrno(EEXIST);
  }

  Result<std::string> freshName() {
    Result<std::uint32_t> number = kernel_.randomU32();
    if (!number.ok()) return std::move(number).error();
    return ".tdx-evidence-" + std::to_string(*number) + ".tmp";
  }

  // Writes the document through `fd`, the way `way` gives: a regular file
  // (`regular`) written in place is truncated first, one appended to is
  // not.
  Status writeThrough(Descriptor fd, OutputWay way, bool regular) {
    Status s = kernel_.checkInterrupted();
    if (s.ok() && way == OutputWay::kInPlace && regular) {
      s = kernel_.truncate(fd.get());
      if (!s.ok()) s = step("truncate", s.error());
    }
    if (s.ok()) s = writeDocument(fd.get());
    const Status closed = kernel_.close(std::move(fd));
    if (!s.ok()) return s;
    if (!closed.ok()) return step("close", closed.error());
    return okStatus();
  }

  // Writes the document through `fd`: each piece as it is made.
  Status writeDocument(int fd) {
    return make_([&](Bytes piece) -> Status {
      if (Status s = kernel_.writeAll(fd, piece); !s.ok()) return step("write", s.error());
      return okStatus();
    });
  }

  // "OP PATH: CAUSE", or "interrupted by SIGNAME" when a signal asked the
  // run to stop (the call it interrupted has failed with EINTR).
  Error step(std::string_view op, const Error& cause) {
    if (const int signal = kernel_.interruptSignal(); signal != 0) return interruptedError(signal);
    return Error::wrap(std::string(op) + " " + kernel_.shownPath(path_), cause);
  }

  Kernel& kernel_;
  const std::string& path_;
  const Maker& make_;
  mode_t mode_;
};

}  // namespace

Status writeOutputFile(Kernel& kernel, const std::string& path, Bytes data, mode_t mode) {
  return writeOutputFileAsMade(
      kernel, path, [data](const DocumentSink& sink) { return sink(data); }, mode);
}

Status writeOutputFileAsMade(Kernel& kernel, const std::string& path,
                             const std::function<Status(const DocumentSink&)>& make, mode_t mode) {
  return OutputWrite(kernel, path, make, mode).run();
}

namespace {

// Whether another user could have made the link `link` in the directory
// `dir`, or could change it there: a fault naming `prefix` when so.
std::optional<Error> foreignLink(Kernel& kernel, const std::string& prefix, const FileStatus& link,
                                 const FileStatus& dir) {
  const uid_t self = kernel.effectiveUser();
  const auto trusted = [&](uid_t owner) { return owner == self || owner == 0; };
  if (!trusted(link.owner)) {
    return Error(kernel.shownPath(prefix) + ": a symbolic link of uid " + std::to_string(link.owner) +
                 ", not followed");
  }
  const bool othersWrite = (dir.mode & (S_IWGRP | S_IWOTH)) != 0 && (dir.mode & S_ISVTX) == 0;
  if (!trusted(dir.owner) || othersWrite) {
    return Error(kernel.shownPath(prefix) + ": a symbolic link in a directory that others can change, not followed");
  }
  return std::nullopt;
}

}  // namespace

Result<Descriptor> openWithoutForeignLinks(Kernel& kernel, const std::string& path, int flags, mode_t mode) {
  std::vector<std::string> parts;
  for (std::size_t at = 0; at <= path.size();) {
    const std::size_t slash = std::min(path.find('/', at), path.size());
    if (slash > at) parts.push_back(path.substr(at, slash - at));
    at = slash + 1;
  }
  const bool absolute = path.starts_with('/');
  std::string prefix = absolute ? "/" : "";
  if (parts.empty()) parts.emplace_back(".");
  Result<Descriptor> dir =
      kernel.own(kernel.openAt(kWorkingDirectory, absolute ? "/" : ".", O_PATH | O_DIRECTORY, 0, 0));
  if (!dir.ok()) return fileError("open", kernel.shownPath(absolute ? "/" : "."), dir.error().sysErrno());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    prefix += (prefix.empty() || prefix.ends_with('/') ? "" : "/") + name;
    const bool last = i + 1 == parts.size();
    // The look: an O_PATH | O_NOFOLLOW open holds a link itself; the last
    // component's own open with O_NOFOLLOW fails on one (ELOOP; ENOTDIR
    // with O_DIRECTORY; EACCES with O_CREAT in a sticky directory that all
    // can write, whatever the sysctls).
    Result<Descriptor> next =
        kernel.own(kernel.openAt(dir->get(), name, (last ? flags : O_PATH) | O_NOFOLLOW, last ? mode : 0, 0));
    Result<FileStatus> found = Error("no look");
    if (!last && next.ok()) {
      found = kernel.statusOf(next->get());
      if (!found.ok()) return fileError("stat", kernel.shownPath(prefix), found.error().sysErrno());
      if (!found->isDirectory() && !S_ISLNK(found->mode)) return fileError("open", kernel.shownPath(prefix), ENOTDIR);
    } else if (last && !next.ok()) {
      found = kernel.statusAt(dir->get(), name);
    }
    if (found.ok() && S_ISLNK(found->mode)) {
      const Result<FileStatus> in = kernel.statusOf(dir->get());
      if (!in.ok()) return fileError("stat", kernel.shownPath(prefix), in.error().sysErrno());
      if (std::optional<Error> foreign = foreignLink(kernel, prefix, *found, *in)) return *foreign;
      // Only the caller or root can change the link: the kernel follows it.
      next = kernel.own(kernel.openAt(dir->get(), name, last ? flags : O_PATH | O_DIRECTORY, last ? mode : 0, 0));
    }
    if (!next.ok()) return fileError("open", kernel.shownPath(prefix), next.error().sysErrno());
    dir = std::move(next);
  }
  return dir;
}

}  // namespace tdx
