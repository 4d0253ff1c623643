/*
 * Sends each line to one of two places: the descriptor the log was built on, or, for a
 * default-built log, a vector that lines() copies out under the same mutex.
 */
#include "kernel_model/activity_log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "kernel_model/faults.h"

namespace tdx::emulator {

ActivityLog::~ActivityLog() {
  if (fd_ >= 0) ::close(fd_);
}

void ActivityLog::add(const std::string& line, int errnum) {
  // With neither a descriptor nor a memory record, the line is dropped before it is formatted or
  // the lock is taken.
  if (fd_ < 0 && !kept_) return;
  const std::string text = line + (errnum != 0 ? " -> " + errnoName(errnum) : std::string()) + "\n";
  const std::lock_guard<std::mutex> lock(mutex_);
  if (kept_) {
    kept_->push_back(text.substr(0, text.size() - 1));
    return;
  }
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    // An interrupted write is retried; an error or a zero-byte write ends the attempt, and the
    // rest of the line is not written.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::vector<std::string> ActivityLog::lines() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return kept_.value_or(std::vector<std::string>{});
}

std::string octalMode(unsigned mode) {
  char text[8];
  (void)std::snprintf(text, sizeof text, "%04o", mode & 07777U);
  return text;
}

}  // namespace tdx::emulator
