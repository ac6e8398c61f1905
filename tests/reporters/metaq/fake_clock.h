// A clock for tests of the MetaQ reporter that moves only when the test
// advances it. Threads waiting on it wake when it is advanced; a notify that
// lands between a waiter's look and its wait is caught by a short real-time
// backstop, so no wake-up is lost.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "reporters/metaq/clock.h"

namespace vorpel::reporters::metaq::testing {

class FakeClock final : public Clock {
 public:
  time_point Now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }

  void Advance(duration step) {
    std::lock_guard lock(mu_);
    now_ += step;
    for (auto* cv : waiting_) cv->notify_all();
  }

  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& done) override {
    for (;;) {
      if (done()) return true;
      if (Now() >= deadline) return false;
      {
        std::lock_guard guard(mu_);
        waiting_.push_back(&cv);
        sleepers_changed_.notify_all();
      }
      cv.wait_for(lock, std::chrono::milliseconds(2));
      std::lock_guard guard(mu_);
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &cv));
    }
  }

  // Waits in real time, at most `timeout`, until `count` threads wait on this clock.
  bool AwaitSleepers(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return sleepers_changed_.wait_for(lock, timeout, [&] { return waiting_.size() >= count; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable sleepers_changed_;
  time_point now_{std::chrono::hours(1)};
  std::vector<std::condition_variable*> waiting_;
};

}  // namespace vorpel::reporters::metaq::testing
