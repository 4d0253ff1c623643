// The configfs TSM report tree (/sys/kernel/config/tsm/report) as a FUSE
// file system: a thin adapter over the model of tsm_report_core.h, whose
// TDX provider (tsm_report_provider.h) asks the emulator's host
// (quote_host.h), with the failures a test asks for.
//
// The adapter gives the model's entries and attributes inodes, modes and
// directory listings, turns FUSE's opens, reads, writes and closes into
// the model's, and holds a read that waits for the host (held_requests.h)
// until the host is done, the kernel's timeout has passed or the caller is
// interrupted. unlink and rename go to the model, which refuses them
// (EPERM); statfs answers as configfs. The root shows the time the tree was
// mounted, an entry and its attributes the time it was made.
#ifndef TDX_EVIDENCE_EMULATOR_TSM_REPORT_FS_H_
#define TDX_EVIDENCE_EMULATOR_TSM_REPORT_FS_H_

#include <sys/stat.h>

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/emulator_options.h"
#include "emulator/fuse_server.h"
#include "emulator/held_requests.h"
#include "emulator/model_options.h"
#include "kernel_model/activity_log.h"
#include "kernel_model/measurement_registers.h"
#include "kernel_model/quote_host.h"
#include "kernel_model/tsm_report_core.h"
#include "kernel_model/tsm_report_provider.h"

namespace tdx::emulator {

class TsmReportFs {
 public:
  // Keeps references to the arguments; the quotes report `registers`.
  TsmReportFs(const EmulatorOptions& options, const MeasurementRegisters& registers, ActivityLog& log);

  // The FUSE operations; their userdata is a TsmReportFs.
  static const fuse_lowlevel_ops& operations();

  // The names of the entries that exist now, in name order.
  [[nodiscard]] std::vector<std::string> entryNames();

  // Gives up the reads still held, unanswered; call it before the FUSE
  // session goes away.
  void stopHolding() { held_.stop(); }

 private:
  // An entry as the adapter shows it: its name in the model and the time it
  // was made.
  struct Entry {
    std::string name;
    timespec made{};
  };
  // What an inode stands for: the root, an entry's directory or one of its
  // attributes; `valid` false for none of them.
  struct Node {
    bool valid = true;
    const Entry* entry = nullptr;  // null for the root
    std::optional<TsmAttribute> attribute;
  };

  // The FUSE operation of `Method`, run with the tree's lock held.
  template <auto Method, typename... Args>
  static void locked(fuse_req_t req, Args... args);
  static TsmReportFs& of(fuse_req_t req);
  Node node(fuse_ino_t ino);
  [[nodiscard]] struct stat attributes(fuse_ino_t ino, const Node& n) const;
  void replyEntry(fuse_req_t req, fuse_ino_t ino);
  // Answers a read from the model's reply: the content cut to `size` at
  // `off`, an error, or a read held for the host.
  void answerRead(fuse_req_t req, const TsmReportCore::ReadReply& reply, size_t size, off_t off);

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
  // unlink and rename, which configfs does not have.
  void refuseNameChange(fuse_req_t req, fuse_ino_t parent, const char* name, const char* step);

  const EmulatorOptions& options_;
  SampleQuoteHost host_;
  TdxReportProvider provider_;
  TsmReportCore core_;
  // Held by every operation: the holder's thread answers held reads.
  std::mutex mutex_;
  timespec mounted_{};  // shown as the root's times
  // The entries by the inode of their directory, in the order made.
  std::map<fuse_ino_t, Entry> inodes_;
  fuse_ino_t nextIno_ = 2;
  HeldRequests held_;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_TSM_REPORT_FS_H_
