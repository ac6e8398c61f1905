// Holds back repeats of a log line: during an outage the same error comes
// with every message that fails, and the log would grow with the traffic.
// A line is written the first time its key comes, then at most once per
// interval, carrying the count of those held back since the last one
// written. Keys are chosen by the caller (one file's error, say).
//
// Threads: owns none. Safe to call from several threads at once. Callers
// pass the time read from their injected engine::Clock, so that tests move
// it by hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vorpel::log {

// How often the same line of the same file is written at most.
inline constexpr std::chrono::seconds kRepeatInterval{10};

class RepeatLimiter {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  using Duration = std::chrono::steady_clock::duration;

  // Keys remembered at once; beyond them lines are written unlimited, so a
  // caller with ever new keys costs log lines, never memory.
  static constexpr size_t kMaxKeys = 256;

  explicit RepeatLimiter(Duration interval = kRepeatInterval) : interval_(interval) {}

  // Whether the line for `key` at `now` is written: nothing when it is held
  // back (and counted), otherwise what to append to it, empty or
  // " (N more in the last S s)" for the N held back since the last one.
  std::optional<std::string> Admit(std::string_view key, TimePoint now);

 private:
  struct Seen {
    TimePoint written_at;
    uint64_t held_back = 0;
  };

  void ForgetQuietKeysLocked(TimePoint now);

  const Duration interval_;
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

}  // namespace vorpel::log
