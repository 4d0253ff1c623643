/*
 * Serves a FUSE file system whose only node is the root directory. getattr answers for the root
 * inode alone, lookup finds nothing, readdir lists only "." and "..", and every attempt to make an
 * entry is refused. operations() builds its table once. Each handler reaches the mount time
 * through the request's userdata, so that userdata must be the ConfigfsRoot whose constructor
 * stamped it.
 */
#include "emulator/configfs_root.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>
#include <vector>

namespace tdx::emulator {

// The clock is read once, at construction, and the directory reports that time for as long as the
// mount lasts.
ConfigfsRoot::ConfigfsRoot() { ::clock_gettime(CLOCK_REALTIME, &mounted_); }

void replyConfigfsStatfs(fuse_req_t req) {
  struct statvfs st {};
  // Both block sizes take the page size. Every count stays zero from the value-initialisation
  // above.
  st.f_bsize = st.f_frsize = static_cast<unsigned long>(::sysconf(_SC_PAGESIZE));
  st.f_namemax = 255;
  fuse_reply_statfs(req, &st);
}

struct stat ConfigfsRoot::root(fuse_req_t req) {
  struct stat st {};
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | 0755;
  st.st_nlink = 2;
  // root() is static and finds its instance only through the userdata. All three times are the
  // same construction time, so the directory never appears to change.
  st.st_atim = st.st_mtim = st.st_ctim = static_cast<ConfigfsRoot*>(fuse_req_userdata(req))->mounted_;
  return st;
}

const fuse_lowlevel_ops& ConfigfsRoot::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
      // An attribute timeout of 0 makes the kernel ask again on every stat rather than cache the
      // answer.
      if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOENT);
      const struct stat st = root(req);
      fuse_reply_attr(req, &st, 0);
    };
    o.lookup = [](fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOENT); };
    o.readdir = [](fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info*) {
      const struct stat st = root(req);
      // The inode is ignored and both entries carry the root's status. replyDirectory pages by
      // item number, so offset 0 yields both entries and offset 2 yields none.
      replyDirectory(req, {{".", st}, {"..", st}}, size, off);
    };
    // Without a subsystem the root has no group operations: the kernel
    // refuses what would make something in it.
    o.mkdir = [](fuse_req_t req, fuse_ino_t, const char*, mode_t) { fuse_reply_err(req, EPERM); };
    // create and mknod answer EACCES, while mkdir above answers EPERM.
    o.create = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, fuse_file_info*) { fuse_reply_err(req, EACCES); };
    o.mknod = [](fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { fuse_reply_err(req, EACCES); };
    o.statfs = [](fuse_req_t req, fuse_ino_t) { replyConfigfsStatfs(req); };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
