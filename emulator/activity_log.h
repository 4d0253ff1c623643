// The record of what a command did to the emulated files, one line per step,
// which the end-to-end tests read back.
#ifndef TDX_EVIDENCE_EMULATOR_ACTIVITY_LOG_H_
#define TDX_EVIDENCE_EMULATOR_ACTIVITY_LOG_H_

#include <mutex>
#include <string>

namespace tdx::emulator {

class ActivityLog {
 public:
  // Appends to the open descriptor `fd`, which the log then owns; -1 keeps
  // no record.
  explicit ActivityLog(int fd) : fd_(fd) {}
  ~ActivityLog();
  ActivityLog(const ActivityLog&) = delete;
  ActivityLog& operator=(const ActivityLog&) = delete;

  // Writes `line` and a line feed at once, so that a log cut short by a
  // crash still ends with whole lines; with an `errnum`, the line tells
  // that the step failed with it: "LINE -> EIO". Safe to call from any
  // thread.
  void add(const std::string& line, int errnum = 0);

 private:
  std::mutex mutex_;
  int fd_;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_ACTIVITY_LOG_H_
