#include "emulator/held_requests.h"

#include <algorithm>
#include <utility>

namespace tdx::emulator {

void HeldRequests::hold(fuse_req_t req, Clock::time_point until, Answer answer) {
  const std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (!thread_.joinable() && !stopping_) thread_ = std::thread([this] { serve(); });
  held_.push_back(Held{req, until, std::move(answer)});
  // Registered with the request in the list and the lock held, so that the
  // holder's thread cannot answer (and libfuse free) the request before.
  fuse_req_interrupt_func(req, &HeldRequests::interrupted, this);
  changed_.notify_all();
}

void HeldRequests::interrupted(fuse_req_t req, void* holder) {
  auto* self = static_cast<HeldRequests*>(holder);
  const std::lock_guard<std::recursive_mutex> lock(self->mutex_);
  // A request answered meanwhile is no longer in the list; libfuse keeps it
  // alive while this runs, so its address cannot stand for another one.
  const auto it = std::find_if(self->held_.begin(), self->held_.end(), [&](const Held& h) { return h.req == req; });
  if (it == self->held_.end()) return;
  it->interrupted = true;
  self->changed_.notify_all();
}

void HeldRequests::serve() {
  std::unique_lock<std::recursive_mutex> lock(mutex_);
  while (!stopping_) {
    const Clock::time_point now = Clock::now();
    const auto due =
        std::find_if(held_.begin(), held_.end(), [&](const Held& h) { return h.interrupted || h.until <= now; });
    if (due == held_.end()) {
      if (held_.empty()) {
        changed_.wait(lock);
      } else {
        const auto next = std::min_element(held_.begin(), held_.end(),
                                           [](const Held& a, const Held& b) { return a.until < b.until; });
        changed_.wait_until(lock, next->until);
      }
      continue;
    }
    Held done = std::move(*due);
    held_.erase(due);
    lock.unlock();
    done.answer(done.req, done.interrupted ? Outcome::kInterrupted : Outcome::kTimeUp);
    lock.lock();
  }
}

void HeldRequests::stop() {
  {
    const std::lock_guard<std::recursive_mutex> lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

}  // namespace tdx::emulator
