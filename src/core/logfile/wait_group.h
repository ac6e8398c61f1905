// WaitGroup: counts started pipelines (`QuitWg`) so that a stop or a reload
// can wait until every one of them has finished. Safe from any thread.
#pragma once

#include "engine/clock.h"

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace vorpel::core::logfile {

class WaitGroup {
 public:
  void Add(int64_t delta = 1) {
    std::lock_guard lock(mu_);
    count_ += delta;
    if (count_ <= 0) zero_.notify_all();
  }
  void Done() { Add(-1); }
  // Blocks until the count is back to zero.
  void Wait() {
    std::unique_lock lock(mu_);
    zero_.wait(lock, [this] { return count_ <= 0; });
  }
  // Blocks until the count is back to zero or `clock` has reached
  // `deadline`; true when the count reached zero. A clock that moves only
  // when told is looked at every few milliseconds.
  bool WaitUntil(const engine::Clock& clock, engine::Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    const auto done = [this] { return count_ <= 0; };
    if (clock.Real()) return zero_.wait_until(lock, deadline, done);
    while (!done() && clock.Now() < deadline) {
      zero_.wait_for(lock, std::chrono::milliseconds(5));
    }
    return done();
  }
  int64_t Count() const {
    std::lock_guard lock(mu_);
    return count_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable zero_;
  int64_t count_ = 0;
};

}  // namespace vorpel::core::logfile
