/*
 * Serves an emulated configfs TSM report tree over FUSE's low-level interface: the root holds
 * report entries that mkdir makes and rmdir removes, and each entry holds the six attributes the
 * kernel gives it. Entries live in entries_, keyed by a base inode, and node() maps any inode back
 * to its entry and attribute through that base. open() either snapshots an attribute's content or
 * starts an empty write buffer in handles_; read() and write() work only on such a handle, and
 * flush() commits a written buffer to its entry, bumping the generation. Steps and the errno that
 * options_ injects into them are recorded in log_.
 */
#include "testing/emulator/tsm_report_fs.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "support/text.h"
#include "testing/quote_builder.h"

namespace tdx::emulator {
namespace {

// One attribute of a report entry: its file mode and whether it may be opened for reading and for
// writing.
struct AttributeInfo {
  std::string_view name;
  unsigned mode;
  bool readable;
  bool writable;
};

// The attributes of a report entry with the modes the kernel gives them
// (drivers/virt/coco/tsm.c): binary attributes are write-only or read-only.
constexpr std::array<AttributeInfo, 6> kAttributes = {{
    {"inblob", 0200, false, true},
    {"outblob", 0444, true, false},
    {"auxblob", 0444, true, false},
    {"provider", 0444, true, false},
    {"generation", 0444, true, false},
    {"privlevel", 0644, true, true},
}};
// Indices into kAttributes; they must follow its order, since inode base + 1 + index names the
// attribute.
constexpr std::size_t kInblob = 0;
constexpr std::size_t kOutblob = 1;
constexpr std::size_t kProvider = 3;
constexpr std::size_t kGeneration = 4;
constexpr std::size_t kPrivlevel = 5;
// Used as node()'s attribute for a directory; kNoAttribute + 1 marks an inode that names nothing.
constexpr std::size_t kNoAttribute = kAttributes.size();

// An entry's directory has inode base, its attribute i inode base + 1 + i.
constexpr fuse_ino_t kInoStride = 8;
// Keeps an entry's last attribute inode below the next entry's base, so node() never attributes it
// to the wrong entry.
static_assert(kInoStride > kAttributes.size());

// inblob holds at most this many bytes (TSM_INBLOB_MAX); a write past it
// fails as configfs fails it, with EFBIG.
constexpr std::size_t kInblobMax = 64;

// Content of provider, with the line end the kernel gives it.
constexpr std::string_view kProviderName = "tdx_guest\n";

// What another writer commits to inblob.
constexpr std::uint8_t kOtherWriterByte = 0xee;

// Copies the characters only, with no terminating NUL.
std::vector<std::uint8_t> bytesOf(std::string_view text) { return {text.begin(), text.end()}; }

}  // namespace

// Recovers the instance from the session's user data, so the session must be created with this
// object as that data.
TsmReportFs& TsmReportFs::of(fuse_req_t req) { return *static_cast<TsmReportFs*>(fuse_req_userdata(req)); }

// entries_ is ordered by inode, that is, by creation, so the names are sorted to give a stable
// order.
std::vector<std::string> TsmReportFs::entryNames() const {
  std::vector<std::string> names;
  for (const auto& [ino, entry] : entries_) names.push_back(entry.name);
  std::sort(names.begin(), names.end());
  return names;
}

// upper_bound finds the first base above ino, and the entry before it has the largest base not
// above ino. For example, with an entry at base 8, inode 11 gives offset 3, which is attribute 2
// (auxblob), and inode 15 gives offset 7, which names nothing. An inode below every base also
// names nothing.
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

// Root, entry directories and attributes each get a mode; an unknown node is treated as the root,
// so callers reject it first where it matters.
struct stat TsmReportFs::attributes(fuse_ino_t ino, const Node& n) {
  struct stat st {};
  st.st_ino = ino;
  if (n.entry == nullptr) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else if (n.attribute == kNoAttribute) {
    // An entry directory shows the mode that mkdir kept after applying the umask.
    st.st_mode = S_IFDIR | n.entry->mode;
    st.st_nlink = 2;
  } else {
    // configfs reports no size for its attributes; readers read to the end.
    st.st_mode = S_IFREG | kAttributes[n.attribute].mode;
    st.st_nlink = 1;
  }
  return st;
}

// Serves both lookup and mkdir.
void TsmReportFs::replyEntry(fuse_req_t req, fuse_ino_t ino) {
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = attributes(ino, node(ino));
  // No caching: every step of the tool reaches the emulator.
  e.attr_timeout = 0;
  e.entry_timeout = 0;
  fuse_reply_entry(req, &e);
}

// The content a read handle snapshots at open; auxblob, and inblob (which is never opened for
// reading), are empty.
std::vector<std::uint8_t> TsmReportFs::contentOf(const Entry& entry, std::size_t attribute) const {
  switch (attribute) {
    case kOutblob: {
      if (options_.emptyQuote) return {};
      // The quote is built from inblob cut or zero-padded to 64 bytes, so an empty inblob gives 64
      // zero bytes of report data.
      std::array<std::uint8_t, kInblobMax> data{};
      std::copy_n(entry.inblob.begin(), std::min(entry.inblob.size(), data.size()), data.begin());
      return testing::sampleQuote(data);
    }
    case kProvider: return bytesOf(kProviderName);
    case kGeneration: {
      const std::string number = std::to_string(entry.generation);
      switch (options_.generationForm) {
        case GenerationForm::kPlain: return bytesOf(number + "\n");
        case GenerationForm::kTrailingLineFeeds: return bytesOf(number + "\n\n\n");
        case GenerationForm::kLeadingBlank: return bytesOf(" " + number + "\n");
      }
      // Only reached if generationForm holds a value outside the enumeration.
      return {};
    }
    case kPrivlevel: return bytesOf("0\n");
    default: return {};  // auxblob: TDX gives none
  }
}

// An attribute or an unknown parent is answered with ENOTDIR. Names under the root are searched
// linearly among the entries; names under an entry map to parent + 1 + their index.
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

// A directory or attribute always answers; only an inode that names nothing gets ENOENT.
void TsmReportFs::getattr(fuse_req_t req, fuse_ino_t ino) {
  const Node n = node(ino);
  if (n.attribute > kNoAttribute) return (void)fuse_reply_err(req, ENOENT);
  const struct stat st = attributes(ino, n);
  fuse_reply_attr(req, &st, 0);
}

// The counter counts every call, failed ones included, so eexistAttempts = 2 makes calls 1 and 2
// fail whatever their names. The order of checks decides which errno wins: wrong parent, then the
// forced EEXIST, then mkdirErrno, then a real duplicate name.
void TsmReportFs::mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  ++mkdirCalls_;
  std::string line = std::string("mkdir ") + name + " " + octalMode(mode);
  int err = 0;
  if (parent != FUSE_ROOT_ID) {
    err = EPERM;  // a report entry holds attributes only
  } else if (mkdirCalls_ <= options_.eexistAttempts) {
    err = EEXIST;
  } else if (options_.mkdirErrno != 0) {
    err = options_.mkdirErrno;
  } else {
    for (const auto& [ino, entry] : entries_) {
      if (entry.name == name) err = EEXIST;
    }
  }
  log_.add(line, err);
  if (err != 0) return (void)fuse_reply_err(req, err);
  // Each new entry takes a fresh block of kInoStride inodes; bases are never reused after rmdir.
  const fuse_ino_t ino = nextIno_;
  nextIno_ += kInoStride;
  // The kernel hands over the mode unmasked (FUSE_CAP_DONT_MASK); the mask
  // applies to the directory made, as it would in configfs.
  const unsigned kept = mode & ~fuse_req_ctx(req)->umask & 07777U;
  // A new entry starts at the configured generation with an empty inblob.
  entries_[ino] = Entry{name, kept, options_.initialGeneration, {}};
  replyEntry(req, ino);
}

// A missing entry takes precedence over an injected rmdirErrno. Open handles of a removed entry
// keep its base: pathOf shows "(removed)" and commit drops their writes.
void TsmReportFs::rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.second.name == name; });
  int err = 0;
  if (parent != FUSE_ROOT_ID || it == entries_.end())
    err = ENOENT;
  else if (options_.rmdirErrno != 0)
    err = options_.rmdirErrno;
  log_.add(std::string("rmdir ") + name, err);
  if (err != 0) return (void)fuse_reply_err(req, err);
  entries_.erase(it);
  fuse_reply_err(req, 0);
}

// Directories and unknown inodes are refused with EISDIR. Any access but O_RDONLY makes a write
// handle, and ino - 1 - attribute recovers the entry's base.
void TsmReportFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Node n = node(ino);
  if (n.entry == nullptr || n.attribute >= kNoAttribute) return (void)fuse_reply_err(req, EISDIR);
  const AttributeInfo& info = kAttributes[n.attribute];
  const std::string path = n.entry->name + "/" + std::string(info.name);
  const int access = fi->flags & O_ACCMODE;
  Handle h{ino - 1 - n.attribute, n.attribute, access != O_RDONLY, {}, 0, {}, false};

  if (h.writing) {
    int err = 0;
    // O_RDWR needs both directions, so only privlevel allows it; inblob's injected open error
    // applies to write opens only.
    if (!info.writable || (access == O_RDWR && !info.readable))
      err = EACCES;
    else if (n.attribute == kInblob)
      err = options_.inblobOpenErrno;
    log_.add("open " + path + (access == O_RDWR ? " read-write" : " write"), err);
    if (err != 0) return (void)fuse_reply_err(req, err);
  } else {
    int err = 0;
    if (!info.readable) {
      err = EACCES;
    } else if (n.attribute == kGeneration) {
      // Generation read opens are numbered from 1, and an error for a number is deferred: the open
      // succeeds and the later read() fails.
      const auto fail = options_.generationReadErrno.find(++generationReads_);
      if (fail != options_.generationReadErrno.end()) h.readErrno = fail->second;
    } else if (n.attribute == kOutblob) {
      h.readErrno = options_.outblobErrno;
    } else if (n.attribute == kProvider) {
      h.readErrno = options_.providerErrno;
    }
    // The log shows the deferred errno too, since the failing read itself is not logged.
    log_.add("read " + path, err != 0 ? err : h.readErrno);
    if (err != 0) return (void)fuse_reply_err(req, err);
    // The other writer commits before the snapshot, so this very read already sees the 64 bytes of
    // 0xee and the raised generation.
    if (options_.otherWriterAt == info.name) {
      n.entry->inblob.assign(kInblobMax, kOtherWriterByte);
      ++n.entry->generation;
      log_.add("other-writer " + n.entry->name + " generation " + std::to_string(n.entry->generation));
    }
    // Content is fixed at open; later commits do not change what this handle reads.
    h.content = contentOf(*n.entry, n.attribute);
  }
  const std::uint64_t id = nextHandle_++;
  handles_[id] = std::move(h);
  fi->fh = id;
  // direct_io keeps the page cache out, so with no size reported every read reaches read() until
  // it returns nothing.
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

// Serves the open-time snapshot. For example, "7\n" read at offset 0 with size 4096 returns 2
// bytes, and at offset 2 returns 0 bytes, the end of file.
void TsmReportFs::read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi) {
  auto it = handles_.find(fi->fh);
  if (it == handles_.end() || it->second.writing) return (void)fuse_reply_err(req, EBADF);
  const Handle& h = it->second;
  if (h.readErrno != 0) return (void)fuse_reply_err(req, h.readErrno);
  if (off < 0) return (void)fuse_reply_err(req, EINVAL);
  const auto start = static_cast<std::size_t>(off);
  if (start >= h.content.size()) return (void)fuse_reply_buf(req, nullptr, 0);
  fuse_reply_buf(req, reinterpret_cast<const char*>(h.content.data() + start),
                 std::min(size, h.content.size() - start));
}

// Only inblob is bounded. The EFBIG check is written as size > 64 - off so it cannot overflow: off
// 60 with size 8 gives 8 > 4 and fails, while off 0 with size 64 fits.
void TsmReportFs::write(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  auto it = handles_.find(fi->fh);
  if (it == handles_.end() || !it->second.writing) return (void)fuse_reply_err(req, EBADF);
  Handle& h = it->second;
  const std::string path = pathOf(h);
  int err = 0;
  if (off < 0)
    err = EINVAL;
  else if (h.attribute == kInblob && options_.inblobWriteErrno != 0)
    err = options_.inblobWriteErrno;
  else if (h.attribute == kInblob &&
           (static_cast<std::size_t>(off) > kInblobMax || size > kInblobMax - static_cast<std::size_t>(off)))
    err = EFBIG;
  log_.add("write " + path + " " + std::to_string(size) + "@" + std::to_string(off), err);
  if (err != 0) return (void)fuse_reply_err(req, err);
  const auto start = static_cast<std::size_t>(off);
  // The buffer grows to cover the write, and any gap before off is zero-filled by resize.
  if (h.written.size() < start + size) h.written.resize(start + size);
  std::memcpy(h.written.data() + start, buf, size);
  h.dirty = true;
  fuse_reply_write(req, size);
}

// A handle whose entry was removed still yields a path for the log.
std::string TsmReportFs::pathOf(const Handle& handle) const {
  const auto entry = entries_.find(handle.entry);
  return (entry == entries_.end() ? std::string("(removed)") : entry->second.name) + "/" +
         std::string(kAttributes[handle.attribute].name);
}

// inblob takes the whole written buffer, replacing rather than merging; a commit to privlevel
// stores nothing but still bumps the generation. dirty is cleared first, so a removed entry also
// counts as committed.
void TsmReportFs::commit(Handle& handle) {
  auto entry = entries_.find(handle.entry);
  handle.dirty = false;
  if (entry == entries_.end()) return;
  Entry& e = entry->second;
  if (handle.attribute == kInblob) e.inblob = handle.written;
  ++e.generation;
  log_.add("commit " + e.name + "/" + std::string(kAttributes[handle.attribute].name) + " " +
           toLowerHex(handle.written) + " generation " + std::to_string(e.generation));
}

// A descriptor may be flushed more than once; only the first flush after a write commits, because
// commit clears dirty, though every flush is logged.
void TsmReportFs::flush(fuse_req_t req, fuse_file_info* fi) {
  auto it = handles_.find(fi->fh);
  if (it == handles_.end()) return (void)fuse_reply_err(req, EBADF);
  Handle& h = it->second;
  // Only closes of written files are of interest: that is where configfs
  // commits, and where a close can fail.
  if (!h.writing) return (void)fuse_reply_err(req, 0);
  const std::string path = pathOf(h);
  // Only inblob's close can be made to fail.
  const int err = h.attribute == kInblob ? options_.inblobCloseErrno : 0;
  log_.add("close " + path + (callerIsExiting(req) ? " at exit" : ""), err);
  if (err != 0) {
    h.dirty = false;  // the write is lost, as a failed commit loses it
    return (void)fuse_reply_err(req, err);
  }
  if (h.dirty) commit(h);
  fuse_reply_err(req, 0);
}

// Dropping the handle does not commit; writes reach the entry only through flush.
void TsmReportFs::release(fuse_req_t req, fuse_file_info* fi) {
  handles_.erase(fi->fh);
  fuse_reply_err(req, 0);
}

// "." is the node itself and ".." is always the root. Unknown inodes get ENOTDIR.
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
  // Offsets are item numbers: entry i is followed by offset i + 1.
  std::vector<char> buf(size);
  std::size_t used = 0;
  // Resumes at item off, and a negative off starts from 0. fuse_add_direntry reports the size an
  // item needs even when it does not fit, so the loop stops at the first item that does not fit
  // and the next call resumes there.
  for (std::size_t i = off < 0 ? 0 : static_cast<std::size_t>(off); i < items.size(); ++i) {
    const std::size_t need = fuse_add_direntry(req, buf.data() + used, size - used, items[i].first.c_str(),
                                               &items[i].second, static_cast<off_t>(i + 1));
    if (need > size - used) break;
    used += need;
  }
  fuse_reply_buf(req, buf.data(), used);
}

// Serves both create and mknod, logging the path the caller attempted.
void TsmReportFs::refuseCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  // configfs lets no one create files; the kernel answers EACCES.
  const Node n = node(parent);
  const std::string dir = n.entry == nullptr ? std::string() : n.entry->name + "/";
  log_.add("create " + dir + name + " " + octalMode(mode), EACCES);
  fuse_reply_err(req, EACCES);
}

// Built once and shared; each handler forwards to the instance through of(req).
const fuse_lowlevel_ops& TsmReportFs::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    // Asks the kernel to pass modes unmasked, so mkdir applies the caller's umask itself.
    o.init = [](void*, fuse_conn_info* conn) {
      if ((conn->capable & FUSE_CAP_DONT_MASK) != 0) conn->want |= FUSE_CAP_DONT_MASK;
    };
    o.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) { of(req).lookup(req, parent, name); };
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { of(req).getattr(req, ino); };
    // Truncation at open (O_TRUNC) changes nothing: a write buffer starts
    // empty anyway.
    o.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) { of(req).getattr(req, ino); };
    o.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
      of(req).mkdir(req, parent, name, mode);
    };
    o.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) { of(req).rmdir(req, parent, name); };
    o.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { of(req).open(req, ino, fi); };
    o.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
      of(req).read(req, size, off, fi);
    };
    o.write = [](fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
      of(req).write(req, buf, size, off, fi);
    };
    o.flush = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { of(req).flush(req, fi); };
    o.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) { of(req).release(req, fi); };
    o.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
      of(req).readdir(req, ino, size, off);
    };
    o.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info*) {
      of(req).refuseCreate(req, parent, name, mode);
    };
    o.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t) {
      of(req).refuseCreate(req, parent, name, mode);
    };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
