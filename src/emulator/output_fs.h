// A directory for output files as a FUSE file system, with the failures of
// real file systems that a disk full or a network file system shows: files
// are made, written, renamed and removed as on any disk, and the files that
// the command creates can be made to fail their creation, their writes
// (with an error, or by accepting no bytes) or their close.
//
// The directory is flat (no subdirectories). Writes bypass the page cache
// (direct I/O), so each write(2) of the command is answered by this file
// system as it is.
#ifndef TDX_EVIDENCE_EMULATOR_OUTPUT_FS_H_
#define TDX_EVIDENCE_EMULATOR_OUTPUT_FS_H_

#include <sys/stat.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "emulator/emulator_options.h"
#include "emulator/fuse_server.h"
#include "kernel_model/activity_log.h"

namespace tdx::emulator {

class OutputFs {
 public:
  // Keeps references to both arguments.
  OutputFs(const EmulatorOptions& options, ActivityLog& log) : options_(options), log_(log) {}

  // Adds the file `name` before the command runs; no failure applies to it.
  void seed(const std::string& name, std::vector<std::uint8_t> content, mode_t mode);

  // The FUSE operations; their userdata is an OutputFs.
  static const fuse_lowlevel_ops& operations();

 private:
  struct File {
    std::string name;
    mode_t mode = 0;
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<std::uint8_t> data;
    bool created = false;  // by the command: the failures apply
  };

  static OutputFs& of(fuse_req_t req);
  File* find(fuse_ino_t ino);
  fuse_ino_t named(const std::string& name) const;
  struct stat attributes(fuse_ino_t ino) const;
  void replyEntry(fuse_req_t req, fuse_ino_t ino) const;

  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void getattr(fuse_req_t req, fuse_ino_t ino);
  void setattr(fuse_req_t req, fuse_ino_t ino, const struct stat* attr, int toSet);
  void create(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void read(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off);
  void write(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off);
  void flush(fuse_req_t req, fuse_ino_t ino);
  void rename(fuse_req_t req, const char* name, const char* newName);
  void unlink(fuse_req_t req, const char* name);
  void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off);

  const EmulatorOptions& options_;
  ActivityLog& log_;
  std::map<fuse_ino_t, File> files_;
  fuse_ino_t nextIno_ = FUSE_ROOT_ID + 1;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_OUTPUT_FS_H_
