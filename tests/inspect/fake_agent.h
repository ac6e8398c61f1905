// Test support for `vorpel status` and `vorpel top`: a listener on 127.0.0.1
// that is not the agent, as anyone could hold the agent's port while it is
// down. It answers each connection, after reading its request, with the
// next of the answers it was given (the last one again once they run out),
// at once or one byte at a time.
// Threads: one, started by the constructor and joined by the destructor,
// which also ends an answer still being sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorpel::testing {

// What is sent: `head`, then `prefix`, `unit` over and over for
// `unit_bytes` bytes in all, and `suffix`.
struct FakeAnswer {
  std::string head{};  // status line and headers, the blank line included
  std::string prefix{};
  std::string unit{};
  size_t unit_bytes = 0;
  std::string suffix{};
  // Above zero: one byte at a time with this pause before each.
  std::chrono::milliseconds pause{0};
};

inline constexpr size_t kEndless = std::numeric_limits<size_t>::max();

// A 200 answer with the page and its length.
FakeAnswer PageAnswer(const std::string& page);
// A 200 answer of a page with `unit` repeated to `unit_bytes` in its middle;
// its length declared, or else the page ends with the connection.
FakeAnswer RepeatedAnswer(const std::string& prefix, const std::string& unit, size_t unit_bytes,
                          const std::string& suffix, bool declare_length);
// A 200 answer whose page never ends, every byte (the head's too) after
// `pause`.
FakeAnswer TrickleAnswer(std::chrono::milliseconds pause);

class FakeAgent {
 public:
  explicit FakeAgent(std::vector<FakeAnswer> answers);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Waits until connection number `connection` (counted from 1) has been
  // sent at least `bytes` bytes; false when that did not happen by `deadline`.
  bool WaitForSent(size_t connection, size_t bytes,
                   std::chrono::seconds deadline = std::chrono::seconds(20));
  // Waits until connection number `connection` has been answered in full
  // or its client went away; false when neither happened by `deadline`.
  bool WaitForEnd(size_t connection, std::chrono::seconds deadline = std::chrono::seconds(20));
  // Whether the client closed connection number `connection` while it was
  // still being answered.
  bool ClosedEarly(size_t connection) const;

 private:
  void Run();
  bool Serve(int fd, const FakeAnswer& answer);
  bool ReadRequest(int fd);
  bool SendAll(int fd, const char* data, size_t size);
  bool WaitReady(int fd, short events);
  bool Pause(std::chrono::milliseconds pause);
  void CountSent(size_t bytes);

  std::vector<FakeAnswer> answers_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};  // written by the destructor to end the thread's waits

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Of each connection, by mu_.
  struct Connection {
    size_t sent = 0;
    bool ended = false;
    bool closed_early = false;
  };
  std::vector<Connection> connections_;
  std::thread thread_;
};

}  // namespace vorpel::testing
