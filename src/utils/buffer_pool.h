// BufferPool: process-wide pools of reusable byte buffers (std::string), so
// that batch bodies and broker requests are built without a fresh allocation
// each time. Safe for use from any thread; owns no threads.
//
// Two process-wide instances exist: JsonBufferPool() for batch bodies built by
// the log-file pipelines and MetaqBufferPool() for MetaQ requests.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vorpel::utils {

class BufferPool {
 public:
  // Up to `max_idle` buffers are kept for reuse; a returned buffer whose
  // capacity exceeds `max_capacity` is released instead, so that one huge
  // batch does not pin its memory for the rest of the process's life.
  explicit BufferPool(std::size_t max_idle = 64, std::size_t max_capacity = 8u << 20)
      : max_idle_(max_idle), max_capacity_(max_capacity) {}

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer, reused when one is idle, otherwise new.
  std::string Get() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::string();
    std::string buffer = std::move(idle_.back());
    idle_.pop_back();
    return buffer;
  }

  // Empties the buffer and keeps it for the next Get.
  void Put(std::string&& buffer) {
    if (buffer.capacity() > max_capacity_) return;
    buffer.clear();
    std::lock_guard lock(mu_);
    if (idle_.size() < max_idle_) idle_.push_back(std::move(buffer));
  }

  // Number of buffers waiting for reuse.
  std::size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

 private:
  const std::size_t max_idle_;
  const std::size_t max_capacity_;
  mutable std::mutex mu_;
  std::vector<std::string> idle_;
};

// Batch bodies of every pipeline (the "json_buffer" pool).
inline BufferPool& JsonBufferPool() {
  static BufferPool pool;
  return pool;
}

// Request buffers of every MetaQ reporter.
inline BufferPool& MetaqBufferPool() {
  static BufferPool pool;
  return pool;
}

}  // namespace vorpel::utils
