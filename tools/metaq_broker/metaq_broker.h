// A MetaQ broker for tests and benchmarks: it listens on 127.0.0.1, parses
// "put" and "version" requests, checks every body against its length and
// CRC-32, answers with "result" lines and records what it received. Tests can
// make it delay or drop acknowledgements, answer puts with another status,
// stop reading while it keeps accepting, close its connections, or refuse
// new ones. It owns an accepting thread and one thread per connection; Stop (or
// the destructor) closes everything and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/status.h"

namespace vorpel::tools {

// One request as the broker received it.
struct BrokerRequest {
  enum class Kind { kPut, kVersion };
  Kind kind = Kind::kPut;
  int connection = 0;  // 1 for the first accepted connection, and so on
  std::string topic;
  std::string partition;
  std::string flag;
  std::string opaque;
  uint32_t checksum = 0;
  std::string body;  // empty unless bodies are recorded
  std::size_t body_size = 0;
  std::size_t events = 0;    // elements of the body's top-level JSON array
  bool checksum_ok = false;  // the body's CRC-32 (top bit cleared) equals `checksum`
  std::chrono::steady_clock::time_point received;
};

// The number of elements of the JSON array that `body` holds at its top
// level: a batch body's event count. Only the structure is scanned (strings,
// escapes, nesting), so it is cheap enough for long benchmark runs; text
// that is not an array counts as 0.
std::size_t CountJsonArrayElements(std::string_view body);

class MetaqTestBroker {
 public:
  // The answer to a keep-alive carries this body.
  static constexpr const char* kVersionText = "vorpel-test-broker 1.0";
  static constexpr const char* kPongOpaque = "2147483647";

  // `record_bodies` false keeps only sizes, for long benchmark runs.
  explicit MetaqTestBroker(bool record_bodies = true) : record_bodies_(record_bodies) {}
  ~MetaqTestBroker();

  MetaqTestBroker(const MetaqTestBroker&) = delete;
  MetaqTestBroker& operator=(const MetaqTestBroker&) = delete;

  // Listens on 127.0.0.1:`port` (0 picks a free port).
  Status Start(uint16_t port = 0);
  void Stop();

  uint16_t port() const { return port_; }
  std::string address() const;

  std::vector<BrokerRequest> Received() const;
  std::vector<BrokerRequest> Puts() const;
  std::size_t Count(BrokerRequest::Kind kind) const;
  std::size_t BytesReceived() const;
  // Sum of `events` over every put received.
  std::size_t EventsReceived() const;
  int ConnectionsAccepted() const;
  // Waits until `count` connections have been accepted, or `timeout` passes.
  bool WaitForConnections(int count, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for what was received, or `timeout` passes.
  // `done` runs under the broker's lock: it must not call the broker.
  bool WaitFor(const std::function<bool(const std::vector<BrokerRequest>&)>& done,
               std::chrono::milliseconds timeout) const;

  // Acknowledgements of puts are sent this much later.
  void SetAckDelay(std::chrono::milliseconds delay) { ack_delay_ms_ = delay.count(); }
  // Puts are recorded but not acknowledged.
  void SetDropAcks(bool drop) { drop_acks_ = drop; }
  // Puts and keep-alives are recorded but get no answer at all.
  void SetSilent(bool silent) { silent_ = silent; }
  // Valid puts are answered with this status instead of "200".
  void SetPutStatus(const std::string& status);
  // While set, no connection is read from (new ones are still accepted), so
  // the peer's writes fill the socket buffers and then block.
  void SetStopReading(bool stop);
  // Closes every open connection (the listener stays).
  void CloseConnections();
  // Stops listening, so connections are refused; Listen again on the same port.
  void Refuse();
  Status Listen();

 private:
  struct Conn {
    int fd = -1;
    int id = 0;
    std::thread thread;
    std::atomic<bool> done{false};
    bool closing = false;  // guarded by mu_
  };

  void AcceptLoop();
  void Serve(Conn& conn);
  bool Answer(int fd, const std::string& status, const std::string& opaque,
              const std::string& body);
  void Record(BrokerRequest request);
  void ReapFinished();

  const bool record_bodies_;
  uint16_t port_ = 0;
  std::atomic<int> listen_fd_{-1};
  int wake_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;

  std::atomic<long long> ack_delay_ms_{0};
  std::atomic<bool> drop_acks_{false};
  std::atomic<bool> silent_{false};
  std::string put_status_ = "200";  // guarded by mu_
  bool stop_reading_ = false;       // guarded by mu_

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<BrokerRequest> received_;
  std::size_t bytes_ = 0;
  std::size_t events_ = 0;
  std::list<Conn> conns_;
  int accepted_ = 0;
};

}  // namespace vorpel::tools
