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
  // Idle buffers are kept for reuse while their capacities add up to at most
  // `max_idle_bytes`; a returned buffer whose capacity exceeds `max_capacity`
  // is released instead, so that one huge batch does not pin its memory for
  // the rest of the process's life.
  //
  // The default keeps as many bytes as a Kafka reporter may have waiting for
  // the brokers (its producer queue is bounded to 16 MiB): the bodies it gives
  // back after a burst are all reused, instead of being freed and the next
  // ones grown again from nothing in memory fresh from the kernel.
  explicit BufferPool(std::size_t max_idle_bytes = 16u << 20, std::size_t max_capacity = 8u << 20)
      : max_idle_bytes_(max_idle_bytes), max_capacity_(max_capacity) {}

  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;

  // An empty buffer, reused when one is idle, otherwise new.
  std::string Get() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::string();
    std::string buffer = std::move(idle_.back());
    idle_.pop_back();
    idle_bytes_ -= buffer.capacity();
    return buffer;
  }

  // Empties the buffer and keeps it for the next Get while there is room.
  void Put(std::string&& buffer) {
    const std::size_t capacity = buffer.capacity();
    if (capacity > max_capacity_) return;
    buffer.clear();
    std::lock_guard lock(mu_);
    if (idle_bytes_ + capacity > max_idle_bytes_) return;
    idle_bytes_ += capacity;
    idle_.push_back(std::move(buffer));
  }

  // Number of buffers waiting for reuse.
  std::size_t Idle() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  // Capacity of those buffers, in bytes.
  std::size_t IdleBytes() const {
    std::lock_guard lock(mu_);
    return idle_bytes_;
  }

 private:
  const std::size_t max_idle_bytes_;
  const std::size_t max_capacity_;
  mutable std::mutex mu_;
  std::vector<std::string> idle_;
  std::size_t idle_bytes_ = 0;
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
