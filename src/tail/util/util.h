// Facilities shared by the file tailer and its change watchers: the line
// logger their few messages go through (standard error with a date and time
// prefix unless the caller supplies another), the fatal-exit routine for the
// conditions they cannot handle, the lifecycle object that tells a tailer's
// threads when to stop, and the wake word its threads sleep on. This module
// starts no threads.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "utils/status.h"

namespace vorpel::tail {

// Where the tailer's diagnostic messages go. Implementations write one
// message as one line and must be safe to call from several threads.
class Logger {
 public:
  virtual ~Logger() = default;

  virtual void Print(std::string_view message) = 0;

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes the message, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Writes each message to standard error as one line prefixed by the local
// date and time ("2024/01/31 13:04:05 ").
std::shared_ptr<Logger> NewStderrLogger();
// The ready loggers offered to the tailer's users: one like the above, and
// one that drops everything.
std::shared_ptr<Logger> DefaultLogger();
std::shared_ptr<Logger> DiscardingLogger();

// "2024/01/31 13:04:05 " for the given time in the local zone.
std::string LinePrefix(std::time_t when);

// Ends the process with status 1 after writing "FATAL -- <message>" and a
// dump of the calling thread's stack to standard error. Used only where a
// tailer or watcher cannot go on in any sensible way.
[[noreturn]] void Fatal(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

// The lifecycle of a tailer's threads: a stop reason and two one-shot
// signals. Kill raises "dying"; Done also raises "dead", which releases Wait.
// Blocking waits elsewhere take DyingToken() so a kill interrupts them.
class Lifecycle {
 public:
  // The error a wait answers with when a kill interrupted it.
  static Status ErrDying();

  // Keeps the first reason given, except that an empty (OK) reason is
  // replaced by a later non-empty one; raises dying.
  void Kill(Status reason);
  template <typename... Args>
  Status Killf(fmt::format_string<Args...> format, Args&&... args) {
    Status reason = Status::Error(fmt::format(format, std::forward<Args>(args)...));
    Kill(reason);
    return reason;
  }
  // Kills with an empty reason and raises dead.
  void Done();

  bool Dying() const { return dying_.stop_requested(); }
  std::stop_token DyingToken() const { return dying_.get_token(); }
  bool Dead() const;
  // Blocks until dead; returns the reason.
  Status Wait() const;
  // The reason kept so far (OK while alive or after a plain stop).
  Status Err() const;

 private:
  std::stop_source dying_;
  mutable std::mutex mu_;
  mutable std::condition_variable dead_cv_;
  Status reason_;
  bool dead_ = false;
};

// A word to sleep on, with a deadline, until another thread wakes it. Unlike
// a condition variable it takes no mutex back on waking: glibc marks that
// mutex contended after every wait, so its next unlock costs a system call,
// which for a thread that wakes once a second is most of its cost. Callers
// keep their state under their own lock and read Epoch() under it before
// unlocking to sleep; a Wake() after that makes the sleep return at once.
class WakeWord {
 public:
  uint32_t Epoch() const { return word_.load(std::memory_order_acquire); }
  // Returns when woken after `epoch` was read, at `deadline`, or spuriously.
  void SleepUntil(uint32_t epoch, std::chrono::steady_clock::time_point deadline);
  void Wake();

 private:
  std::atomic<uint32_t> word_{0};
};

}  // namespace vorpel::tail
