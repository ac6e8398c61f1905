// The time that the MetaQ reporter's keep-alives, reconnect pauses, retry
// pauses, acknowledgement waits and Quit's wait read. The process uses
// SteadyClock(); tests hand in a clock that they advance themselves. Socket
// deadlines are the one exception: the kernel measures them, in real time.
// Owns no threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

namespace vorpel::reporters::metaq {

class Clock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;
  static constexpr time_point kNever = time_point::max();

  virtual ~Clock() = default;

  virtual time_point Now() const = 0;
  // Waits on `cv` until `done` holds or this clock reaches `deadline` (kNever:
  // no limit), and returns done(). `lock` holds the mutex that guards what
  // `done` reads, on entry and on return; a notify of `cv` makes it look again.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                         time_point deadline, const std::function<bool()>& done) = 0;
};

// The process's clock: std::chrono::steady_clock.
Clock& SteadyClock();

}  // namespace vorpel::reporters::metaq
