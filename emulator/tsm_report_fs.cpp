#include "emulator/tsm_report_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <tdx-evidence/text.h>
#include "emulator/configfs_root.h"
#include "emulator/quote_builder.h"

namespace tdx::emulator {

namespace {

struct AttributeInfo {
  std::string_view name;
  unsigned mode;
  bool readable;
  bool writable;
};

// The attributes of a TDX report entry with the modes the kernel gives them
// (drivers/virt/coco/tsm.c): binary attributes are write-only or read-only.
// auxblob and privlevel belong to other providers.
constexpr std::array<AttributeInfo, 4> kAttributes = {{
    {"inblob", 0200, false, true},
    {"outblob", 0444, true, false},
    {"provider", 0444, true, false},
    {"generation", 0444, true, false},
}};
constexpr std::size_t kInblob = 0;
constexpr std::size_t kOutblob = 1;
constexpr std::size_t kProvider = 2;
constexpr std::size_t kGeneration = 3;
constexpr std::size_t kNoAttribute = kAttributes.size();

// An entry's directory has inode base, its attribute i inode base + 1 + i.
constexpr fuse_ino_t kInoStride = 8;
static_assert(kInoStride > kAttributes.size());

// configfs makes every item directory this, whatever mkdir asked for.
constexpr unsigned kEntryMode = 0755;

// inblob holds at most this many bytes (TSM_INBLOB_MAX); a write past it
// fails as configfs fails it, with EFBIG.
constexpr std::size_t kInblobMax = 64;
// The TDX provider makes a quote only of exactly this much report data.
constexpr std::size_t kReportDataSize = 64;
// outblob holds at most this many bytes (TSM_OUTBLOB_MAX); configfs fails a
// read of a larger quote with EFBIG.
constexpr std::size_t kOutblobMax = std::size_t{32} * 1024;

constexpr std::string_view kProviderName = "tdx_guest\n";

// What another writer commits to inblob.
constexpr std::uint8_t kOtherWriterByte = 0xee;

std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

TsmReportFs::TsmReportFs(const EmulatorOptions& options, ActivityLog& log) : options_(options), log_(log) {
  ::clock_gettime(CLOCK_REALTIME, &mounted_);
}

TsmReportFs& TsmReportFs::of(fuse_req_t req) { return *static_cast<TsmReportFs*>(fuse_req_userdata(req)); }

template <auto Method, typename... Args>
void TsmReportFs::locked(fuse_req_t req, Args... args) {
  TsmReportFs& fs = of(req);
  const std::lock_guard<std::mutex> lock(fs.mutex_);
  (fs.*Method)(req, args...);
}

std::vector<std::string> TsmReportFs::entryNames() {
  const std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [ino, entry] : entries_) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

TsmReportFs::Node TsmReportFs::node(fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return {nullptr, kNoAttribute};
  auto it = entries_.upper_bound(ino);
  if (it == entries_.begin()) return {nullptr, kNoAttribute + 1};
  --it;
  const fuse_ino_t offset = ino - it->first;
  if (offset == 0) return {&it->second, kNoAttribute};
  if (offset > kAttributes.size()) return {nullptr, kNoAttribute + 1};
  return {&it->second, static_cast<std::size_t>(offset - 1)};
}

struct stat TsmReportFs::attributes(fuse_ino_t ino, const Node& n) const {
  // Everything belongs to root (uid and gid 0).
  struct stat st {};
  st.st_ino = ino;
  st.st_atim = st.st_mtim = st.st_ctim = n.entry == nullptr ? mounted_ : n.entry->made;
  if (n.attribute == kNoAttribute) {
    st.st_mode = S_IFDIR | kEntryMode;
    st.st_nlink = 2;
  } else {
    // configfs reports no size for its attributes; readers read to the end.
    st.st_mode = S_IFREG | kAttributes[n.attribute].mode;
    st.st_nlink = 1;
  }
  return st;
}

void TsmReportFs::replyEntry(fuse_req_t req, fuse_ino_t ino) {
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = attributes(ino, node(ino));
  // No caching: every step of the tool reaches the emulator.
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  fuse_reply_entry(req, &e);
}

std::vector<std::uint8_t> TsmReportFs::contentOf(const Entry& entry, std::size_t attribute) const {
  switch (attribute) {
    case kProvider: return bytesOf(kProviderName);
    case kGeneration: {
      const std::string number = std::to_string(entry.generation);
      switch (options_.robustness.generationForm) {
        case GenerationForm::kPlain: return bytesOf(number + "\n");
        case GenerationForm::kTrailingLineFeeds: return bytesOf(number + "\n\n\n");
        case GenerationForm::kLeadingBlank: return bytesOf(" " + number + "\n");
      }
      return {};
    }
    default: return {};
  }
}

void TsmReportFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Node n = node(parent);
  if (n.attribute != kNoAttribute) return (void)fuse_reply_err(req, ENOTDIR);
  if (n.entry == nullptr) {
    for (const auto& [ino, entry] : entries_) {
      if (entry.name == name) return replyEntry(req, ino);
    }
    return (void)fuse_reply_err(req, ENOENT);
  }
  for (std::size_t i = 0; i < kAttributes.size(); ++i) {
    if (kAttributes[i].name == name) return replyEntry(req, parent + 1 + i);
  }
  fuse_reply_err(req, ENOENT);
}

void TsmReportFs::getattr(fuse_req_t req, fuse_ino_t ino) {
  const Node n = node(ino);
  if (n.attribute > kNoAttribute) return (void)fuse_reply_err(req, ENOENT);
  const struct stat st = attributes(ino, n);
  fuse_reply_attr(req, &st, 0);
}

void TsmReportFs::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  ++mkdirCalls_;
  // The mode asked for is logged, though configfs ignores it.
  std::string line = std::string("mkdir ") + name + " " + octalMode(mode);
  int err = 0;
  if (parent != FUSE_ROOT_ID) {
    err = EPERM;  // a report entry holds attributes only
  } else if (mkdirCalls_ <= options_.eexistAttempts) {
    err = EEXIST;
  } else if (options_.faultErrno(FaultStep::kMkdir) != 0) {
    err = options_.faultErrno(FaultStep::kMkdir);
  } else {
    for (const auto& [ino, entry] : entries_) {
      if (entry.name == name) err = EEXIST;
    }
  }
  log_.add(line, err);
  if (err != 0) return (void)fuse_reply_err(req, err);
  const fuse_ino_t ino = nextIno_;
  nextIno_ += kInoStride;
  Entry entry;
  entry.name = name;
  ::clock_gettime(CLOCK_REALTIME, &entry.made);
  entry.generation = options_.robustness.initialGeneration;
  entries_[ino] = std::move(entry);
  replyEntry(req, ino);
}

void TsmReportFs::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.name == name; });
  int err = 0;
  if (parent != FUSE_ROOT_ID || it == entries_.end())
    err = ENOENT;
  else if (options_.faultErrno(FaultStep::kRmdir) != 0)
    err = options_.faultErrno(FaultStep::kRmdir);
  log_.add(std::string("rmdir ") + name, err);
  if (err != 0) return (void)fuse_reply_err(req, err);
  entries_.erase(it);
  fuse_reply_err(req, 0);
}

void TsmReportFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Node n = node(ino);
  if (n.entry == nullptr || n.attribute >= kNoAttribute) return (void)fuse_reply_err(req, EISDIR);
  const AttributeInfo& info = kAttributes[n.attribute];
  const std::string path = n.entry->name + "/" + std::string(info.name);
  const int access = fi->flags & O_ACCMODE;
  Handle h;
  h.entry = ino - 1 - n.attribute;
  h.attribute = n.attribute;
  h.writing = access != O_RDONLY;

  if (h.writing) {
    int err = 0;
    if (!info.writable || (access == O_RDWR && !info.readable))
      err = EACCES;
    else if (n.attribute == kInblob)
      err = options_.faultErrno(FaultStep::kInblobOpen);
    log_.add("open " + path + (access == O_RDWR ? " read-write" : " write"), err);
    if (err != 0) return (void)fuse_reply_err(req, err);
  } else {
    int err = 0;
    if (!info.readable) {
      err = EACCES;
    } else if (n.attribute == kGeneration) {
      h.readErrno = options_.faultErrno(FaultStep::kGenerationRead, ++generationReads_);
    } else if (n.attribute == kOutblob) {
      h.readErrno = options_.faultErrno(FaultStep::kOutblob);
    } else if (n.attribute == kProvider) {
      h.readErrno = options_.faultErrno(FaultStep::kProvider);
    }
    log_.add("read " + path, err != 0 ? err : h.readErrno);
    if (err != 0) return (void)fuse_reply_err(req, err);
    if (options_.otherWriterAt == info.name) {
      n.entry->inblob.assign(kInblobMax, kOtherWriterByte);
      n.entry->committed = true;
      ++n.entry->generation;
      log_.add("other-writer " + n.entry->name + " generation " + std::to_string(n.entry->generation));
    }
  }
  const std::uint64_t id = nextHandle_++;
  handles_[id] = std::move(h);
  fi->fh = id;
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

void TsmReportFs::read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
  auto it = handles_.find(fi->fh);
  if (it == handles_.end() || it->second.writing) return (void)fuse_reply_err(req, EBADF);
  Handle& h = it->second;
  if (h.readErrno != 0) return (void)fuse_reply_err(req, h.readErrno);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  if (!h.filled) {
    // configfs fills a file's buffer at its first read, not at its open.
    const auto entry = entries_.find(h.entry);
    if (entry == entries_.end()) return (void)fuse_reply_err(req, ENOENT);
    if (h.attribute == kOutblob) return readOutblob(req, fi->fh, size, off);
    h.content = contentOf(entry->second, h.attribute);
    h.filled = true;
  }
  if (h.content.size() > kOutblobMax) return (void)fuse_reply_err(req, EFBIG);
  replyRead(req, h.content, size, off);
}

bool TsmReportFs::requestInFlight() const {
  return inFlightUntil_.has_value() && HeldRequests::Clock::now() < *inFlightUntil_;
}

void TsmReportFs::readOutblob(fuse_req_t req, std::uint64_t handle, size_t size, off_t off) {
  Handle& h = handles_.at(handle);
  Entry& e = entries_.at(h.entry);
  const std::string path = pathOf(h);
  // A quote made since the last commit is read again, not made anew.
  if (e.outblob && e.outblobGeneration == e.generation) return deliverQuote(req, handle, *e.outblob, size, off);

  // The order of the kernel's checks: no report data at all (tsm.c), a
  // request of the provider's still in flight, then report data of any
  // length but 64 (tdx-guest.c).
  const bool noData = !e.committed || e.inblob.empty();
  int err = 0;
  if (!noData && requestInFlight())
    err = EBUSY;
  else if (noData || e.inblob.size() != kReportDataSize)
    err = EINVAL;
  if (err != 0) {
    log_.add("quote " + path, err);
    return (void)fuse_reply_err(req, err);
  }

  std::array<std::uint8_t, kReportDataSize> data{};
  std::copy(e.inblob.begin(), e.inblob.end(), data.begin());
  std::vector<std::uint8_t> made = sampleQuote(options_.quoteReportData.value_or(data), options_.measurements);
  if (options_.quoteSize) made.resize(*options_.quoteSize);
  if (!options_.outblobHold && !options_.holdUntilSignalled) {
    log_.add("quote " + path, made.size() > kOutblobMax ? EFBIG : 0);
    e.outblob = made;
    e.outblobGeneration = e.generation;
    return deliverQuote(req, handle, std::move(made), size, off);
  }

  // The kernel sleeps, a second at a time, until the host has answered or
  // its timeout has passed; a signal ends the sleep early. Either way the
  // request stays the host's until the host is done.
  const auto now = HeldRequests::Clock::now();
  const auto hostDone =
      options_.holdUntilSignalled ? HeldRequests::Clock::time_point::max() : now + *options_.outblobHold;
  const auto timeout = now + options_.outblobTimeout;
  inFlightUntil_ = hostDone;
  if (!options_.heldPidPath.empty()) {
    const std::string pid = std::to_string(fuse_req_ctx(req)->pid) + "\n";
    const int fd = ::open(options_.heldPidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
    }
  }
  log_.add("hold " + path);
  const bool timesOut = hostDone > timeout;
  const std::uint64_t generation = e.generation;
  held_.hold(req, std::min(hostDone, timeout),
             [this, handle, size, off, timesOut, made, generation](fuse_req_t held, HeldRequests::Outcome outcome) {
               const std::lock_guard<std::mutex> lock(mutex_);
               answerHeld(held, outcome, {handle, size, off}, timesOut, made, generation);
             });
}

void TsmReportFs::answerHeld(fuse_req_t req, HeldRequests::Outcome outcome, const HeldRead& read, bool timedOut,
                             std::vector<std::uint8_t> made, std::uint64_t generation) {
  const auto h = handles_.find(read.handle);
  const auto e = h == handles_.end() ? entries_.end() : entries_.find(h->second.entry);
  const std::string path = h == handles_.end() ? std::string("(closed)/outblob") : pathOf(h->second);
  int err = 0;
  if (outcome == HeldRequests::Outcome::kInterrupted)
    err = EINTR;
  else if (timedOut)
    err = ETIMEDOUT;
  else if (e == entries_.end())
    err = ENOENT;
  if (err != 0) {
    // No quote came of it: the next read asks again.
    log_.add((err == EINTR ? "interrupt " : err == ETIMEDOUT ? "timeout " : "quote ") + path, err);
    return (void)fuse_reply_err(req, err);
  }
  inFlightUntil_.reset();
  log_.add("quote " + path, made.size() > kOutblobMax ? EFBIG : 0);
  e->second.outblob = made;
  e->second.outblobGeneration = generation;
  deliverQuote(req, read.handle, std::move(made), read.size, read.off);
}

void TsmReportFs::deliverQuote(fuse_req_t req, std::uint64_t handle, std::vector<std::uint8_t> made, size_t size,
                               off_t off) {
  if (made.size() > kOutblobMax) return (void)fuse_reply_err(req, EFBIG);
  Handle& h = handles_.at(handle);
  h.content = std::move(made);
  h.filled = true;
  replyRead(req, h.content, size, off);
}

void TsmReportFs::write(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto it = handles_.find(fi->fh);
  if (it == handles_.end() || !it->second.writing) return (void)fuse_reply_err(req, EBADF);
  Handle& h = it->second;
  const std::string path = pathOf(h);
  // configfs commits at the close once any write was tried, even one that
  // failed.
  h.dirty = true;
  int err = 0;
  if (off < 0)
    err = EINVAL;
  else if (options_.faultErrno(FaultStep::kInblobWrite) != 0)
    err = options_.faultErrno(FaultStep::kInblobWrite);
  else if (static_cast<std::size_t>(off) > kInblobMax || size > kInblobMax - static_cast<std::size_t>(off))
    err = EFBIG;
  log_.add("write " + path + " " + std::to_string(size) + "@" + std::to_string(off), err);
  if (err != 0) return (void)fuse_reply_err(req, err);
  const auto start = static_cast<std::size_t>(off);
  if (h.written.size() < start + size) h.written.resize(start + size);
  std::memcpy(h.written.data() + start, buf, size);
  fuse_reply_write(req, size);
}

std::string TsmReportFs::pathOf(const Handle& handle) const {
  const auto entry = entries_.find(handle.entry);
  return (entry == entries_.end() ? std::string("(removed)") : entry->second.name) + "/" +
         std::string(kAttributes[handle.attribute].name);
}

void TsmReportFs::commit(Handle& handle) {
  auto entry = entries_.find(handle.entry);
  handle.dirty = false;
  if (entry == entries_.end()) return;
  Entry& e = entry->second;
  e.inblob = handle.written;
  e.committed = true;
  ++e.generation;
  log_.add("commit " + e.name + "/inblob " +
           (handle.written.empty() ? std::string("empty") : toLowerHex(handle.written)) + " generation " +
           std::to_string(e.generation));
}

void TsmReportFs::flush(fuse_req_t req, fuse_file_info* fi) {
  auto it = handles_.find(fi->fh);
  if (it == handles_.end()) return (void)fuse_reply_err(req, EBADF);
  Handle& h = it->second;
  // Only closes of written files are of interest: that is where configfs
  // commits. It does so when the file is released; the emulator does at the
  // flush of close(2), since FUSE sends the release only after close has
  // returned, and a commit must be complete by then as it is in configfs.
  if (!h.writing) return (void)fuse_reply_err(req, 0);
  const std::string path = pathOf(h);
  const int err = options_.faultErrno(FaultStep::kInblobClose);
  log_.add("close " + path + (callerIsExiting(req) ? " at exit" : ""), err);
  if (err != 0) {
    h.dirty = false;  // the write is lost, as a failed commit would lose it
    return (void)fuse_reply_err(req, err);
  }
  if (h.dirty) commit(h);
  fuse_reply_err(req, 0);
}

void TsmReportFs::release(fuse_req_t req, fuse_file_info* fi) {
  handles_.erase(fi->fh);
  fuse_reply_err(req, 0);
}

void TsmReportFs::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
  const Node n = node(ino);
  if (n.attribute != kNoAttribute) return (void)fuse_reply_err(req, ENOTDIR);
  std::vector<std::pair<std::string, struct stat>> items;
  auto add = [&](std::string name, fuse_ino_t i) { items.emplace_back(std::move(name), attributes(i, node(i))); };
  add(".", ino);
  add("..", FUSE_ROOT_ID);
  if (n.entry == nullptr) {
    for (const auto& [i, entry] : entries_) add(entry.name, i);
  } else {
    for (std::size_t a = 0; a < kAttributes.size(); ++a) add(std::string(kAttributes[a].name), ino + 1 + a);
  }
  replyDirectory(req, items, size, off);
}

void TsmReportFs::refuseCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  // configfs lets no one create files; the kernel answers EACCES.
  const Node n = node(parent);
  const std::string dir = n.entry == nullptr ? std::string() : n.entry->name + "/";
  log_.add("create " + dir + name + " " + octalMode(mode), EACCES);
  fuse_reply_err(req, EACCES);
}

void TsmReportFs::refuseNameChange(fuse_req_t req, fuse_ino_t parent, const char* name, const char* step) {
  // The VFS refuses both where the directory has no such operation.
  const Node n = node(parent);
  const std::string dir = n.entry == nullptr ? std::string() : n.entry->name + "/";
  log_.add(std::string(step) + " " + dir + name, EPERM);
  fuse_reply_err(req, EPERM);
}

const fuse_lowlevel_ops& TsmReportFs::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    // The kernel hands over the mode of mkdir unmasked, for the log.
    o.init = [](void*, fuse_conn_info* conn) {
      if ((conn->capable & FUSE_CAP_DONT_MASK) != 0) conn->want |= FUSE_CAP_DONT_MASK;
    };
    o.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      locked<&TsmReportFs::lookup>(req, parent, name);
    };
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { locked<&TsmReportFs::getattr>(req, ino); };
    // Truncation at open (O_TRUNC) changes nothing: a write buffer starts
    // empty anyway.
    o.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) {
      locked<&TsmReportFs::getattr>(req, ino);
    };
    o.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
      locked<&TsmReportFs::mkdir>(req, parent, name, mode);
    };
    o.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      locked<&TsmReportFs::rmdir>(req, parent, name);
    };
    o.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { locked<&TsmReportFs::open>(req, ino, fi); };
    o.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
      locked<&TsmReportFs::read>(req, size, off, fi);
    };
    o.write = [](fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
      locked<&TsmReportFs::write>(req, buf, size, off, fi);
    };
    o.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { locked<&TsmReportFs::flush>(req, fi); };
    o.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { locked<&TsmReportFs::release>(req, fi); };
    o.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
      locked<&TsmReportFs::readdir>(req, ino, size, off);
    };
    o.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info*) {
      locked<&TsmReportFs::refuseCreate>(req, parent, name, mode);
    };
    o.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
      locked<&TsmReportFs::refuseCreate>(req, parent, name, mode);
    };
    o.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
      locked<&TsmReportFs::refuseNameChange>(req, parent, name, "unlink");
    };
    o.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t, const char*, unsigned) {
      locked<&TsmReportFs::refuseNameChange>(req, parent, name, "rename");
    };
    o.statfs = [](fuse_req_t req, fuse_ino_t) { replyConfigfsStatfs(req); };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
