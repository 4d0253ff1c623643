// The configfs TSM report tree (/sys/kernel/config/tsm/report) as a FUSE
// file system that behaves as the Linux kernel's does for a TDX guest
// (drivers/virt/coco/tsm.c, fs/configfs), with the failures a test asks for.
//
// mkdir makes a report entry, root's and of mode 0755 whatever mode was
// asked for, holding exactly inblob (0200), outblob, provider and generation
// (0444); rmdir removes it with them; unlink and rename fail with EPERM.
// The root shows the time the tree was mounted, an entry and its attributes
// the time it was made. What is written to inblob, at most 64
// bytes, is committed when the file is closed, and each commit raises the
// entry's generation by one; nothing else raises it. The first read of
// outblob after a commit asks the host for a quote: a well-formed version 4
// quote whose REPORTDATA holds the 64 bytes committed. Unless exactly 64
// bytes were committed that read fails with EINVAL; it may wait for the host
// (and then be interrupted or time out), and a quote above 32 KiB fails it
// with EFBIG.
#ifndef TDX_EVIDENCE_EMULATOR_TSM_REPORT_FS_H_
#define TDX_EVIDENCE_EMULATOR_TSM_REPORT_FS_H_

#include <sys/stat.h>

#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "emulator/activity_log.h"
#include "emulator/emulator_options.h"
#include "emulator/fuse_server.h"
#include "emulator/held_requests.h"

namespace tdx::emulator {

class TsmReportFs {
 public:
  // Keeps references to both arguments.
  TsmReportFs(const EmulatorOptions& options, ActivityLog& log);

  // The FUSE operations; their userdata is a TsmReportFs.
  static const fuse_lowlevel_ops& operations();

  // The names of the entries that exist now, in name order.
  [[nodiscard]] std::vector<std::string> entryNames();

  // Gives up the reads still held, unanswered; call it before the FUSE
  // session goes away.
  void stopHolding() { held_.stop(); }

 private:
  struct Entry {
    std::string name;
    timespec made{};
    std::uint64_t generation = 0;
    bool committed = false;  // inblob was committed at least once
    std::vector<std::uint8_t> inblob;
    // The quote last made, and the generation it was made for.
    std::optional<std::vector<std::uint8_t>> outblob;
    std::uint64_t outblobGeneration = 0;
  };
  // What one open file description reads or has written.
  struct Handle {
    fuse_ino_t entry = 0;
    std::size_t attribute = 0;
    bool writing = false;
    int readErrno = 0;                  // an injected failure of the reads
    bool filled = false;                // `content` was fetched, at the first read
    std::vector<std::uint8_t> content;  // what reads return
    std::vector<std::uint8_t> written;  // the write buffer, committed on close
    bool dirty = false;                 // a write was attempted
  };
  struct Node {
    Entry* entry = nullptr;     // null for the root
    std::size_t attribute = 0;  // index into the attribute table, or kNoAttribute
  };

  // The FUSE operation of `Method`, run with the tree's lock held.
  template <auto Method, typename... Args>
  static void locked(fuse_req_t req, Args... args);
  static TsmReportFs& of(fuse_req_t req);
  Node node(fuse_ino_t ino);
  struct stat attributes(fuse_ino_t ino, const Node& n) const;
  void replyEntry(fuse_req_t req, fuse_ino_t ino);
  std::vector<std::uint8_t> contentOf(const Entry& entry, std::size_t attribute) const;
  // The entry's name and the attribute's, as the log shows a file.
  std::string pathOf(const Handle& handle) const;
  void commit(Handle& handle);
  // The first read of outblob: a quote made, or held for the host.
  void readOutblob(fuse_req_t req, std::uint64_t handle, size_t size, off_t off);
  // A read of `size` bytes at `off` through a handle.
  struct HeldRead {
    std::uint64_t handle;
    size_t size;
    off_t off;
  };
  // Answers a held read once its wait ended with `outcome`: with the quote
  // `made` for `generation` when the host was done in time.
  void answerHeld(fuse_req_t req, HeldRequests::Outcome outcome, const HeldRead& read, bool timedOut,
                  std::vector<std::uint8_t> made, std::uint64_t generation);
  // Fills the handle with a quote just made and answers the read.
  void deliverQuote(fuse_req_t req, std::uint64_t handle, std::vector<std::uint8_t> made, size_t size, off_t off);
  [[nodiscard]] bool requestInFlight() const;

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
  ActivityLog& log_;
  timespec mounted_{};
  // Held by every operation: the holder's thread answers held reads.
  std::mutex mutex_;
  std::map<fuse_ino_t, Entry> entries_;  // by the inode of the entry's directory
  fuse_ino_t nextIno_ = 2;
  std::map<std::uint64_t, Handle> handles_;
  std::uint64_t nextHandle_ = 1;
  unsigned mkdirCalls_ = 0;
  unsigned generationReads_ = 0;
  // Until when the host still works on a request that the kernel gave up
  // waiting for; the provider refuses new ones meanwhile (EBUSY).
  std::optional<HeldRequests::Clock::time_point> inFlightUntil_;
  HeldRequests held_;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_TSM_REPORT_FS_H_
