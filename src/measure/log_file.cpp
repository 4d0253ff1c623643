// The log is reached the way the output step reaches its file: the kernel
// resolves the directory part, opened once as a descriptor, and the name is
// looked up in it with O_PATH and O_NOFOLLOW, which opens nothing and
// follows no link, so that neither a link planted in a directory that others
// can write nor a FIFO or a device is ever opened for the log. Only a
// regular file is then opened, by the same entry and again without
// following a link, and checked to be the file that the look found.
#include "measure/log_file.h"

#include <fcntl.h>

#include <utility>

#include <tdx-evidence/text.h>
#include "tool_support/output_file.h"

namespace tdx::measure {
namespace {

// Attempts at finding or making the log while others make or remove it.
constexpr int kOpenAttempts = 8;

// The file type of `mode` in words.
std::string typeName(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "no regular file";
}

std::string octal(mode_t mode) {
  std::string digits = std::to_string((mode >> 9) & 7) + std::to_string((mode >> 6) & 7) +
                       std::to_string((mode >> 3) & 7) + std::to_string(mode & 7);
  return digits;
}

// The refusal of a file or directory whose owner or mode lets another user
// change it; nothing when it is the user's alone.
std::optional<Error> notOwnAlone(const FileStatus& status, uid_t user, std::string_view what) {
  if (status.owner != user) {
    return Error(std::string(what) + " is owned by user " + std::to_string(status.owner) + ", not by user " +
                 std::to_string(user) + " who runs this");
  }
  if ((status.mode & 022) != 0) {
    return Error(std::string(what) + " may be written by its group or others (mode " + octal(status.mode & 07777) +
                 ")");
  }
  return std::nullopt;
}

}  // namespace

LogFile::LogFile(Kernel& kernel, std::string path, std::uint64_t maxSize)
    : kernel_(&kernel), path_(std::move(path)), context_("run-time log " + quote(path_)), maxSize_(maxSize) {}

Error LogFile::failure(std::string_view step, const Error& cause) const {
  if (const int signal = kernel_->interruptSignal(); signal != 0) return interruptedError(signal);
  if (step.empty()) return Error::wrap(context_, cause);
  return Error::wrap(context_ + ": " + std::string(step), cause);
}

Result<LogFile> LogFile::open(Kernel& kernel, const std::string& path, LogAccess access, std::uint64_t maxSize) {
  LogFile log(kernel, path, maxSize);
  if (Status s = log.openFile(access); !s.ok()) return std::move(s).error();
  if (!log.exists()) return log;
  if (Status s = log.readAndParse(access); !s.ok()) return std::move(s).error();
  return log;
}

Status LogFile::openFile(LogAccess access) {
  Kernel& k = *kernel_;
  const bool appending = access == LogAccess::kAppend;
  const std::string directory = directoryOf(path_);
  const std::string name = lastPartOf(path_);
  if (name.empty() || name == "." || name == "..") return failure("", Error("names no file"));
  if (appending && directory == kDefaultLogDirectory) {
    const Status made = k.makeDirectory(directory, 0700);
    if (!made.ok() && made.error().sysErrno() != EEXIST) return failure("", made.error());
  }
  Result<Descriptor> dir = k.own(k.openAt(kWorkingDirectory, directory, O_PATH | O_DIRECTORY, 0, 0));
  if (!dir.ok()) {
    if (!appending && dir.error().sysErrno() == ENOENT) return okStatus();  // no log yet
    return failure("open directory " + quote(directory), dir.error());
  }
  const uid_t user = k.effectiveUser();
  if (appending && directory == kDefaultLogDirectory) {
    const Result<FileStatus> status = k.statusOf(dir->get());
    if (!status.ok()) return failure("stat directory " + quote(directory), status.error());
    if (std::optional<Error> e = notOwnAlone(*status, user, "its directory")) return failure("", *e);
  }
  const int flags = (appending ? O_RDWR | O_APPEND : O_RDONLY) | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Result<Descriptor> probe = k.own(k.openAt(dir->get(), name, O_PATH | O_NOFOLLOW, 0, 0));
    if (!probe.ok()) {
      // O_PATH with O_NOFOLLOW opens a final link itself; a kernel that
      // says ELOOP instead means the same.
      if (probe.error().sysErrno() == ELOOP) return failure("", Error("is a symbolic link, not a regular file"));
      if (probe.error().sysErrno() != ENOENT) return failure("open", probe.error());
      if (!appending) return okStatus();  // no log yet: no records
      Result<Descriptor> made = k.own(k.openAt(dir->get(), name, flags | O_CREAT | O_EXCL, 0600, 0));
      if (made.ok()) {
        fd_ = std::move(*made);
        break;
      }
      if (made.error().sysErrno() == EEXIST) continue;  // made meanwhile: looked at again
      return failure("create", made.error());
    }
    const Result<FileStatus> found = k.statusOf(probe->get());
    if (!found.ok()) return failure("stat", found.error());
    if (!found->isRegular()) return failure("", Error("is " + typeName(found->mode) + ", not a regular file"));
    Result<Descriptor> opened = k.own(k.openAt(dir->get(), name, flags, 0, 0));
    if (!opened.ok()) {
      const int err = opened.error().sysErrno();
      if (err == ENOENT || err == ELOOP) continue;  // changed meanwhile
      return failure("open", opened.error());
    }
    const Result<FileStatus> status = k.statusOf(opened->get());
    if (!status.ok()) return failure("stat", status.error());
    if (!status->sameFile(*found)) continue;
    fd_ = std::move(*opened);
    break;
  }
  if (!fd_.valid()) return failure("", Error("changed at every look"));
  const Result<FileStatus> status = k.statusOf(fd_.get());
  if (!status.ok()) return failure("stat", status.error());
  if (std::optional<Error> e = notOwnAlone(*status, user, "it"); e && appending) return failure("", *e);
  if (Status s = k.lock(fd_.get(), appending); !s.ok()) return failure("lock", s.error());
  return okStatus();
}

Status LogFile::readAndParse(LogAccess access) {
  Kernel& k = *kernel_;
  Result<std::vector<std::uint8_t>> content = k.readAll(fd_.get(), path_, maxSize_);
  if (!content.ok()) return failure("", content.error());
  bytes_ = std::move(content).value();
  if (bytes_.empty()) {
    // Made by this run, or by one that stopped before the header.
    if (access == LogAccess::kAppend) {
      const std::vector<std::uint8_t> header = runtime_log::logHeader();
      if (Status s = k.writeAll(fd_.get(), header); !s.ok()) return failure("write", s.error());
      if (Status s = k.sync(fd_.get()); !s.ok()) return failure("sync", s.error());
      bytes_ = header;
    }
  }
  Result<std::vector<runtime_log::Record>> parsed = runtime_log::parseLog(bytes_);
  if (!parsed.ok()) return failure("", parsed.error());
  records_ = std::move(parsed).value();
  return okStatus();
}

Status LogFile::append(const std::vector<std::uint8_t>& record) {
  Kernel& k = *kernel_;
  const std::uint64_t grown = bytes_.size() + record.size();
  if (grown > maxSize_) {
    return failure("", Error("would grow to " + std::to_string(grown) + " bytes, beyond its limit of " +
                             std::to_string(maxSize_) + " bytes (--max-log-size): nothing was appended"));
  }
  if (Status s = k.writeAll(fd_.get(), record); !s.ok()) return failure("append", s.error());
  if (Status s = k.sync(fd_.get()); !s.ok()) return failure("sync", s.error());
  const std::size_t before = bytes_.size();
  bytes_.insert(bytes_.end(), record.begin(), record.end());
  Result<std::vector<runtime_log::Record>> parsed = runtime_log::parseLog(bytes_);
  if (!parsed.ok()) {
    bytes_.resize(before);
    return failure("", parsed.error());
  }
  records_ = std::move(parsed).value();
  return okStatus();
}

Status LogFile::close() {
  if (!fd_.valid()) return okStatus();
  if (Status s = kernel_->close(std::move(fd_)); !s.ok()) return failure("close", s.error());
  return okStatus();
}

}  // namespace tdx::measure
