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
  std::lock_guard lock(wakes_mu_);
  for (auto& [id, wake] : wakes_) wake();
}

}  // namespace vorpel::engine
