/*
 * Backs the process clock with the standard steady clock; the single instance is made on the first
 * call and then shared.
 */
#include "reporters/metaq/clock.h"

namespace vorpel::reporters::metaq {
namespace {

class Steady final : public Clock {
 public:
  time_point Now() const override { return std::chrono::steady_clock::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 time_point deadline, const std::function<bool()>& done) override {
    // With no limit, the wait ends only once done holds.
    if (deadline == kNever) {
      cv.wait(lock, done);
      return true;
    }
    return cv.wait_until(lock, deadline, done);
  }
};

}  // namespace

Clock& SteadyClock() {
  static Steady clock;
  return clock;
}

}  // namespace vorpel::reporters::metaq
