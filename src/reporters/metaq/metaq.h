// MetaQ reporter: delivers each batch body of a followed file as one "put"
// request to the MetaQ master brokers of the file's topic, which it finds in
// ZooKeeper when it is built. Partitions are visited round-robin.
//
// Threads: a MetaqClient owns all of its threads. In asynchronous mode (the
// default) every broker has a keep-alive thread that owns the broker's response
// reader thread, and the client has one acknowledgement timer thread; in
// synchronous mode ("is_sync") every broker has one thread that owns its
// connection. Start starts them; Quit (or the destructor) stops and joins them.
// Write and Quit run on the pipeline's transfer thread only.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <stop_token>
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
  // Synchronous exchanges.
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

class MetaqClient final : public Client {
 public:
  // `info` is the discovery result; a failed discovery gives a client that has
  // nothing to write to. Once `stop` is requested, a synchronous write stops
  // retrying a broker that does not answer and fails instead, so that an
  // orderly stop is not held up by a broker that is down.
  MetaqClient(std::shared_ptr<const utils::HashTable> config, Result<MetaqInfo> info,
              std::stop_token stop = {}, Timings timings = {});
  ~MetaqClient() override;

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
// builds the reporter. A discovery failure is logged; the reporter then fails
// every Write.
std::unique_ptr<Client> NewMetaqClient(std::shared_ptr<const utils::HashTable> settings,
                                       const std::vector<std::string>& zk_hosts,
                                       std::stop_token stop = {});

}  // namespace vorpel::reporters::metaq
