// MetaQ reporter: delivers each batch body of a followed file as one "put"
// request to the MetaQ master brokers of the file's topic, which it finds in
// ZooKeeper when it is built. Partitions are visited round-robin.
//
// Every file has its own MetaqClient, with its own batches, request numbers
// and outcomes. What files have in common they share: one discovery per
// ZooKeeper ensemble, root and topic, and one connection per broker (a
// BrokerLink, see broker_link.h), each released by its last user.
//
// Threads: a MetaqClient owns none, and Send never waits for a broker: it
// queues the request on the broker's link and returns. The threads are those
// of the broker links (three per broker, however many files use it), joined
// when the last user of a link lets go of it in Quit or in its destructor.
// Outcomes come on the links' threads, or on the caller's during Send.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "reporters/client.h"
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
  // broker that does not read. A write that misses it drops the connection.
  std::chrono::milliseconds write_deadline{1000};
  // A synchronous request's one exchange: its write, then the wait for its
  // answer. The retry pause spaces a broker link's reconnects, and follows a
  // failed reconnect while a synchronous file uses the link (otherwise one
  // keep-alive period does).
  std::chrono::milliseconds sync_write_deadline{1000};
  std::chrono::milliseconds sync_read_deadline{5000};
  std::chrono::milliseconds sync_retry_pause{1000};
  // Asynchronous requests: the pause before the second write of one whose
  // first write failed, and the wait for the acknowledgement, counted from
  // Send, after which it is resent once and fails.
  std::chrono::milliseconds async_retry_pause{2000};
  std::chrono::milliseconds ack_wait{5000};
  // One unit of the "keepalive" setting, which counts seconds.
  std::chrono::milliseconds keepalive_unit{1000};
};

// The keep-alive period a file's "keepalive" setting asks for, in units of
// `timings.keepalive_unit` (a second): 10 when the setting is missing, 0 or
// negative. A period above kMaxKeepaliveSeconds is clamped to it, with a
// warning naming the file: a huge value would otherwise overflow the period.
inline constexpr int64_t kMaxKeepaliveSeconds = 3600;
std::chrono::milliseconds KeepalivePeriod(const utils::HashTable& settings, const Timings& timings);

// How a batch ends: an asynchronous batch succeeds when the broker
// acknowledges its request with a success status, and fails (kError) on a
// failure status or when no acknowledgement has come by the end of its wait,
// after its one resend. A synchronous batch gets one exchange: it fails on a
// failed write, a failure status, or no answer within the read deadline (the
// connection is then dropped); the pipeline sends it again if it wants to.
// A batch that cannot go anywhere (discovery failed, no partitions, unknown
// broker) fails at once.
class MetaqClient final : public Client {
 public:
  // `info` is the discovery result; a failed discovery gives a client that has
  // nothing to write to.
  MetaqClient(std::shared_ptr<const utils::HashTable> config, Result<MetaqInfo> info,
              Environment environment, Timings timings = {});
  // The same with a discovery result shared with other files.
  MetaqClient(std::shared_ptr<const utils::HashTable> config,
              std::shared_ptr<const Result<MetaqInfo>> info, Environment environment,
              Timings timings = {});
  ~MetaqClient() override;

  MetaqClient(const MetaqClient&) = delete;
  MetaqClient& operator=(const MetaqClient&) = delete;

  // Connects to every broker; fails with the first connect error.
  Status Start() override;
  // Copies the body into a request and queues it on its broker's link.
  void Send(Batch batch) override;
  // MetaQ consumers read every event of a batch as a JSON string.
  BodyForm Form() const override { return BodyForm::kStrings; }
  // Set when discovery failed or found no partition for the topic.
  std::string Fault() const override;
  // The brokers of the topic whose shared connection is up now.
  int64_t ConnectedBrokers() const override;
  void Abandon() override;
  // Batches not ended yet (only after a misuse) come back kAbandoned.
  void Quit() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Finds the topic's brokers in ZooKeeper (`zk_hosts`: host:port entries) and
// builds the reporter. Reporters of the same ensemble, "zk_root" and "topic"
// share one discovery while any of them lives. A discovery failure is logged;
// the reporter then fails every batch.
std::unique_ptr<Client> NewMetaqClient(std::shared_ptr<const utils::HashTable> settings,
                                       const std::vector<std::string>& zk_hosts,
                                       Environment environment);

}  // namespace vorpel::reporters::metaq
