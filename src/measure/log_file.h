// The run-time log as a file: found or made safely, locked, read whole and
// appended to.
#ifndef TDX_EVIDENCE_MEASURE_LOG_FILE_H_
#define TDX_EVIDENCE_MEASURE_LOG_FILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <tdx-evidence/error.h>
#include <tdx-evidence/runtime_log.h>
#include "tool_support/kernel.h"

namespace tdx::measure {

inline constexpr const char* kDefaultLogDirectory = "/run/tdx-evidence";
inline constexpr const char* kDefaultLog = "/run/tdx-evidence/runtime.log";
// The default bound of the log, and the most --max-log-size allows.
inline constexpr std::uint64_t kDefaultMaxLogSize = std::uint64_t{1} << 20;
inline constexpr std::uint64_t kMostMaxLogSize = std::uint64_t{1} << 30;

enum class LogAccess {
  kRead,    // a shared lock; a missing log holds no records
  kAppend,  // the exclusive lock; a missing log is made
};

// An open run-time log, locked as its access asks until it goes.
class LogFile {
 public:
  // Opens the log at `path`. The directory part is resolved by the kernel
  // (the default directory, kDefaultLogDirectory, made 0700 first for
  // kAppend and then checked to be the user's alone); the name is looked up
  // in it without following a final link, and refused unless it is a
  // regular file; for kAppend, also unless it is the effective user's and
  // neither its group nor others may write it. For kAppend a missing log is made (0600, exclusively), and
  // one that is empty (made by a run that stopped at once) gets its header.
  // Then the lock, and the whole log is read (at most `maxSize` bytes) and
  // parsed. Fails with "run-time log \"PATH\": CAUSE".
  static Result<LogFile> open(Kernel& kernel, const std::string& path, LogAccess access, std::uint64_t maxSize);

  [[nodiscard]] bool exists() const { return fd_.valid(); }
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const { return bytes_; }
  [[nodiscard]] const std::vector<runtime_log::Record>& records() const { return records_; }

  // Appends `record` and has it on the device (fsync), or fails with
  // "run-time log \"PATH\": CAUSE"; the records then hold it. Refused,
  // nothing written, where the log would grow beyond `maxSize` bytes.
  Status append(const std::vector<std::uint8_t>& record);

  // Closes the log, releasing the lock.
  Status close();

  // The context of the log's messages: "run-time log \"PATH\"".
  [[nodiscard]] const std::string& context() const { return context_; }

 private:
  LogFile(Kernel& kernel, std::string path, std::uint64_t maxSize);
  Status openFile(LogAccess access);
  Status readAndParse(LogAccess access);
  Error failure(std::string_view step, const Error& cause) const;

  Kernel* kernel_;
  std::string path_;
  std::string context_;
  std::uint64_t maxSize_;
  Descriptor fd_;
  std::vector<std::uint8_t> bytes_;
  std::vector<runtime_log::Record> records_;
};

}  // namespace tdx::measure

#endif  // TDX_EVIDENCE_MEASURE_LOG_FILE_H_
