// The live counters of one file's pipeline: filled by the engine worker that
// runs the pipeline, read at any time by the inspection pages through
// LogFile::Stats. Every counter is an atomic of its own; a snapshot may mix
// figures of two moments, which the pages accept.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/logfile/stats.h"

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
};

}  // namespace vorpel::core::logfile
