// The configfs TSM report tree (/sys/kernel/config/tsm/report) as a FUSE
// file system that behaves as the Linux kernel's does for a TDX guest, with
// the failures a test asks for.
//
// mkdir makes a report entry holding the attributes inblob, outblob,
// auxblob, provider, generation and privlevel; rmdir removes it with them.
// As in configfs, what is written to a binary attribute is committed when
// the file is closed, and every commit raises the entry's generation by one.
// outblob reads as a well-formed version 4 quote whose REPORTDATA holds the
// 64 bytes last committed to inblob.
#ifndef TDX_EVIDENCE_TESTING_EMULATOR_TSM_REPORT_FS_H_
#define TDX_EVIDENCE_TESTING_EMULATOR_TSM_REPORT_FS_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "testing/emulator/activity_log.h"
#include "testing/emulator/emulator_options.h"
#include "testing/emulator/fuse_server.h"

namespace tdx::emulator {

class TsmReportFs {
 public:
  // Keeps references to both arguments.
  TsmReportFs(const EmulatorOptions& options, ActivityLog& log) : options_(options), log_(log) {}

  // The FUSE operations; their userdata is a TsmReportFs.
  static const fuse_lowlevel_ops& operations();

  // The names of the entries that exist now, in name order.
  [[nodiscard]] std::vector<std::string> entryNames() const;

 private:
  struct Entry {
    std::string name;
    unsigned mode = 0;
    std::uint64_t generation = 0;
    std::vector<std::uint8_t> inblob;
  };
  // What one open file description reads or has written.
  struct Handle {
    fuse_ino_t entry = 0;
    std::size_t attribute = 0;
    bool writing = false;
    std::vector<std::uint8_t> content;  // what reads return, fixed at open
    int readErrno = 0;                  // an injected failure of the reads
    std::vector<std::uint8_t> written;  // the write buffer, committed on close
    bool dirty = false;
  };
  struct Node {
    Entry* entry = nullptr;     // null for the root
    std::size_t attribute = 0;  // index into the attribute table, or kNoAttribute
  };

  static TsmReportFs& of(fuse_req_t req);
  Node node(fuse_ino_t ino);
  static struct stat attributes(fuse_ino_t ino, const Node& n);
  void replyEntry(fuse_req_t req, fuse_ino_t ino);
  std::vector<std::uint8_t> contentOf(const Entry& entry, std::size_t attribute) const;
  // The entry's name and the attribute's, as the log shows a file.
  std::string pathOf(const Handle& handle) const;
  void commit(Handle& handle);

  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void getattr(fuse_req_t req, fuse_ino_t ino);
  void mkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);
  void rmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void read(fuse_req_t req, size_t size, off_t off, fuse_file_info* fi);
  void write(fuse_req_t req, const char* buf, size_t size, off_t off, fuse_file_info* fi);
  void flush(fuse_req_t req, fuse_file_info* fi);
  void release(fuse_req_t req, fuse_file_info* fi);
  void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off);
  void refuseCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode);

  const EmulatorOptions& options_;
  ActivityLog& log_;
  std::map<fuse_ino_t, Entry> entries_;  // by the inode of the entry's directory
  fuse_ino_t nextIno_ = 2;
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t nextHandle_ = 1;
  unsigned mkdirCalls_ = 0;
  unsigned generationReads_ = 0;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_TESTING_EMULATOR_TSM_REPORT_FS_H_
