// The engine's clock: every tick, pause, rate limit and time-out of the file
// engine reads the time from one Clock, so tests advance a ManualClock
// instead of sleeping. Both clocks are safe to use from any thread; neither
// owns a thread.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace vorpel::engine {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~Clock() = default;
  // Monotonic time, for deadlines.
  virtual time_point Now() const = 0;
  // Wall-clock time, for the time stamps that leave the process.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // False for a clock that moves only when told to: whoever waits for one
  // of its deadlines must be woken through OnAdvance instead of by a timer.
  virtual bool Real() const = 0;
  // Runs `wake` after every move of a manual clock; a real clock never calls it.
  virtual void OnAdvance(std::function<void()> wake) = 0;
};

// The process's steady and system clocks.
Clock& RealClock();

// A clock that stands still until Advance; starts at an arbitrary instant.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  bool Real() const override { return false; }
  void OnAdvance(std::function<void()> wake) override;

  void Advance(duration by);

 private:
  mutable std::mutex mu_;
  time_point now_;
  std::chrono::system_clock::time_point wall_;
  std::vector<std::function<void()>> wakes_;
};

}  // namespace vorpel::engine
