// The engine's clock: every tick, pause, rate limit and time-out of the file
// engine reads the time from one Clock, so tests advance a ManualClock
// instead of sleeping. Both clocks are safe to use from any thread; neither
// owns a thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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
  // Runs `wake` after every move of a manual clock, until CancelOnAdvance
  // with the number returned; a real clock never calls it.
  virtual uint64_t OnAdvance(std::function<void()> wake) = 0;
  // Once it returns, that wake is not running and never runs again.
  virtual void CancelOnAdvance(uint64_t id) = 0;
};

// The process's steady and system clocks.
Clock& RealClock();

// Waits on `cv` until `done()` holds or `clock` reaches `deadline`, and
// returns done(). `lock` holds the mutex that guards what `done` reads, on
// entry and on return; a notify of `cv` under that mutex makes it look
// again, and so does every move of a manual clock.
bool WaitUntil(Clock& clock, std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
               Clock::time_point deadline, const std::function<bool()>& done);

// A clock that stands still until Advance; starts at an arbitrary instant.
class ManualClock final : public Clock {
 public:
  ManualClock();
  time_point Now() const override;
  std::chrono::system_clock::time_point WallNow() const override;
  bool Real() const override { return false; }
  uint64_t OnAdvance(std::function<void()> wake) override;
  void CancelOnAdvance(uint64_t id) override;

  void Advance(duration by);

 private:
  mutable std::mutex mu_;
  time_point now_;
  std::chrono::system_clock::time_point wall_;
  // Held while the wakes run, so that a cancelled one is over when
  // CancelOnAdvance returns.
  std::mutex wakes_mu_;
  std::map<uint64_t, std::function<void()>> wakes_;
  uint64_t next_wake_id_ = 0;
};

}  // namespace vorpel::engine
