// The one facility the companion needs beyond the kernel seam: a time limit
// on the calls that wait for the host, and a clock to time them.
#ifndef TDX_EVIDENCE_CHECK_DEADLINE_H_
#define TDX_EVIDENCE_CHECK_DEADLINE_H_

#include <chrono>
#include <string>

#include "tool_support/forwarding_kernel.h"

namespace tdx::check {

class Deadline {
 public:
  virtual ~Deadline() = default;
  // Starts the clock. Once `limit` has passed, expired() is true and a call
  // that blocks in the kernel then, or later until disarm(), is
  // interrupted (it fails with EINTR).
  virtual void arm(std::chrono::milliseconds limit) = 0;
  // Stops interrupting calls; expired() keeps its value until the next arm().
  virtual void disarm() = 0;
  [[nodiscard]] virtual bool expired() const = 0;
  // The time since arm().
  [[nodiscard]] virtual std::chrono::milliseconds elapsed() const = 0;
};

// The deadline of the running process: SIGALRM from an interval timer, its
// handler installed without SA_RESTART.
Deadline& realDeadline();

// A kernel that forwards every call to `inner` and reports the deadline's
// expiry as an interrupt (SIGALRM), so that the steps of a quote stop at
// the next check and clean up as they do for a signal. The deadline is
// disarmed before a report entry is removed or a device closed: the
// clean-up must not be interrupted.
class DeadlineKernel final : public ForwardingKernel {
 public:
  DeadlineKernel(Kernel& inner, Deadline& deadline) : ForwardingKernel(inner), deadline_(deadline) {}

  Status removeDirectory(const std::string& path) override {
    deadline_.disarm();
    return ForwardingKernel::removeDirectory(path);
  }
  void closeDevice(int fd) override {
    deadline_.disarm();
    ForwardingKernel::closeDevice(fd);
  }
  int interruptSignal() override;

 private:
  Deadline& deadline_;
};

}  // namespace tdx::check

#endif  // TDX_EVIDENCE_CHECK_DEADLINE_H_
