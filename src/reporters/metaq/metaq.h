// MetaQ reporter: delivers each batch body of a followed file as one "put"
// request to the MetaQ master brokers of the file's topic, which it finds in
// ZooKeeper when it is built. Partitions are visited round-robin.
//
// Every file has its own MetaqClient, with its own batches, request numbers,
// waits and acknowledgement bookkeeping. What files have in common they
// share: one discovery per ZooKeeper ensemble, root and topic, and one
// connection per broker (a BrokerLink, see broker_link.h), each released by
// its last user.
//
// Threads: a MetaqClient owns none. The threads are those of the broker links
// (two per broker, however many files use it), joined when the last user of a
// link lets go of it in Quit or in its destructor. Write and Quit run on the
// pipeline's transfer thread only; a synchronous Write waits on that thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "reporters/client.h"
#include "reporters/metaq/clock.h"
#include "utils/hashtable.h"
#include "utils/status.h"

namespace vorpel::reporters::metaq {

// One partition of the topic. `num_parts` is the partition's number on its
// broker in decimal (the name is historical: it is not a count).
struct Partition {
  std::string broker_id;
  std::string num_parts;
  std::string part_str;  // "<broker_id>-<number>", for display

  bool operator==(const Partition&) const = default;
};

// What discovery found: the master brokers of the topic (broker id -> host:port)
// and its partitions, grouped by broker in ZooKeeper's listing order.
struct MetaqInfo {
  std::map<std::string, std::string> brokers;
  std::vector<Partition> partition_list;
};

// The reporter's waits. The defaults are the production values; tests shorten them.
struct Timings {
  std::chrono::milliseconds connect_timeout{1000};
  // How long one asynchronous write, resend or keep-alive may wait for a
  // broker that does not read. It bounds every Write (two writes and the
  // retry pause), and with quit_ack_wait every Quit, whatever the broker does.
  std::chrono::milliseconds write_deadline{1000};
  // Synchronous exchanges. The retry pause also spaces a broker link's
  // reconnects, and follows a failed reconnect while a synchronous file uses
  // the link (otherwise one keep-alive period does).
  std::chrono::milliseconds sync_write_deadline{1000};
  std::chrono::milliseconds sync_read_deadline{5000};
  std::chrono::milliseconds sync_retry_pause{1000};
  // Asynchronous writes.
  std::chrono::milliseconds async_retry_pause{2000};
  std::chrono::milliseconds ack_wait{5000};
  std::chrono::milliseconds quit_ack_wait{11000};
  // One unit of the "keepalive" setting, which counts seconds.
  std::chrono::milliseconds keepalive_unit{1000};
};

// The keep-alive period a file's "keepalive" setting asks for, in units of
// `timings.keepalive_unit` (a second): 10 when the setting is missing, 0 or
// negative. A period above kMaxKeepaliveSeconds is clamped to it, with a
// warning naming the file: a huge value would otherwise overflow the period.
inline constexpr int64_t kMaxKeepaliveSeconds = 3600;
std::chrono::milliseconds KeepalivePeriod(const utils::HashTable& settings, const Timings& timings);

// Told how each batch ended: its number (0 for the first Write that got past
// the running check, then 1, 2, ...) and success, or why it failed. An
// asynchronous batch is confirmed when the broker acknowledges it with a
// success status; a failure status, or no acknowledgement by the end of its
// wait (after its one resend), is a failure. A failed asynchronous Write is
// confirmed the same way, since its request may yet be delivered. A
// synchronous batch is confirmed with the outcome of its Write. Called on the broker links'
// threads or on the writing thread; it must not block or call the client.
// Nothing is confirmed once Quit has returned: a batch still waiting then
// (after Quit's acknowledgement wait) is never confirmed.
using Confirmation = std::function<void(uint64_t batch_seq, Status)>;

class MetaqClient final : public Client {
 public:
  // `info` is the discovery result; a failed discovery gives a client that has
  // nothing to write to. Once `stop` is requested, a synchronous write stops
  // retrying a broker that does not answer and fails instead, so that an
  // orderly stop is not held up by a broker that is down.
  MetaqClient(std::shared_ptr<const utils::HashTable> config, Result<MetaqInfo> info,
              std::stop_token stop = {}, Timings timings = {}, Clock* clock = nullptr);
  // The same with a discovery result shared with other files.
  MetaqClient(std::shared_ptr<const utils::HashTable> config,
              std::shared_ptr<const Result<MetaqInfo>> info, std::stop_token stop = {},
              Timings timings = {}, Clock* clock = nullptr);
  ~MetaqClient() override;

  // Optional; set before Start.
  void SetConfirmation(Confirmation confirm);
  bool ReportDeliveries(DeliveryReport report) override;
  // The next batch is confirmed under this number instead of its own.
  void NameNextBatch(uint64_t batch_id) override;

  MetaqClient(const MetaqClient&) = delete;
  MetaqClient& operator=(const MetaqClient&) = delete;

  Status Quit() override;
  // Connects to every broker; fails with the first connect error.
  Status Start() override;
  // Copies `body` into a request; the caller keeps and reuses its buffer.
  Status Write(std::string&& body) override;
  // MetaQ consumers read every event of a batch as a JSON string.
  BodyForm Form() const override { return BodyForm::kStrings; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Finds the topic's brokers in ZooKeeper (`zk_hosts`: host:port entries) and
// builds the reporter. Reporters of the same ensemble, "zk_root" and "topic"
// share one discovery while any of them lives. A discovery failure is logged;
// the reporter then fails every Write.
std::unique_ptr<Client> NewMetaqClient(std::shared_ptr<const utils::HashTable> settings,
                                       const std::vector<std::string>& zk_hosts,
                                       std::stop_token stop = {});

}  // namespace vorpel::reporters::metaq
