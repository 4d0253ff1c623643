// The companion's calls to the operating system beyond the kernel seam:
// the interval timer and its signal.
#include "check/deadline.h"

#include <sys/time.h>

#include <csignal>

namespace tdx::check {
namespace {

volatile std::sig_atomic_t gDeadlinePassed = 0;

extern "C" void noteDeadline(int /*signal*/) { gDeadlinePassed = 1; }

// After the deadline the timer goes on firing: a call that began to block
// just after the first signal is interrupted by the next.
constexpr auto kRepeat = std::chrono::milliseconds(100);

timeval toTimeval(std::chrono::milliseconds ms) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ms);
  return timeval{static_cast<time_t>(seconds.count()),
                 static_cast<suseconds_t>(std::chrono::microseconds(ms - seconds).count())};
}

class RealDeadline final : public Deadline {
 public:
  void arm(std::chrono::milliseconds limit) override {
    struct sigaction action {};
    action.sa_handler = noteDeadline;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the blocked call returns EINTR
    ::sigaction(SIGALRM, &action, nullptr);
    gDeadlinePassed = 0;
    start_ = std::chrono::steady_clock::now();
    // A limit of 0 would disarm the timer: the least is a microsecond.
    itimerval timer{toTimeval(kRepeat), toTimeval(limit)};
    if (timer.it_value.tv_sec == 0 && timer.it_value.tv_usec == 0) timer.it_value.tv_usec = 1;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
  }

  void disarm() override {
    const itimerval off{};
    ::setitimer(ITIMER_REAL, &off, nullptr);
  }

  [[nodiscard]] bool expired() const override { return gDeadlinePassed != 0; }

  [[nodiscard]] std::chrono::milliseconds elapsed() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace

Deadline& realDeadline() {
  static RealDeadline deadline;
  return deadline;
}

int DeadlineKernel::interruptSignal() {
  if (const int signal = ForwardingKernel::interruptSignal(); signal != 0) return signal;
  return deadline_.expired() ? SIGALRM : 0;
}

}  // namespace tdx::check
