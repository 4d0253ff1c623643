/*
 * Keeps a flat directory of in-memory files, keyed by inode number, and serves it through FUSE
 * low-level callbacks; operations() routes each callback to the instance in the request's
 * userdata. A file comes either from seed, before the command runs, or from create, called by the
 * command. Only files from create are marked created, and only they consult the fault options at
 * creation, write and close, each of which is logged. Inode numbers come from a counter that
 * starts after the root and is never reused. Names are found by a linear scan.
 */
#include "emulator/output_fs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tdx::emulator {

OutputFs& OutputFs::of(fuse_req_t req) { return *static_cast<OutputFs*>(fuse_req_userdata(req)); }

void OutputFs::seed(const std::string& name, std::vector<std::uint8_t> content, mode_t mode) {
  // A seeded file belongs to uid and gid 0 and has created false, so no fault applies to it; its
  // mode keeps only the permission bits, and attributes adds the file type.
  files_[nextIno_++] = File{name, mode & 07777, 0, 0, std::move(content), false};
}

OutputFs::File* OutputFs::find(fuse_ino_t ino) {
  const auto it = files_.find(ino);
  return it == files_.end() ? nullptr : &it->second;
}

// Returns 0 when no file has the name; the counter never hands out 0. If two files share a name,
// the map's order makes the lowest inode win.
fuse_ino_t OutputFs::named(const std::string& name) const {
  const auto it = std::find_if(files_.begin(), files_.end(), [&](const auto& f) { return f.second.name == name; });
  return it == files_.end() ? 0 : it->first;
}

// The root is a synthetic directory with two links. Any other inode must be in files_, since at()
// throws otherwise, so callers check first.
struct stat OutputFs::attributes(fuse_ino_t ino) const {
  struct stat st {};
  st.st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
    return st;
  }
  const File& f = files_.at(ino);
  st.st_mode = S_IFREG | f.mode;
  st.st_nlink = 1;
  st.st_uid = f.uid;
  st.st_gid = f.gid;
  st.st_size = static_cast<off_t>(f.data.size());
  return st;
}

void OutputFs::replyEntry(fuse_req_t req, fuse_ino_t ino) const {
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = attributes(ino);
  fuse_reply_entry(req, &e);
}

void OutputFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  // The directory is flat, so any parent but the root is refused with ENOTDIR.
  if (parent != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
  const fuse_ino_t ino = named(name);
  if (ino == 0) return (void)fuse_reply_err(req, ENOENT);
  replyEntry(req, ino);
}

void OutputFs::getattr(fuse_req_t req, fuse_ino_t ino) {
  // The root has no entry in files_, so it is let through apart.
  if (ino != FUSE_ROOT_ID && find(ino) == nullptr) return (void)fuse_reply_err(req, ENOENT);
  const struct stat st = attributes(ino);
  fuse_reply_attr(req, &st, 0);
}

void OutputFs::setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet) {
  File* f = find(ino);
  // For an unknown inode, getattr gives the reply: ENOENT, or the root's attributes for the root.
  if (f == nullptr) return getattr(req, ino);
  if ((toSet & FUSE_SET_ATTR_MODE) != 0) f->mode = attr->st_mode & 07777;
  if ((toSet & FUSE_SET_ATTR_UID) != 0) f->uid = attr->st_uid;
  if ((toSet & FUSE_SET_ATTR_GID) != 0) f->gid = attr->st_gid;
  // A size change truncates or extends the file; resize fills any extension with zero bytes.
  if ((toSet & FUSE_SET_ATTR_SIZE) != 0) f->data.resize(static_cast<std::size_t>(attr->st_size));
  getattr(req, ino);
}

void OutputFs::create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  if (parent != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
  // The create fault is looked up and logged, with the requested mode in octal, before anything is
  // made; a nonzero errno leaves no file behind.
  const int err = options_.faultErrno(FaultStep::kOutputCreate);
  log_.add(std::string("output create ") + octalMode(mode & 07777), err);
  if (err != 0) return (void)fuse_reply_err(req, err);
  const fuse_ctx* ctx = fuse_req_ctx(req);
  const fuse_ino_t ino = nextIno_++;
  // The owner is the caller's uid and gid from the request context; created is true, so the write
  // and close faults apply.
  files_[ino] = File{name, mode & 07777, ctx->uid, ctx->gid, {}, true};
  // Direct I/O makes each write(2) of the command arrive here as its own write call, unbuffered.
  fi->direct_io = 1;
  fuse_entry_param e{};
  e.ino = ino;
  e.attr = attributes(ino);
  fuse_reply_create(req, &e, fi);
}

void OutputFs::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  if (find(ino) == nullptr) return (void)fuse_reply_err(req, ENOENT);
  fi->direct_io = 1;
  fuse_reply_open(req, fi);
}

void OutputFs::read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
  const File* f = find(ino);
  if (f == nullptr) return (void)fuse_reply_err(req, ENOENT);
  replyRead(req, f->data, size, off);
}

void OutputFs::write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off) {
  File* f = find(ino);
  if (f == nullptr) return (void)fuse_reply_err(req, ENOENT);
  // Only a created file consults the write fault. A nonzero errno is logged with the size and
  // returned, and the file stays unchanged.
  if (f->created && options_.faultErrno(FaultStep::kOutputWrite) != 0) {
    log_.add("output write " + std::to_string(size), options_.faultErrno(FaultStep::kOutputWrite));
    return (void)fuse_reply_err(req, options_.faultErrno(FaultStep::kOutputWrite));
  }
  // Replies that 0 bytes were accepted, and stores nothing.
  if (f->created && options_.outputWriteAcceptsNothing) {
    log_.add("output write " + std::to_string(size) + " accepted 0");
    return (void)fuse_reply_write(req, 0);
  }
  // The file grows to off+size, and any gap is filled with zeros. For example, 4 bytes at offset
  // 10 on a 6-byte file make 14 bytes, with bytes 6 to 9 zero.
  const auto start = static_cast<std::size_t>(off);
  if (f->data.size() < start + size) f->data.resize(start + size);
  std::memcpy(f->data.data() + start, buf, size);
  fuse_reply_write(req, size);
}

void OutputFs::flush(fuse_req_t req, fuse_ino_t ino) {
  const File* f = find(ino);
  // For an unknown or seeded file, flush replies success; for a created file it returns the close
  // fault and logs the close.
  const int err = f != nullptr && f->created ? options_.faultErrno(FaultStep::kOutputClose) : 0;
  if (f != nullptr && f->created) log_.add("output close", err);
  fuse_reply_err(req, err);
}

void OutputFs::rename(fuse_req_t req, const char* name, const char* newName) {
  const fuse_ino_t ino = named(name);
  if (ino == 0) return (void)fuse_reply_err(req, ENOENT);
  // Renaming over another file first drops that file, so the name stays unique; renaming a file to
  // its own name keeps it.
  if (const fuse_ino_t old = named(newName); old != 0 && old != ino) files_.erase(old);
  files_[ino].name = newName;
  log_.add(std::string("output rename over ") + newName);
  fuse_reply_err(req, 0);
}

void OutputFs::unlink(fuse_req_t req, const char* name) {
  const fuse_ino_t ino = named(name);
  if (ino == 0) return (void)fuse_reply_err(req, ENOENT);
  files_.erase(ino);
  log_.add("output unlink");
  fuse_reply_err(req, 0);
}

void OutputFs::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) {
  if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
  std::vector<std::pair<std::string, struct stat>> items;
  items.emplace_back(".", attributes(FUSE_ROOT_ID));
  items.emplace_back("..", attributes(FUSE_ROOT_ID));
  // Lists ".", "..", then each file in inode order; replyDirectory gets the requested size and
  // offset.
  for (const auto& [i, f] : files_) items.emplace_back(f.name, attributes(i));
  replyDirectory(req, items, size, off);
}

const fuse_lowlevel_ops& OutputFs::operations() {
  // Built once, on the first call, and shared by every OutputFs. The lambdas capture nothing, so
  // they convert to the function pointers FUSE wants and find their instance through of(req).
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) { of(req).lookup(req, parent, name); };
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { of(req).getattr(req, ino); };
    o.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
      of(req).setattr(req, ino, attr, toSet);
    };
    o.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
      of(req).create(req, parent, name, mode, fi);
    };
    o.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { of(req).open(req, ino, fi); };
    o.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
      of(req).read(req, ino, size, off);
    };
    o.write = [](fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
      of(req).write(req, ino, buf, size, off);
    };
    o.flush = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { of(req).flush(req, ino); };
    // Release only succeeds; the close fault is given at flush.
    o.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
    // The parent inodes and flags are ignored, because one directory makes names enough.
    o.rename = [](fuse_req_t req, fuse_ino_t, const char* name, fuse_ino_t, const char* newName, unsigned) {
      of(req).rename(req, name, newName);
    };
    o.unlink = [](fuse_req_t req, fuse_ino_t, const char* name) { of(req).unlink(req, name); };
    o.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
      of(req).readdir(req, ino, size, off);
    };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
