/*
 * Serves the measurement registers as a flat FUSE directory: the root inode holds one regular file
 * per entry of kRegisterFiles, the entry at index i having inode kFirstFileIno + i. Status for
 * lookup, getattr and readdir is built from that table and from the time taken at construction, so
 * every timestamp stays the same for the whole run. Open, read and write go through to the
 * MeasurementRegisters, which decide the access errors and the values. Each static callback finds
 * its instance through the request's userdata.
 */
#include "emulator/measurements_fs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

namespace tdx::emulator {
namespace {

// The register file i has inode kFirstFileIno + i.
constexpr fuse_ino_t kFirstFileIno = FUSE_ROOT_ID + 1;

}  // namespace

MeasurementsFs::MeasurementsFs(MeasurementRegisters& registers) : registers_(registers) {
  ::clock_gettime(CLOCK_REALTIME, &made_);
}

MeasurementsFs& MeasurementsFs::of(fuse_req_t req) { return *static_cast<MeasurementsFs*>(fuse_req_userdata(req)); }

const RegisterFile* MeasurementsFs::fileOf(fuse_ino_t ino) {
  // The first test keeps the unsigned subtraction from wrapping: the root, or inode 0, gives null.
  // With FUSE_ROOT_ID 1, inode 2 maps to entry 0 and inode 1 + size is past the end.
  if (ino < kFirstFileIno || ino - kFirstFileIno >= kRegisterFiles.size()) return nullptr;
  return &kRegisterFiles.at(ino - kFirstFileIno);
}

struct stat MeasurementsFs::rootAttributes() const {
  struct stat st {};
  st.st_ino = FUSE_ROOT_ID;
  st.st_mode = S_IFDIR | 0755;
  // Two links, as for a directory without subdirectories: its own "." and its name in the parent.
  st.st_nlink = 2;
  st.st_atim = st.st_mtim = st.st_ctim = made_;
  return st;
}

struct stat MeasurementsFs::fileAttributes(const RegisterFile& file) const {
  struct stat st {};
  // The inode comes from the entry's position in the table, so `file` must be an element of
  // kRegisterFiles itself; a copy would give an arbitrary number.
  st.st_ino = kFirstFileIno + static_cast<fuse_ino_t>(&file - kRegisterFiles.data());
  st.st_mode = S_IFREG | file.mode;
  st.st_nlink = 1;
  // The size is fixed whatever the register holds, so the kernel always sees the register's full
  // width.
  st.st_size = kMeasurementSize;
  st.st_atim = st.st_mtim = st.st_ctim = made_;
  return st;
}

void MeasurementsFs::getattr(fuse_req_t req, fuse_ino_t ino) const {
  if (ino == FUSE_ROOT_ID) {
    const struct stat st = rootAttributes();
    // An attribute timeout of 0 keeps the kernel from caching, so each stat comes back here.
    return (void)fuse_reply_attr(req, &st, 0);
  }
  const RegisterFile* file = fileOf(ino);
  if (file == nullptr) return (void)fuse_reply_err(req, ENOENT);
  const struct stat st = fileAttributes(*file);
  fuse_reply_attr(req, &st, 0);
}

void MeasurementsFs::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) const {
  // Only the root has entries; a lookup under any other parent is ENOENT.
  const RegisterFile* file = parent == FUSE_ROOT_ID ? registerFileNamed(name) : nullptr;
  if (file == nullptr) return (void)fuse_reply_err(req, ENOENT);
  fuse_entry_param e{};
  e.attr = fileAttributes(*file);
  e.ino = e.attr.st_ino;
  fuse_reply_entry(req, &e);
}

void MeasurementsFs::readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off) const {
  if (ino != FUSE_ROOT_ID) return (void)fuse_reply_err(req, ENOTDIR);
  const struct stat root = rootAttributes();
  // ".." reuses the root's status, since the root is the top of this mount.
  std::vector<std::pair<std::string, struct stat>> items = {{".", root}, {"..", root}};
  std::transform(kRegisterFiles.begin(), kRegisterFiles.end(), std::back_inserter(items),
                 [this](const RegisterFile& file) {
                   return std::pair{std::string(file.name), fileAttributes(file)};
                 });
  replyDirectory(req, items, size, off);
}

const fuse_lowlevel_ops& MeasurementsFs::operations() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) { of(req).getattr(req, ino); };
    // A truncation (of an open with O_TRUNC) changes nothing, as in sysfs.
    o.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat*, int, fuse_file_info*) { of(req).getattr(req, ino); };
    o.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) { of(req).lookup(req, parent, name); };
    o.readdir = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
      of(req).readdir(req, ino, size, off);
    };
    o.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
      const RegisterFile* file = fileOf(ino);
      // Null here is the root or an unknown inode; both are answered as a directory.
      if (file == nullptr) return (void)fuse_reply_err(req, EISDIR);
      // Any access mode other than O_RDONLY, O_RDWR included, is opened as a write, and the
      // registers may refuse it with their own errno.
      if (const int err = of(req).registers_.open(*file, (fi->flags & O_ACCMODE) != O_RDONLY); err != 0) {
        return (void)fuse_reply_err(req, err);
      }
      // Direct I/O skips the page cache, so each read sees the current value after extensions and
      // each write reaches the registers.
      fi->direct_io = 1;
      fuse_reply_open(req, fi);
    };
    o.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
      const RegisterFile* file = fileOf(ino);
      if (file == nullptr || off < 0) return (void)fuse_reply_err(req, EINVAL);
      const Measurement value = of(req).registers_.value(file->reg);
      // The value is read anew at every request, and replyRead serves the slice at `off`.
      replyRead(req, std::vector<std::uint8_t>(value.begin(), value.end()), size, off);
    };
    o.write = [](fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info*) {
      const RegisterFile* file = fileOf(ino);
      if (file == nullptr || off < 0) return (void)fuse_reply_err(req, EINVAL);
      const Bytes data(reinterpret_cast<const std::uint8_t*>(buf), size);
      // The offset is known to be non-negative here, so the cast keeps its value.
      if (const int err = of(req).registers_.write(*file, data, static_cast<std::uint64_t>(off)); err != 0) {
        return (void)fuse_reply_err(req, err);
      }
      fuse_reply_write(req, size);
    };
    // Opening keeps no per-handle state, so release has nothing to free.
    o.release = [](fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); };
    return o;
  }();
  return ops;
}

}  // namespace tdx::emulator
