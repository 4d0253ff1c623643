// FUSE requests whose reply waits, as a kernel call that sleeps does: until
// a time has passed or until the caller is interrupted by a signal.
//
// The session loop is single-threaded, so a held request must not block it:
// the loop hands the request over and goes on serving; a thread of the
// holder's own answers it later. libfuse tells of a signal through the
// interrupt callback of the request (the kernel's FUSE_INTERRUPT).
#ifndef TDX_EVIDENCE_EMULATOR_HELD_REQUESTS_H_
#define TDX_EVIDENCE_EMULATOR_HELD_REQUESTS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "emulator/fuse_server.h"

namespace tdx::emulator {

class HeldRequests {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Outcome { kTimeUp, kInterrupted };
  // Answers the request; runs on the holder's thread, once per request.
  using Answer = std::function<void(fuse_req_t req, Outcome outcome)>;

  HeldRequests() = default;
  ~HeldRequests() { stop(); }
  HeldRequests(const HeldRequests&) = delete;
  HeldRequests& operator=(const HeldRequests&) = delete;

  // Holds `req` until `until` or until its caller is interrupted, whichever
  // comes first, then calls `answer` with what ended the wait. Call it from
  // the request's handler, which then returns without replying.
  void hold(fuse_req_t req, Clock::time_point until, Answer answer);

  // Ends the holder's thread. Requests still held are never answered: call
  // it before the session they belong to goes away.
  void stop();

 private:
  struct Held {
    fuse_req_t req;
    Clock::time_point until;
    Answer answer;
    bool interrupted = false;
  };

  // libfuse's interrupt callback; `holder` is the HeldRequests.
  static void interrupted(fuse_req_t req, void* holder);
  void serve();

  // Recursive: libfuse calls the interrupt callback at once, from within
  // hold(), when the signal came before the request was held.
  std::recursive_mutex mutex_;
  std::condition_variable_any changed_;
  std::list<Held> held_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tdx::emulator

#endif  // TDX_EVIDENCE_EMULATOR_HELD_REQUESTS_H_
