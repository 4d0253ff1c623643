// The record of what a command did to the emulated files, one line per step,
// which the end-to-end tests read back.
#ifndef TDX_EVIDENCE_KERNEL_MODEL_ACTIVITY_LOG_H_
#define TDX_EVIDENCE_KERNEL_MODEL_ACTIVITY_LOG_H_

#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tdx::emulator {

class ActivityLog {
 public:
  // Appends to the open descriptor `fd`, which the log then owns; -1 keeps
  // no record.
  explicit ActivityLog(int fd) : fd_(fd) {}
  // Keeps the lines in memory, for lines().
  ActivityLog() : fd_(-1), kept_(std::vector<std::string>{}) {}
  ~ActivityLog();
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Writes `line` and a line feed at once, so that a log cut short by a
  // crash still ends with whole lines; with an `errnum`, the line tells
  // that the step failed with it: "LINE -> EIO". Safe to call from any
  // thread.
  void add(const std::string& line, int errnum = 0);

  // The lines kept in memory, without their line feeds; empty for a log
  // that writes to a descriptor.
  [[nodiscard]] std::vector<std::string> lines();

 private:
  std::mutex mutex_;
  int fd_;
  std::optional<std::vector<std::string>> kept_;
};

// Permission bits as the log shows them, in the four-digit octal of chmod
// ("0700").
std::string octalMode(unsigned mode);

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_KERNEL_MODEL_ACTIVITY_LOG_H_
