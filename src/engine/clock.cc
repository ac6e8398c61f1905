/*
 * Supplies real and hand-moved time, and one wait that works with either. With real time WaitUntil
 * leans on the condition variable's own timer; with manual time it registers a wake, which Advance
 * runs after moving the time, so the waiter rechecks its condition and deadline.
 */
#include "engine/clock.h"

namespace vorpel::engine {
namespace {

class SystemClock final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  bool Real() const override { return true; }
  uint64_t OnAdvance(std::function<void()>) override { return 0; }
  void CancelOnAdvance(uint64_t) override {}
};

}  // namespace

Clock& RealClock() {
  static SystemClock clock;
  return clock;
}

bool WaitUntil(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               Clock::time_point deadline, const std::function<bool()>& done) {
  if (clock.Real()) {
    // A deadline of max means no time-out, so that wait ends only once done() holds.
    if (deadline != Clock::time_point::max()) return cv.wait_until(lock, deadline, done);
    cv.wait(lock, done);
    return true;
  }
  // The wake takes the waiter's mutex, so a move between the look at the
  // time and the wait is not missed.
  std::mutex& mu = *lock.mutex();
  const uint64_t wake = clock.OnAdvance([&] {
    std::lock_guard held(mu);
    cv.notify_all();
  });
  while (!done() && clock.Now() < deadline) cv.wait(lock);
  // A wake in progress waits for the mutex: it is let go while the wake ends.
  lock.unlock();
  clock.CancelOnAdvance(wake);
  lock.lock();
  // The mutex was released during the cancel, so done() is asked afresh; it can be true even past
  // the deadline.
  return done();
}

ManualClock::ManualClock()
    : now_(time_point() + std::chrono::hours(1)),
      wall_(std::chrono::sys_days(std::chrono::year(2026) / 1 / 1)) {}

Clock::time_point ManualClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

std::chrono::system_clock::time_point ManualClock::WallNow() const {
  std::lock_guard lock(mu_);
  return wall_;
}

uint64_t ManualClock::OnAdvance(std::function<void()> wake) {
  std::lock_guard lock(wakes_mu_);
  // Ids start at 1, so the 0 a SystemClock returns never names a wake here.
  wakes_.emplace(++next_wake_id_, std::move(wake));
  return next_wake_id_;
}

void ManualClock::CancelOnAdvance(uint64_t id) {
  std::lock_guard lock(wakes_mu_);
  wakes_.erase(id);
}

void ManualClock::Advance(duration by) {
  {
    std::lock_guard lock(mu_);
    now_ += by;
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }
  // mu_ is free by now: a waiter calls Now while holding the mutex its wake needs, so keeping mu_
  // would deadlock.
  std::lock_guard lock(wakes_mu_);
  for (auto& [id, wake] : wakes_) wake();
}

}  // namespace vorpel::engine
