/*
 * Serves one read-only file as the root of a FUSE mount. getattr reports the size of the content,
 * the mode given and the time of construction; open refuses any access but read-only; read answers
 * from the copied content.
 */
#include "emulator/sysfs_file.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace tdx::emulator {

// The content is copied, so the caller's bytes need not outlive the object. The time taken here
// serves as atime, mtime and ctime.
SysfsFile::SysfsFile(Bytes content, mode_t mode) : content_(content.begin(), content.end()), mode_(mode) {
  ::clock_gettime(CLOCK_REALTIME, &made_);
}

SysfsFile& SysfsFile::of(fuse_req_t req) { return *static_cast<SysfsFile*>(fuse_req_userdata(req)); }

struct stat SysfsFile::attributes() const {
  struct stat st {};
  // The root inode is the file itself; uid and gid stay 0 through zero-initialisation.
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFREG | mode_;
  st.st_nlink = 1;
  st.st_size = static_cast<off_t>(content_.size());
  st.st_atim = st.st_mtim = st.st_ctim = made_;
  return st;
}

const fuse_lowlevel_ops& SysfsFile::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
      if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
      const struct stat st = of(req).attributes();
      fuse_reply_attr(req, &st, 0);
    };
    o.open = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
      // kernfs: a file without a write operation cannot be opened to write.
      if ((fi->flags & O_ACCMODE) != O_RDONLY) return (void)fuse_reply_err(req, EACCES);
      fi->direct_io = 1;
      fuse_reply_open(req, fi);
    };
    o.read = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
      // A negative offset is refused before any slice of the content is taken.
      if (off < 0) return (void)fuse_reply_err(req, EINVAL);
      replyRead(req, of(req).content_, size, off);
    };
    o.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
