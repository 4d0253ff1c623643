/*
 * Serves the TSM report tree over the FUSE low-level API by mapping inodes to the model's entries
 * and attributes and forwarding each operation to TsmReportCore. Every callback in operations()
 * goes through locked(), which finds the instance in the request's userdata and runs the member
 * function with mutex_ held. mkdir gives each entry a block of kInoStride inodes, the directory at
 * the base and its attributes after it, and node() decodes any inode back through inodes_. A read
 * the model says must wait is handed to held_, whose callback takes the lock again and answers
 * through answerRead.
 */
#include "emulator/tsm_report_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "emulator/configfs_root.h"

namespace tdx::emulator {

namespace {

// An entry's directory has inode base, its attribute i inode base + 1 + i.
constexpr fuse_ino_t kInoStride = 8;
// Attribute offsets 1..N must stay below the next entry's base, so at most seven attributes fit in
// a stride of eight.
static_assert(kInoStride > kTsmAttributes.size());

}  // namespace

// host_, provider_ and core_ are built in declaration order, each from the one before, so that
// order in the class must stay; mounted_ is read once here and never changes.
TsmReportFs::TsmReportFs(const EmulatorOptions& options, const MeasurementRegisters& registers, ActivityLog& log)
    : options_(options),
      host_(hostOptionsOf(options, registers)),
      provider_(host_, options.outblobTimeout),
      core_(tsmReportOptionsOf(options), options.faults, provider_, log) {
  ::clock_gettime(CLOCK_REALTIME, &mounted_);
}

// The userdata is the instance the session was made with, as operations() requires.
TsmReportFs& TsmReportFs::of(fuse_req_t req) { return *static_cast<TsmReportFs*>(fuse_req_userdata(req)); }

// All operations run one at a time under the same lock; the arguments are forwarded by value.
template <auto Method, typename... Args>
void TsmReportFs::locked(fuse_req_t req, Args... args) {
  TsmReportFs& fs = of(req);
  const std::lock_guard<std::mutex> lock(fs.mutex_);
  (fs.*Method)(req, args...);
}

std::vector<std::string> TsmReportFs::entryNames() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return core_.entryNames();
}

// The root is a default Node: valid, with no entry and no attribute. upper_bound then a step back
// finds the largest entry base not above `ino`. With entries at 2 and 10, ino 13 gives base 10 and
// offset 3, attribute index 2; ino 18 gives offset 8, past the attributes, and is invalid. Inodes
// of a removed entry fall into the previous block at too large an offset and are invalid too.
TsmReportFs::Node TsmReportFs::node(fuse_ino_t ino) {
  if (ino == FUSE_ROOT_ID) return {};
  auto it = inodes_.upper_bound(ino);
  if (it == inodes_.begin()) return {false, nullptr, std::nullopt};
  --it;
  const fuse_ino_t offset = ino - it->first;
  if (offset == 0) return {true, &it->second, std::nullopt};
  if (offset > kTsmAttributes.size()) return {false, nullptr, std::nullopt};
  return {true, &it->second, static_cast<TsmAttribute>(offset - 1)};
}

struct stat TsmReportFs::attributes(fuse_ino_t ino, const Node& n) const {
  // Everything belongs to root (uid and gid 0).
  struct stat st {};
  st.st_ino = ino;
  // The root takes the mount time; an entry's directory and its attributes take the entry's
  // creation time.
  st.st_atim = st.st_mtim = st.st_ctim = n.entry == nullptr ? mounted_ : n.entry->made;
  if (!n.attribute) {
    st.st_mode = S_IFDIR | kTsmEntryMode;
    st.st_nlink = 2;
  } else {
    // configfs reports no size for its attributes; readers read to the end.
    st.st_mode = S_IFREG | infoOf(*n.attribute).mode;
    st.st_nlink = 1;
  }
  return st;
}

// Timeouts of zero make the kernel look up and stat again on every access.
void TsmReportFs::replyEntry(fuse_req_t req, fuse_ino_t ino) {
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = attributes(ino, node(ino));
  // No caching: every step of the tool reaches the emulator.
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  fuse_reply_entry(req, &e);
}

// In the root, a name is found by a linear scan of the entries; in an entry, the attribute's inode
// is computed from the parent's. An attribute or invalid inode as parent is refused with ENOTDIR.
void TsmReportFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Node n = node(parent);
  if (!n.valid || n.attribute) return (void)fuse_reply_err(req, ENOTDIR);
  if (n.entry == nullptr) {
    for (const auto& [ino, entry] : inodes_) {
      if (entry.name == name) return replyEntry(req, ino);
    }
    return (void)fuse_reply_err(req, ENOENT);
  }
  if (const std::optional<TsmAttribute> a = tsmAttributeNamed(name))
    return replyEntry(req, parent + 1 + static_cast<fuse_ino_t>(*a));
  fuse_reply_err(req, ENOENT);
}

void TsmReportFs::getattr(fuse_req_t req, fuse_ino_t ino) {
  const Node n = node(ino);
  if (!n.valid) return (void)fuse_reply_err(req, ENOENT);
  const struct stat st = attributes(ino, n);
  fuse_reply_attr(req, &st, 0);
}

// The model accepts or refuses first, so a refused name takes no inode. nextIno_ starts at 2 and
// only grows, so the first entry gets 2 (attributes 3 onward), the next 10, and inodes are never
// reused.
void TsmReportFs::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  if (const int err = core_.makeDirectory(parent == FUSE_ROOT_ID, name, mode); err != 0)
    return (void)fuse_reply_err(req, err);
  const fuse_ino_t ino = nextIno_;
  nextIno_ += kInoStride;
  Entry& entry = inodes_[ino];
  entry.name = name;
  ::clock_gettime(CLOCK_REALTIME, &entry.made);
  replyEntry(req, ino);
}

// The entry is dropped by name after the model removes it; success is answered even if no inode
// had that name.
void TsmReportFs::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  if (const int err = core_.removeDirectory(parent == FUSE_ROOT_ID, name); err != 0)
    return (void)fuse_reply_err(req, err);
  const auto it = std::find_if(inodes_.begin(), inodes_.end(), [&](const auto& i) { return i.second.name == name; });
  if (it != inodes_.end()) inodes_.erase(it);
  fuse_reply_err(req, 0);
}

void TsmReportFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Node n = node(ino);
  // The root, an entry's directory and an invalid inode all get EISDIR.
  if (!n.valid || n.entry == nullptr || !n.attribute) return (void)fuse_reply_err(req, EISDIR);
  const int access = fi->flags & O_ACCMODE;
  // Any access mode other than O_RDONLY or O_RDWR is taken as a write.
  const FileAccess how = access == O_RDONLY ? FileAccess::kRead
                         : access == O_RDWR ? FileAccess::kReadWrite
                                            : FileAccess::kWrite;
  const TsmReportCore::Opened opened = core_.open(n.entry->name, *n.attribute, how);
  if (opened.errnum != 0) return (void)fuse_reply_err(req, opened.errnum);
  fi->fh = opened.handle;
  // direct_io bypasses the page cache, so every read reaches read() and the model.
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

// Content is cut to `size` at `off`; an error is sent as is.
void TsmReportFs::answerRead(fuse_req_t req, const TsmReportCore::ReadReply& reply, size_t size, off_t off) {
  if (reply.errnum != 0) return (void)fuse_reply_err(req, reply.errnum);
  if (reply.content != nullptr) return emulator::replyRead(req, *reply.content, size, off);
  // Copied by value because the lambda keeps it after `reply` is gone.
  const TsmReportCore::HeldQuote held = *reply.held;
  if (!options_.heldPidPath.empty()) {
    // The pid of the caller whose read is held goes to heldPidPath when one is set, replacing the
    // file; a failure to open or write is ignored.
    const std::string pid = std::to_string(fuse_req_ctx(req)->pid) + "\n";
    const int fd = ::open(options_.heldPidPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!::write(fd, pid.data(), pid.size());
      ::close(fd);
    }
  }
  // The callback runs on the holder's thread, outside locked(), so it takes mutex_ itself; the
  // model's answer to the hold, with whether the caller was interrupted, goes through answerRead
  // again.
  held_.hold(req, held.until, [this, held, size, off](fuse_req_t answered, HeldRequests::Outcome outcome) {
    const std::lock_guard<std::mutex> lock(mutex_);
    answerRead(answered, core_.answerHeld(held, outcome == HeldRequests::Outcome::kInterrupted), size, off);
  });
}

void TsmReportFs::read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
  // A negative offset cannot be cut into content and is refused with EINVAL.
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  answerRead(req, core_.read(fi->fh), size, off);
}

void TsmReportFs::write(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  const Bytes data(reinterpret_cast<const std::uint8_t*>(buf), size);
  // The model gets the offset and the bytes; on success the whole size is reported written.
  if (const int err = core_.write(fi->fh, off, data); err != 0) return (void)fuse_reply_err(req, err);
  fuse_reply_write(req, size);
}

void TsmReportFs::flush(fuse_req_t req, fuse_file_info* fi) {
  // configfs commits when the file is released; the emulator does at the
  // flush of close(2), since FUSE sends the release only after close has
  // returned, and a commit must be complete by then as it is in configfs.
  const bool atExit = core_.writes(fi->fh) && callerIsExiting(req);
  fuse_reply_err(req, core_.close(fi->fh, atExit));
}

void TsmReportFs::release(fuse_req_t req, fuse_file_info* fi) {
  core_.release(fi->fh);
  fuse_reply_err(req, 0);
}

// ".." is always the root; an attribute or invalid inode gets ENOTDIR.
void TsmReportFs::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
  const Node n = node(ino);
  if (!n.valid || n.attribute) return (void)fuse_reply_err(req, ENOTDIR);
  std::vector<std::pair<std::string, struct stat>> items;
  auto add = [&](std::string name, fuse_ino_t i) { items.emplace_back(std::move(name), attributes(i, node(i))); };
  add(".", ino);
  add("..", FUSE_ROOT_ID);
  if (n.entry == nullptr) {
    for (const auto& [i, entry] : inodes_) add(entry.name, i);
  } else {
    // An attribute's inode is the entry's base plus one plus its index, as node() decodes it.
    for (std::size_t a = 0; a < kTsmAttributes.size(); ++a) add(std::string(kTsmAttributes[a].name), ino + 1 + a);
  }
  replyDirectory(req, items, size, off);
}

void TsmReportFs::refuseCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  const Node n = node(parent);
  // The root is passed to the model as an empty entry name.
  fuse_reply_err(req, core_.refuseCreate(n.entry == nullptr ? std::string() : n.entry->name, name, mode));
}

void TsmReportFs::refuseNameChange(fuse_req_t req, fuse_ino_t parent, const char* name, const char* step) {
  const Node n = node(parent);
  fuse_reply_err(req, core_.refuseNameChange(n.entry == nullptr ? std::string() : n.entry->name, name, step));
}

const fuse_lowlevel_ops& TsmReportFs::operations() {
  // Built once on first use and shared by every session.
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
      // setattr changes nothing and answers with the current attributes, as getattr does.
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
    // Needs no lock: it reads none of the tree's state.
    o.statfs = [](fuse_req_t req, fuse_ino_t) { replyConfigfsStatfs(req); };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
