// The configfs TSM report tree (/sys/kernel/config/tsm/report) as the Linux
// kernel's core keeps it (drivers/virt/coco/tsm.c on fs/configfs), without
// FUSE and without a kernel: the one model that the emulator's FUSE file
// system (tsm_report_fs.h) and the tests' fake kernel serve.
//
// An entry, made by mkdir in the root, holds exactly inblob (0200),
// outblob, provider and generation (0444); rmdir removes it with them, and
// unlink and rename fail with EPERM.
// What is written to inblob through one open file, at most 64 bytes, is
// committed when that file is closed, once any write was tried, and each
// commit raises the entry's generation by one; nothing else raises it. The
// first read of outblob after a commit asks the provider for a quote, which
// the entry then keeps until the next commit; without report data that read
// fails with EINVAL and a quote above 32 KiB fails it with EFBIG. A file's
// content is fetched at its first read, not at its open.
//
// Every step is written to the activity log, and the fault words of
// src/kernel_model/faults.h fail the steps they name. Not thread-safe: the caller
// serialises the calls.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_TSM_REPORT_CORE_H_
#define TDX_EVIDENCE_KERNEL_MODEL_TSM_REPORT_CORE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tdx-evidence/byte_reader.h>
#include "kernel_model/activity_log.h"
#include "kernel_model/faults.h"
#include "kernel_model/tsm_report_provider.h"

namespace tdx::emulator {

// The attributes of a TDX report entry, in the order of kTsmAttributes.
enum class TsmAttribute : std::size_t { kInblob, kOutblob, kProvider, kGeneration };

struct TsmAttributeInfo {
  std::string_view name;
  unsigned mode;
  bool readable;
  bool writable;
};

// The attributes with the modes the kernel gives them: binary attributes
// are write-only or read-only. auxblob and privlevel belong to other
// providers.
inline constexpr std::array<TsmAttributeInfo, 4> kTsmAttributes = {{
    {"inblob", 0200, false, true},
    {"outblob", 0444, true, false},
    {"provider", 0444, true, false},
    {"generation", 0444, true, false},
}};

// The attribute called `name`, or none.
std::optional<TsmAttribute> tsmAttributeNamed(std::string_view name);
inline const TsmAttributeInfo& infoOf(TsmAttribute a) { return kTsmAttributes[static_cast<std::size_t>(a)]; }

// configfs makes every item directory this, whatever mkdir asked for.
inline constexpr unsigned kTsmEntryMode = 0755;
// inblob holds at most this many bytes (TSM_INBLOB_MAX), outblob at most
// this many (TSM_OUTBLOB_MAX).
inline constexpr std::size_t kTsmInblobMax = 64;
inline constexpr std::size_t kTsmOutblobMax = std::size_t{32} * 1024;

enum class FileAccess { kRead, kWrite, kReadWrite };

struct TsmReportOptions {
  std::uint64_t initialGeneration = 0;  // the kernel starts every entry at 0
  // The text of "generation" for a counter value; the kernel's is the
  // decimal and a line feed.
  std::function<std::string(std::uint64_t)> generationText = [](std::uint64_t g) { return std::to_string(g) + "\n"; };
  unsigned eexistAttempts = 0;  // the first K mkdir calls fail with EEXIST
  // The attribute whose open for reading lets another writer commit 64
  // bytes of its own to the entry first; empty: none.
  std::string otherWriterAt;
};

class TsmReportCore {
 public:
  using Clock = TsmReportProvider::Clock;
  using Handle = std::uint64_t;

  // Keeps references to `faults`, `provider` and `log`.
  TsmReportCore(TsmReportOptions options, const std::vector<Fault>& faults, TsmReportProvider& provider,
                ActivityLog& log)
      : options_(std::move(options)), faults_(faults), provider_(provider), log_(log) {}

  // --- entries ---

  // mkdir of `name` in the root, or (`inRoot` false) in another directory,
  // which holds attributes only: EPERM. `mode` is what was asked for,
  // logged though configfs ignores it. Returns 0 or the errno.
  int makeDirectory(bool inRoot, const std::string& name, unsigned mode);
  // rmdir of `name` in the root or in another directory: 0, or ENOENT, or
  // a fault.
  int removeDirectory(bool inRoot, const std::string& name);
  // The creation of a file `name` in `directory` ("" for the root), which
  // configfs refuses to anyone: EACCES.
  int refuseCreate(const std::string& directory, const std::string& name, unsigned mode);
  // `step` ("unlink" or "rename") of `name` in `directory` ("" for the
  // root), which configfs does not have: EPERM.
  int refuseNameChange(const std::string& directory, const std::string& name, std::string_view step);

  [[nodiscard]] bool hasEntry(const std::string& name) const { return entries_.contains(name); }
  // The names of the entries that exist now, in name order.
  [[nodiscard]] std::vector<std::string> entryNames() const;
  // Makes or removes an entry as another process would, without a log line
  // or a fault: a test's setting of the scene.
  void addEntry(const std::string& name);
  void dropEntry(const std::string& name) { entries_.erase(name); }

  // What a read of `attribute` of `entry` would show now, fetching nothing
  // (outblob: the quote kept, if any; inblob: the report data committed);
  // none when the entry does not exist.
  [[nodiscard]] std::optional<std::vector<std::uint8_t>> peek(const std::string& entry, TsmAttribute attribute) const;

  // --- open files ---

  struct Opened {
    int errnum = 0;
    Handle handle = 0;
  };
  // Opens `attribute` of `entry`: EACCES for an access the attribute does
  // not allow, ENOENT for a missing entry, or a fault.
  Opened open(const std::string& entry, TsmAttribute attribute, FileAccess access);

  // A quote that the host has not answered yet: the caller waits until
  // `until` or until it is interrupted, then calls answerHeld.
  struct HeldQuote {
    Handle handle = 0;
    std::vector<std::uint8_t> quote;  // what the host answers in time
    std::uint64_t generation = 0;     // of the commit the quote is for
    bool timesOut = false;            // the wait ends before the host is done
    Clock::time_point until{};
  };
  // A read's outcome: an errno, the file's whole content (kept with the
  // open file; the caller cuts out what was asked for), or a quote held.
  struct ReadReply {
    int errnum = 0;
    const std::vector<std::uint8_t>* content = nullptr;
    std::optional<HeldQuote> held;

    static ReadReply failed(int errnum) {
      ReadReply r;
      r.errnum = errnum;
      return r;
    }
    static ReadReply of(const std::vector<std::uint8_t>& content) {
      ReadReply r;
      r.content = &content;
      return r;
    }
  };
  // A read through `handle` (opened for reading): the content is fetched
  // at the first read and the same content given at every later one.
  ReadReply read(Handle handle);
  // Ends the wait of `held`, interrupted or with its time up.
  ReadReply answerHeld(const HeldQuote& held, bool interrupted);

  // Writes `data` at `offset` to the write buffer of `handle`; EFBIG past
  // inblob's size. The buffer is committed at close().
  int write(Handle handle, std::int64_t offset, Bytes data);
  // The close of a file (FUSE's flush): commits the write buffer of one
  // written to. `atExit` tells the log that the kernel closed it as its
  // process exited.
  int close(Handle handle, bool atExit);
  // Whether `handle` was opened for writing: whether its close may commit.
  [[nodiscard]] bool writes(Handle handle) const {
    const auto it = files_.find(handle);
    return it != files_.end() && it->second.writing;
  }
  // Forgets the open file.
  void release(Handle handle) { files_.erase(handle); }

  // The generation of an entry, or none.
  [[nodiscard]] std::optional<std::uint64_t> generationOf(const std::string& entry) const;

 private:
  struct Entry {
    std::uint64_t serial = 0;  // tells a made-again entry of the same name apart
    std::uint64_t generation = 0;
    bool committed = false;  // inblob was committed at least once
    std::vector<std::uint8_t> inblob;
    // The quote last made, and the generation it was made for.
    std::optional<std::vector<std::uint8_t>> outblob;
    std::uint64_t outblobGeneration = 0;
  };
  // What one open file description reads or has written.
  struct File {
    std::string entry;
    std::uint64_t serial = 0;  // of the entry
    TsmAttribute attribute = TsmAttribute::kInblob;
    bool writing = false;
    int readErrno = 0;                  // a fault of the reads
    bool filled = false;                // `content` was fetched, at the first read
    std::vector<std::uint8_t> content;  // what reads return
    std::vector<std::uint8_t> written;  // the write buffer, committed on close
    bool dirty = false;                 // a write was attempted
  };

  [[nodiscard]] int faultErrno(FaultStep step, unsigned nth = 0) const {
    return emulator::faultErrno(faults_, step, nth);
  }
  // The entry that `file` was opened in, or null once that is removed.
  Entry* entryOf(const File& file);
  [[nodiscard]] const Entry* entryOf(const File& file) const;
  Entry& made(const std::string& name);
  [[nodiscard]] std::vector<std::uint8_t> contentOf(const Entry& entry, TsmAttribute attribute) const;
  // The entry's name and the attribute's, as the log shows a file.
  [[nodiscard]] std::string pathOf(const File& file) const;
  // The first read of outblob: a quote made, or held for the host.
  ReadReply readOutblob(Handle handle, File& file, Entry& entry);
  // Keeps a quote just made with the open file and gives it to the reader.
  static ReadReply deliver(File& file, std::vector<std::uint8_t> made);
  void commit(File& file);

  TsmReportOptions options_;
  const std::vector<Fault>& faults_;
  TsmReportProvider& provider_;
  ActivityLog& log_;
  std::map<std::string, Entry> entries_;
  std::map<Handle, File> files_;
  Handle nextHandle_ = 1;
  std::uint64_t nextSerial_ = 1;
  unsigned mkdirCalls_ = 0;
  unsigned generationReads_ = 0;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_TSM_REPORT_CORE_H_
