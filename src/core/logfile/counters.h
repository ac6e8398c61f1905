// The live counters of one file's pipeline: filled by the engine worker that
// runs the pipeline, read at any time by the inspection pages through
// LogFile::Stats. Every counter is an atomic of its own, and the last error
// has a lock of its own; a snapshot may mix figures of two moments, which the
// pages accept.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/logfile/stats.h"
#include "engine/clock.h"

namespace vorpel::core::logfile {

class PipelineCounters {
 public:
  // Lines (or records) taken into the send queue, and their bytes.
  void Read(uint64_t lines, uint64_t bytes) {
    lines_read_.fetch_add(lines, std::memory_order_relaxed);
    bytes_read_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // What waits in the send queue now.
  void Queued(uint64_t events, int64_t bytes) {
    events_queued_.store(events, std::memory_order_relaxed);
    bytes_queued_.store(bytes, std::memory_order_relaxed);
  }
  // One batch of `events` delivered, failed, or sent once more.
  void Delivered(uint64_t events) {
    batches_written_.fetch_add(1, std::memory_order_relaxed);
    events_delivered_.fetch_add(events, std::memory_order_relaxed);
  }
  void Failed(uint64_t events) {
    batches_failed_.fetch_add(1, std::memory_order_relaxed);
    events_failed_.fetch_add(events, std::memory_order_relaxed);
  }
  void Retried(uint64_t events) {
    batches_retried_.fetch_add(1, std::memory_order_relaxed);
    events_retried_.fetch_add(events, std::memory_order_relaxed);
  }
  // When the oldest line read and not yet confirmed was read; nothing when
  // every line read is confirmed. The time is kept, not the age, so the age
  // a page shows keeps growing while the pipeline waits without running.
  void Unconfirmed(std::optional<engine::Clock::time_point> since) {
    unconfirmed_since_.store(since ? since->time_since_epoch().count() : kNone,
                             std::memory_order_relaxed);
  }
  // A delivery or a save failed with `message` at `at`.
  void Error(std::string message, engine::Clock::time_point at) {
    std::lock_guard lock(error_mu_);
    last_error_ = std::move(message);
    last_error_at_ = at;
  }
  void SaveFailed(std::string message, engine::Clock::time_point at) {
    offset_saves_failed_.fetch_add(1, std::memory_order_relaxed);
    Error(std::move(message), at);
  }
  // One run of the pipeline by the engine.
  void Ran() { runs_.fetch_add(1, std::memory_order_relaxed); }
  uint64_t Runs() const { return runs_.load(std::memory_order_relaxed); }

  // Copies the counters into `stats`; the rest of it is left as it is.
  void Fill(LogFileStats& stats) const {
    stats.lines_read = lines_read_.load(std::memory_order_relaxed);
    stats.bytes_read = bytes_read_.load(std::memory_order_relaxed);
    stats.batches_written = batches_written_.load(std::memory_order_relaxed);
    stats.batches_failed = batches_failed_.load(std::memory_order_relaxed);
    stats.events_delivered = events_delivered_.load(std::memory_order_relaxed);
    stats.events_failed = events_failed_.load(std::memory_order_relaxed);
    stats.batches_retried = batches_retried_.load(std::memory_order_relaxed);
    stats.events_retried = events_retried_.load(std::memory_order_relaxed);
    stats.events_queued = events_queued_.load(std::memory_order_relaxed);
    stats.bytes_queued = bytes_queued_.load(std::memory_order_relaxed);
    stats.offset_saves_failed = offset_saves_failed_.load(std::memory_order_relaxed);
  }
  // Copies the ages, as of `now`, and the last error into `stats`.
  void FillAges(LogFileStats& stats, engine::Clock::time_point now) const {
    const int64_t since = unconfirmed_since_.load(std::memory_order_relaxed);
    stats.oldest_unconfirmed_ms =
        since == kNone ? -1 : AgeMs(engine::Clock::time_point(engine::Clock::duration(since)), now);
    std::lock_guard lock(error_mu_);
    stats.last_error = last_error_;
    stats.last_error_age_ms = last_error_.empty() ? -1 : AgeMs(last_error_at_, now);
  }

 private:
  std::atomic<uint64_t> lines_read_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<uint64_t> batches_written_{0};
  std::atomic<uint64_t> batches_failed_{0};
  std::atomic<uint64_t> events_delivered_{0};
  std::atomic<uint64_t> events_failed_{0};
  std::atomic<uint64_t> batches_retried_{0};
  std::atomic<uint64_t> events_retried_{0};
  std::atomic<uint64_t> events_queued_{0};
  std::atomic<int64_t> bytes_queued_{0};
  std::atomic<uint64_t> runs_{0};
  std::atomic<uint64_t> offset_saves_failed_{0};

  static constexpr int64_t kNone = std::numeric_limits<int64_t>::min();
  static int64_t AgeMs(engine::Clock::time_point then, engine::Clock::time_point now) {
    const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count();
    return age < 0 ? 0 : age;
  }
  // Clock::time_since_epoch counts; kNone when every line read is confirmed.
  std::atomic<int64_t> unconfirmed_since_{kNone};
  mutable std::mutex error_mu_;
  std::string last_error_;                  // guarded by error_mu_
  engine::Clock::time_point last_error_at_; // guarded by error_mu_
};

}  // namespace vorpel::core::logfile
