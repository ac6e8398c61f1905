// A TCP connection to a MetaQ broker with a 4096-byte buffered reader.
// Owns no threads. Writes are serialised, so concurrent writers never
// interleave their requests; reads are meant for one reading thread at a time.
// Shutdown wakes every blocked call from any thread; the descriptor is closed
// when the last holder of the connection lets go of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "utils/status.h"

namespace vorpel::reporters::metaq {

class Connection {
 public:
  using Clock = std::chrono::steady_clock;
  using Deadline = std::optional<Clock::time_point>;  // none: wait as long as it takes

  static constexpr std::size_t kReaderSize = 4096;

  // Connects to "host:port" ("[v6]:port" for IPv6 literals) within `timeout`.
  static Result<std::shared_ptr<Connection>> Dial(const std::string& address,
                                                  std::chrono::milliseconds timeout);
  ~Connection();

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  const std::string& address() const { return address_; }

  // Writes every byte of `data` before another writer may start. The wait for
  // that other writer counts against `deadline` too. A write that fails or
  // times out may have sent part of `data`: the caller must drop the connection.
  Status WriteAll(std::string_view data, Deadline deadline = std::nullopt);
  // One line including its "\n". A line longer than `max_length` is read to
  // its end and thrown away, and the result is then empty: a peer that never
  // sends a line feed cannot make the reader grow without end, and the reader
  // stays in step with the stream.
  Result<std::optional<std::string>> ReadLine(std::size_t max_length,
                                              Deadline deadline = std::nullopt);
  // Exactly `count` bytes; an error if the connection ends first.
  Result<std::string> ReadExact(std::size_t count, Deadline deadline = std::nullopt);

  // Ends the connection in both directions; blocked and later calls fail.
  void Shutdown();
  bool IsShutDown() const { return shut_down_.load(); }

 private:
  Connection(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}

  // Waits for `events` on the socket; an error on deadline or shutdown.
  Status Await(short events, const Deadline& deadline, std::string_view op);
  // Refills the read buffer; an error at end of stream.
  Status Fill(const Deadline& deadline);

  const int fd_;
  const std::string address_;
  std::atomic<bool> shut_down_{false};
  std::timed_mutex write_mu_;
  char buffer_[kReaderSize];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace vorpel::reporters::metaq
