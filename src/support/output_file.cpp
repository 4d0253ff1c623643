// How the output file is written.
//
// The kernel resolves the path, once, and decides every permission. The
// directory part is opened as a descriptor (O_PATH), and everything after
// works relative to it: the final name is looked up there by the kernel
// (a symbolic link followed by it, with fs.protected_symlinks), and an
// existing target is then opened for writing as a plain open would open it
// but without O_TRUNC (O_WRONLY | O_CREAT), so that permission bits,
// protected_regular and protected_fifos, immutable and append-only files,
// read-only mounts and security modules refuse exactly what they refuse a
// plain open. Nothing is resolved by hand: the directory entry that is
// replaced is checked to be the very file that the kernel found (device and
// inode), so that a directory swapped meanwhile for a link redirects
// nothing, and no path is opened a second time.
//
// O_CREAT creates the file when it is missing, and a file created that way
// would stay behind if a later step failed. So the target's existence is
// learnt first from an O_PATH open, which creates nothing (and which, with
// RESOLVE_NO_MAGICLINKS, also tells a descriptor of a process named as a
// file, /dev/stdout or /proc/self/fd/N, from a file of a directory); only a
// target that exists is opened with O_CREAT, by its checked entry, with
// O_NOFOLLOW. A missing target is made as a new file in the directory and
// linked there, so that a failure leaves nothing. Should the entry vanish
// between the two opens, the O_CREAT open creates the file in that same
// directory, as a plain open would, and the document goes into it in place.
//
// The new file is unnamed (O_TMPFILE) where the file system makes one, so
// that even SIGKILL leaves nothing but for the moment between its link
// under a fresh name and the rename; elsewhere it has an exclusive name from
// the start, removed on every failure. Its owner, group and mode are set
// before a byte is written, so that a file whose owner cannot be kept is
// written in place before anything was written anywhere.
#include "support/output_file.h"

#include <fcntl.h>
#include <linux/openat2.h>

#include <cerrno>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tdx {
namespace {

// Names tried for a new file beside the output before giving up on it.
constexpr int kSiblingAttempts = 100;

// Where no new file can be made beside the target: no permission, an
// immutable directory, a read-only mount.
bool makesNoNewFile(int errnum) { return errnum == EACCES || errnum == EPERM || errnum == EROFS; }

// The file system makes no unnamed file (EISDIR: a kernel before O_TMPFILE).
bool makesNoUnnamedFile(int errnum) { return errnum == EOPNOTSUPP || errnum == EISDIR; }

// The directory part of `path` ("." for a bare name) and its last part.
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

// A directory descriptor and a name in it.
struct Place {
  int dirFd = -1;
  std::string name;
};

// The new file: its descriptor and, for one made by name, that name.
struct NewFile {
  int fd = -1;
  std::string name;  // empty for an unnamed file
};

class OutputWrite {
 public:
  OutputWrite(Kernel& kernel, const std::string& path, Bytes data, mode_t mode)
      : kernel_(kernel), path_(path), data_(data), mode_(mode) {}

  Status run() {
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return s;
    const std::string name = lastPartOf(path_);
    // A name that is no file's ("", ".", "..", a path ending in "/"): the
    // plain open says what it is.
    if (name.empty() || name == "." || name == "..") return plainInPlace(O_TRUNC);
    Result<int> dir =
        kernel_.openAt(kWorkingDirectory, directoryOf(path_), O_PATH | O_DIRECTORY, 0, RESOLVE_NO_MAGICLINKS);
    // No directory to work in (missing, refused, a kernel without openat2):
    // the plain open reports its error, or writes the file in place.
    if (!dir.ok()) return plainInPlace(O_TRUNC);
    Result<int> probe = kernel_.openAt(*dir, name, O_PATH, 0, RESOLVE_NO_MAGICLINKS);
    if (probe.ok()) return existing(*dir, name, *probe);
    const int err = probe.error().sysErrno();
    if (err == ENOENT) return absent(*dir, name);
    if (err != ELOOP) {
      kernel_.release(*dir);
      return step("open", probe.error());
    }
    // A magic link: a descriptor of a process named as a file (or a loop
    // of links, which the open then reports). Written as the process's own
    // output would be: appended to what it holds, never truncated, and
    // never a rename over the file behind it.
    Result<int> fd = kernel_.openAt(*dir, name, O_WRONLY | O_CREAT | O_NOCTTY | O_APPEND, mode_, 0);
    kernel_.release(*dir);
    if (!fd.ok()) return step("open", fd.error());
    return inPlace(*fd, false);
  }

 private:
  // The target exists: `probe` is its O_PATH descriptor, `name` its name
  // (maybe a symbolic link) in the directory `dir`.
  Status existing(int dir, const std::string& name, int probe) {
    const Result<FileStatus> probed = kernel_.statusOf(probe);
    if (!probed.ok()) {
      kernel_.release(probe);
      kernel_.release(dir);
      return step("stat", probed.error());
    }
    std::optional<Place> place = placeOf(dir, name, probe, *probed);
    if (!place) {
      // The file is where no name leads any more (the path changed while it
      // was looked at): through the file itself, in place, creating nothing.
      Result<int> fd = kernel_.reopen(probe, O_WRONLY | O_NOCTTY);
      kernel_.release(probe);
      if (!fd.ok()) return step("open", fd.error());
      return inPlace(*fd, probed->isRegular());
    }
    kernel_.release(probe);
    // The plain open without O_TRUNC, of the checked entry: the kernel
    // decides the permission, protected_regular and protected_fifos
    // included (the probe already walked any link, with
    // protected_symlinks).
    Result<int> opened =
        kernel_.openAt(place->dirFd, place->name, O_WRONLY | O_CREAT | O_NOCTTY | O_NOFOLLOW, mode_, 0);
    if (!opened.ok()) {
      kernel_.release(place->dirFd);
      return step("open", opened.error());
    }
    const int fd = *opened;
    const Result<FileStatus> target = kernel_.statusOf(fd);
    // Not the file the probe found (the entry changed between the opens),
    // no regular file, or a file mounted over the path, which no rename can
    // replace: through the descriptor the open gave.
    if (!target.ok() || !target->sameFile(*probed) || !target->isRegular() || target->mountRoot) {
      kernel_.release(place->dirFd);
      return inPlace(fd, target.ok() && target->isRegular());
    }
    return replace(*place, fd, &*target);
  }

  // Nothing by that name: a new file linked into the directory `dir`.
  Status absent(int dir, const std::string& name) {
    Result<FileStatus> there = kernel_.statusAt(dir, name);
    if (there.ok() || there.error().sysErrno() != ENOENT) {
      // Something came meanwhile, or the name is a link that leads nowhere
      // (which the open follows, with the link protections, creating what
      // it names as a plain open does).
      return openInPlace(Place{dir, name});
    }
    return replace(Place{dir, name}, -1, nullptr);
  }

  // Writes the document through an open of `place` with O_CREAT and
  // O_TRUNC, and closes the directory.
  Status openInPlace(const Place& place) {
    if (Status s = kernel_.checkInterrupted(); !s.ok()) {
      kernel_.release(place.dirFd);
      return s;
    }
    Result<int> fd = kernel_.openAt(place.dirFd, place.name, O_WRONLY | O_CREAT | O_NOCTTY | O_TRUNC, mode_, 0);
    kernel_.release(place.dirFd);
    if (!fd.ok()) return step("open", fd.error());
    return inPlace(*fd, false);
  }

  // The target's directory and its name there, checked to be the file
  // open as `probe`: the directory of the path and its name first, then
  // (where the name is a symbolic link) the directory and name the kernel
  // gives for the descriptor. Takes `dir` over.
  std::optional<Place> placeOf(int dir, const std::string& name, int probe, const FileStatus& target) {
    const Result<FileStatus> entry = kernel_.statusAt(dir, name);
    if (entry.ok() && entry->sameFile(target)) return Place{dir, name};
    kernel_.release(dir);
    Result<std::string> known = kernel_.descriptorPath(probe);
    if (!known.ok() || !known->starts_with('/')) return std::nullopt;
    return checkedPlace(directoryOf(*known), lastPartOf(*known), target);
  }

  std::optional<Place> checkedPlace(const std::string& directory, const std::string& name, const FileStatus& target) {
    Result<int> dir = kernel_.openAt(kWorkingDirectory, directory, O_PATH | O_DIRECTORY, 0, 0);
    if (!dir.ok()) return std::nullopt;
    const Result<FileStatus> entry = kernel_.statusAt(*dir, name);
    if (entry.ok() && entry->sameFile(target)) return Place{*dir, name};
    kernel_.release(*dir);
    return std::nullopt;
  }

  // Replaces the name of `place` with a new file holding the document.
  // `old` is the status of the file there (open as `targetFd`), or null
  // when there is none (and `targetFd` is -1). Every decision to write in
  // place is taken before the document is written.
  Status replace(const Place& place, int targetFd, const FileStatus* old) {
    const auto inPlaceInstead = [&] {
      if (targetFd < 0) return openInPlace(place);
      kernel_.release(place.dirFd);
      return inPlace(targetFd, true);
    };
    const auto abandonAll = [&](const NewFile& file, const Error& error) {
      if (targetFd >= 0) kernel_.release(targetFd);
      return abandon(place, file, error);
    };
    // An append-only or immutable directory takes a new name but lets
    // nothing be renamed or removed there.
    const Result<FileStatus> dir = kernel_.statusOf(place.dirFd);
    if (!dir.ok()) return abandonAll(NewFile{}, step("stat", dir.error()));
    if (dir->appendOnly || dir->immutable) return inPlaceInstead();

    std::optional<Result<NewFile>> made = newFile(place.dirFd, old != nullptr ? 0600 : mode_);
    if (!made) return inPlaceInstead();
    if (!made->ok()) return abandonAll(NewFile{}, step("create", made->error()));
    const NewFile file = **made;
    if (old != nullptr) {
      // The document must not change hands: where the owner or group
      // cannot be kept (EPERM; EINVAL in a user namespace that maps no
      // owner of the old file) it goes into the old file itself.
      if (Status s = kernel_.changeOwner(file.fd, old->owner, old->group); !s.ok()) {
        const int err = s.error().sysErrno();
        if (err != EPERM && err != EINVAL) return abandonAll(file, step("chown", s.error()));
        kernel_.release(file.fd);
        if (!file.name.empty()) {
          if (Status removed = kernel_.removeAt(place.dirFd, file.name); !removed.ok()) {
            return abandonAll(NewFile{}, step("remove", removed.error()));
          }
        }
        return inPlaceInstead();
      }
      // After the owner: a change of owner clears the set-user-ID bits.
      if (Status s = kernel_.changeMode(file.fd, old->mode & 07777); !s.ok()) {
        return abandonAll(file, step("chmod", s.error()));
      }
    }
    if (targetFd >= 0) kernel_.release(targetFd);
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return abandon(place, file, s.error());
    if (Status s = kernel_.writeAll(file.fd, data_); !s.ok()) return abandon(place, file, step("write", s.error()));
    return settle(place, file, old == nullptr);
  }

  // Names the written file (an unnamed one, under the target's name where
  // there is none yet), closes it and renames it over the target.
  Status settle(const Place& place, NewFile file, bool targetMissing) {
    if (file.name.empty()) {
      if (targetMissing) {
        const Status linked = kernel_.linkAt(file.fd, place.dirFd, place.name);
        if (linked.ok()) {
          const Status closed = kernel_.closeFile(file.fd);
          if (closed.ok()) {
            kernel_.release(place.dirFd);
            return okStatus();
          }
          // The document reached the name but may be incomplete.
          const Status removed = kernel_.removeAt(place.dirFd, place.name);
          kernel_.release(place.dirFd);
          return joined(removed, step("close", closed.error()));
        }
        if (linked.error().sysErrno() != EEXIST) return abandon(place, file, step("link", linked.error()));
        // Another writer made the file meanwhile: replaced like any other.
      }
      Result<std::string> name = linkUnderNewName(place.dirFd, file.fd);
      if (!name.ok()) return abandon(place, file, step("link", name.error()));
      file.name = *name;
    }
    const Status closed = kernel_.closeFile(file.fd);
    file.fd = -1;
    if (!closed.ok()) return abandon(place, file, step("close", closed.error()));
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return abandon(place, file, s.error());
    const Status renamed = kernel_.renameAt(place.dirFd, file.name, place.name);
    if (!renamed.ok()) return abandon(place, file, step("rename", renamed.error()));
    kernel_.release(place.dirFd);
    return okStatus();
  }

  // Removes the new file (its descriptor closed, its name removed), closes
  // the directory and returns `error`, behind the removal's own error if
  // that fails too.
  Status abandon(const Place& place, const NewFile& file, const Error& error) {
    if (file.fd >= 0) kernel_.release(file.fd);
    Status removed = okStatus();
    if (!file.name.empty()) removed = kernel_.removeAt(place.dirFd, file.name);
    kernel_.release(place.dirFd);
    return joined(removed, error);
  }

  Status joined(const Status& removed, const Error& error) {
    if (removed.ok()) return error;
    return Error::join(step("remove", removed.error()), error);
  }

  // A new file in the directory `dirFd`, open for writing, made with
  // `createMode`: unnamed where the file system makes one, else under a
  // fresh name. Nothing where no new file can be made there; an error
  // where making it failed otherwise: a full or failing device (ENOSPC,
  // EDQUOT, EIO) never leads to the in-place write, nor does anything
  // else not named here.
  std::optional<Result<NewFile>> newFile(int dirFd, mode_t createMode) {
    Result<int> unnamed = kernel_.createUnnamed(dirFd, createMode);
    if (unnamed.ok()) return Result<NewFile>(NewFile{*unnamed, ""});
    const int err = unnamed.error().sysErrno();
    if (makesNoNewFile(err)) return std::nullopt;
    if (!makesNoUnnamedFile(err)) return Result<NewFile>(unnamed.error());
    for (int attempt = 0; attempt < kSiblingAttempts; ++attempt) {
      Result<std::string> name = freshName();
      if (!name.ok()) return Result<NewFile>(name.error());
      Result<int> fd = kernel_.openAt(dirFd, *name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, createMode, 0);
      if (fd.ok()) return Result<NewFile>(NewFile{*fd, *name});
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

  // Writes the document through the plain open of the path, with O_CREAT
  // and `extra`.
  Status plainInPlace(int extra) {
    if (Status s = kernel_.checkInterrupted(); !s.ok()) return s;
    Result<int> fd = kernel_.openAt(kWorkingDirectory, path_, O_WRONLY | O_CREAT | O_NOCTTY | extra, mode_, 0);
    if (!fd.ok()) return step("open", fd.error());
    return inPlace(*fd, false);
  }

  // Writes the document through `fd`, truncating the file first when
  // `truncate` is set.
  Status inPlace(int fd, bool truncate) {
    Status s = kernel_.checkInterrupted();
    if (s.ok() && truncate) {
      s = kernel_.truncate(fd);
      if (!s.ok()) s = step("truncate", s.error());
    }
    if (s.ok()) {
      s = kernel_.writeAll(fd, data_);
      if (!s.ok()) s = step("write", s.error());
    }
    const Status closed = kernel_.closeFile(fd);
    if (!s.ok()) return s;
    if (!closed.ok()) return step("close", closed.error());
    return okStatus();
  }

  // "OP PATH: CAUSE", or "interrupted by SIGNAME" when a signal asked the
  // run to stop (the call it interrupted has failed with EINTR).
  Error step(std::string_view op, const Error& cause) {
    if (const int signal = kernel_.interruptSignal(); signal != 0) return interruptedError(signal);
    return Error::wrap(std::string(op) + " " + path_, cause);
  }

  Kernel& kernel_;
  const std::string& path_;
  Bytes data_;
  mode_t mode_;
};

}  // namespace

Status writeOutputFile(Kernel& kernel, const std::string& path, Bytes data, mode_t mode) {
  return OutputWrite(kernel, path, data, mode).run();
}

}  // namespace tdx
