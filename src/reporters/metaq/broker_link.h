// One connection to one MetaQ broker, shared by every MetaQ reporter of the
// process that writes to that broker: Acquire hands out one link per
// host:port, and the link closes when its last user lets go of it. The link
// keeps the connection alive (keep-alives, reconnects), reads the broker's
// responses, and routes each acknowledgement by its opaque to the request
// that carries it, and so to the file that sent it. Each file keeps its own
// requests, waits and bookkeeping; the link only carries them.
//
// Threads: a link owns two threads, however many files use it: a reader that
// reads the responses of the current connection, and a keeper that pings,
// reconnects and ends acknowledgement waits when their time is up. Acquire
// starts them; the destructor (run by whoever lets go last) stops and joins them.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "reporters/metaq/clock.h"
#include "reporters/metaq/connection.h"
#include "reporters/metaq/metaq.h"
#include "reporters/metaq/protocol.h"
#include "utils/status.h"

namespace vorpel::reporters::metaq {

class BrokerLink {
 public:
  // The link to `host`. An existing link is shared as it is; a new one
  // connects first and fails with the connect error. `timings` and `clock`
  // are those of the user that makes the link.
  static Result<std::shared_ptr<BrokerLink>> Acquire(const std::string& host,
                                                     const Timings& timings, Clock& clock);
  ~BrokerLink();

  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  const std::string& host() const { return host_; }
  AckTable& acks() { return acks_; }

  // A user and its keep-alive period: the link pings at the shortest period
  // of its users. A synchronous user also shortens the pause after a failed
  // reconnect to the synchronous retry pause, since its writer waits for it.
  void AddUser(std::chrono::milliseconds keepalive, bool sync);
  void RemoveUser(std::chrono::milliseconds keepalive, bool sync);

  std::shared_ptr<Connection> Current();
  // Writes all of `data` onto `conn` before `deadline`. A failure drops the
  // connection, which may carry part of a request now, and asks for a new one.
  Status WriteOn(const std::shared_ptr<Connection>& conn, std::string_view data,
                 Connection::Deadline deadline);
  // The same on the current connection, within the write deadline.
  Status Write(std::string_view data);
  // Shuts `conn` down, and asks for a new connection if it is the current one.
  void Drop(const std::shared_ptr<Connection>& conn);
  // Ends the request's acknowledgement wait at the acknowledgement deadline
  // from now: if no answer came by then, the request is resent once and its
  // owner told it was abandoned. The request must have its slot in acks().
  void AwaitAck(const std::shared_ptr<PendingRequest>& request);

 private:
  BrokerLink(std::string host, const Timings& timings, Clock& clock,
             std::shared_ptr<Connection> conn);

  void ReaderLoop();
  void KeeperLoop();
  void Reconnect();
  void Ping();
  void Expire(const std::weak_ptr<PendingRequest>& waiting);
  std::chrono::milliseconds PeriodLocked() const;
  void ChangedLocked();

  const std::string host_;
  const Timings timings_;
  Clock& clock_;
  AckTable acks_;
  std::atomic<bool> alive_{true};

  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<Connection> conn_;
  uint64_t generation_ = 0;  // counts installed connections
  uint64_t changes_ = 0;     // counts events the keeper must look at
  bool stopping_ = false;
  bool reconnect_wanted_ = false;
  Clock::time_point next_dial_{};
  Clock::time_point next_ping_{};
  std::multiset<std::chrono::milliseconds> periods_;
  int sync_users_ = 0;
  std::deque<std::pair<Clock::time_point, std::weak_ptr<PendingRequest>>> expiries_;

  std::thread reader_;
  std::thread keeper_;
};

}  // namespace vorpel::reporters::metaq
