// A FIFO whose writer sends some bytes and then holds it open without
// writing more: a reader blocks in read(2) as on a slow or endless input,
// for the tests of what a signal does to a run that reads.
#ifndef TDX_EVIDENCE_TESTING_HELD_FIFO_H_
#define TDX_EVIDENCE_TESTING_HELD_FIFO_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>

namespace tdx::testing {

class HeldFifo {
 public:
  // Makes the FIFO `path`; a thread opens it for writing (waiting for a
  // reader) and writes `bytes` zero bytes.
  HeldFifo(std::string path, std::size_t bytes);
  // Lets the writer go (and closes its end), opening the FIFO for reading
  // itself should no reader have come.
  ~HeldFifo();
  HeldFifo(const HeldFifo&) = delete;
  HeldFifo& operator=(const HeldFifo&) = delete;

  [[nodiscard]] const std::string& path() const { return path_; }

  // Waits until all the bytes are written, the reader being then at its
  // read of more; false when that takes longer than `limit`.
  bool waitUntilWritten(std::chrono::milliseconds limit) const;

 private:
  std::string path_;
  std::atomic<bool> written_{false};
  std::atomic<bool> release_{false};
  std::thread writer_;
};

}  // namespace tdx::testing

#endif  // TDX_EVIDENCE_TESTING_HELD_FIFO_H_
