/*
 * Closes the descriptor it owns, and writes each record in a loop under the mutex, so records
 * added through one log do not interleave; an interrupted write is retried, and a failed or empty
 * one drops the rest of the record.
 */
#include "emulator/activity_log.h"

#include <unistd.h>

#include <cerrno>

#include "emulator/emulator_options.h"

namespace tdx::emulator {

ActivityLog::~ActivityLog() {
  if (fd_ >= 0) ::close(fd_);
}

void ActivityLog::add(const std::string& line, int errnum) {
  if (fd_ < 0) return;
  const std::string text = line + (errnum != 0 ? " -> " + errnoName(errnum) : std::string()) + "\n";
  const std::lock_guard<std::mutex> lock(mutex_);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace tdx::emulator
