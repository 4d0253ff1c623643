#include "testing/held_fifo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <utility>
#include <vector>

namespace tdx::testing {

HeldFifo::HeldFifo(std::string path, std::size_t bytes) : path_(std::move(path)) {
  // A reader that goes first must not end the test with SIGPIPE.
  static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
  if (::mkfifo(path_.c_str(), 0600) != 0) return;
  writer_ = std::thread([this, bytes] {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return;
    const std::vector<char> zeros(bytes);
    for (std::size_t done = 0; done < zeros.size() && !release_;) {
      const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    written_ = true;
    while (!release_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::close(fd);
  });
}

HeldFifo::~HeldFifo() {
  release_ = true;
  if (!writer_.joinable()) return;
  // A writer still waiting in open(2) for a reader is let through, and its
  // write then fails with EPIPE.
  const int fd = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) ::close(fd);
  writer_.join();
}

bool HeldFifo::waitUntilWritten(std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!written_) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace tdx::testing
