// One connection to one MetaQ broker, shared by every MetaQ reporter of the
// process that writes to that broker: Acquire hands out one link per
// host:port, and the link closes when its last user lets go of it. The link
// writes the put requests its users hand it, in the order they were handed
// over, keeps the connection alive (keep-alives, reconnects), reads the
// broker's responses, routes each acknowledgement by its opaque to the
// request that carries it, and so to the file that sent it, and ends the
// waits that get no answer. Each file keeps its own requests and bookkeeping;
// the link only carries them.
//
// Threads: a link owns three threads, however many files use it: a writer
// that writes the queued requests, a reader that reads the responses of the
// current connection, and a keeper that pings, reconnects and ends
// acknowledgement waits when their time is up. Acquire starts them; the
// destructor (run by whoever lets go last) stops and joins them. Every socket
// wait of theirs has a deadline or ends when the connection is shut down, so
// the join is bounded whatever the broker does.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "engine/clock.h"
#include "log/repeats.h"
#include "reporters/metaq/connection.h"
#include "reporters/metaq/metaq.h"
#include "reporters/metaq/protocol.h"
#include "utils/status.h"

namespace vorpel::reporters::metaq {

class BrokerLink {
 public:
  using Clock = engine::Clock;

  // The link to `host`. An existing link is shared as it is; a new one
  // connects first and fails with the connect error. `timings` and `clock`
  // are those of the user that makes the link; the clock must outlive it.
  static Result<std::shared_ptr<BrokerLink>> Acquire(const std::string& host,
                                                     const Timings& timings, Clock& clock);
  ~BrokerLink();

  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  const std::string& host() const { return host_; }
  // Whether the link holds a connection that has not been dropped: false
  // from a failed write or read until a reconnect succeeds.
  bool Connected();
  AckTable& acks() { return acks_; }

  // A user and its keep-alive period: the link pings at the shortest period
  // of its users. A synchronous user also shortens the pause after a failed
  // reconnect to the synchronous retry pause.
  void AddUser(std::chrono::milliseconds keepalive, bool sync);
  void RemoveUser(std::chrono::milliseconds keepalive, bool sync);

  // Queues the request, which has its slot in acks(), behind those queued
  // before it, and returns at once. An asynchronous request's
  // acknowledgement wait starts now; when it ends unanswered, the request is
  // resent once (if it was written) and its owner told it failed. A
  // synchronous request is written once, within the synchronous write
  // deadline, and then waits for its answer for the synchronous read
  // deadline; a failed write or a missing answer fails it and drops the
  // connection.
  void Send(std::shared_ptr<PendingRequest> request, bool sync);

 private:
  struct Job {
    std::shared_ptr<PendingRequest> request;
    bool sync = false;
  };
  // A wait for an answer. `sync_conn` is the connection a synchronous
  // request was written on, to be dropped if its answer does not come.
  struct Wait {
    std::weak_ptr<PendingRequest> request;
    std::shared_ptr<Connection> sync_conn;
  };

  BrokerLink(std::string host, const Timings& timings, Clock& clock,
             std::shared_ptr<Connection> conn);

  void WriterLoop();
  void WriteAsync(const std::shared_ptr<PendingRequest>& request);
  void WriteSync(const std::shared_ptr<PendingRequest>& request);
  // Waits `pause` on the clock; false if the link stops meanwhile.
  bool WriterPause(std::chrono::milliseconds pause);
  void ReaderLoop();
  void KeeperLoop();
  void Reconnect();
  void Ping();
  void Expire(const Wait& wait);
  // Whether a line of `kind` with `error` is logged now, and the count to
  // append: once per ten seconds for each file (the request's owner) or, for
  // a line of the link's own, for the link; during an outage every request
  // fails alike.
  std::optional<std::string> Admit(const PendingRequest* request, std::string_view kind,
                                   std::string_view error);

  std::shared_ptr<Connection> Current();
  // Writes all of `data` onto `conn` before `deadline`. A failure drops the
  // connection, which may carry part of a request now, and asks for a new one.
  Status WriteOn(const std::shared_ptr<Connection>& conn, std::string_view data,
                 Connection::Deadline deadline);
  // The same on the current connection, within the write deadline.
  Status Write(std::string_view data);
  // Shuts `conn` down, and asks for a new connection if it is the current one.
  void Drop(const std::shared_ptr<Connection>& conn);
  std::chrono::milliseconds PeriodLocked() const;
  void ChangedLocked();

  const std::string host_;
  const Timings timings_;
  Clock& clock_;
  AckTable acks_;
  std::atomic<bool> alive_{true};
  log::RepeatLimiter repeats_;

  std::mutex mu_;
  std::condition_variable cv_;         // the reader and the keeper wait on it
  std::condition_variable writer_cv_;  // the writer waits on it
  std::shared_ptr<Connection> conn_;
  uint64_t generation_ = 0;  // counts installed connections
  uint64_t changes_ = 0;     // counts events the keeper must look at
  bool stopping_ = false;
  bool reconnect_wanted_ = false;
  Clock::time_point next_dial_{};
  Clock::time_point next_ping_{};
  std::multiset<std::chrono::milliseconds> periods_;
  int sync_users_ = 0;
  std::deque<Job> jobs_;
  std::multimap<Clock::time_point, Wait> waits_;

  std::thread writer_;
  std::thread reader_;
  std::thread keeper_;
};

}  // namespace vorpel::reporters::metaq
