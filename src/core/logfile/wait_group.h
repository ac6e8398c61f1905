// WaitGroup: counts started pipelines (`QuitWg`) so that a stop or a reload
// can wait until every one of them has finished. Safe from any thread.
#pragma once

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
