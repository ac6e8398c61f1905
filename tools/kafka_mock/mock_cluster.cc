/*
 * Hosts librdkafka's built-in mock cluster and reads topics back from it. MockCluster::Start
 * creates a producer handle whose only task is to carry the cluster; the other methods create
 * topics or inject faults through that cluster. Consume is independent of the class: it needs just
 * a bootstrap list, opens a consumer of its own, collects messages until it has enough or the
 * deadline passes, and can also report the bytes received. Errors from librdkafka's setup calls
 * are turned into Status values.
 */
#include "kafka_mock/mock_cluster.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <utility>

namespace vorpel::kafka_mock {
namespace {

using Clock = std::chrono::steady_clock;

// The Kafka protocol's API key of produce requests (not in the public headers).
constexpr int16_t kProduceApiKey = 0;

// Closes and destroys the consumer on every return path of Consume; a null rk means that creation
// failed and there is nothing to release.
struct ConsumerHandle {
  rd_kafka_t* rk = nullptr;
  ~ConsumerHandle() {
    if (rk == nullptr) return;
    rd_kafka_consumer_close(rk);
    rd_kafka_destroy(rk);
  }
};

// Filled from the consumer's statistics callback, which runs inside its polls.
struct Statistics {
  // Stays -1 until a first report arrives.
  int64_t received_bytes = -1;
  int reports = 0;
};

int OnStatistics(rd_kafka_t*, char* json, size_t, void* opaque) {
  auto* statistics = static_cast<Statistics*>(opaque);
  // Parsed with exceptions off: bad text gives a discarded value and is skipped, and no parse
  // error is thrown through librdkafka's C frames.
  auto parsed = nlohmann::json::parse(json, nullptr, false);
  if (!parsed.is_discarded() && parsed.contains("rx_bytes")) {
    // rx_bytes is a running total, so the newest report replaces the previous one.
    statistics->received_bytes = parsed["rx_bytes"].get<int64_t>();
    ++statistics->reports;
  }
  return 0;  // librdkafka frees the text
}

// Stops at the first setting that is refused. conf remains the caller's to destroy.
Status SetAll(rd_kafka_conf_t* conf,
              std::initializer_list<std::pair<const char*, const char*>> settings) {
  char error[512];
  for (const auto& [name, value] : settings) {
    if (rd_kafka_conf_set(conf, name, value, error, sizeof error) != RD_KAFKA_CONF_OK) {
      return Status::Error(error);
    }
  }
  return Status::OK();
}

}  // namespace

Result<std::unique_ptr<MockCluster>> MockCluster::Start(int brokers) {
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // The handle only hosts the cluster; it must not try to reach anything.
  if (Status set = SetAll(conf, {{"log_level", "3"}}); !set.ok()) {
    rd_kafka_conf_destroy(conf);
    return set;
  }
  rd_kafka_t* handle = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  if (handle == nullptr) {
    // rd_kafka_new takes over conf only when it succeeds; after a failure it must be freed here.
    rd_kafka_conf_destroy(conf);
    return Status::Error(error);
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(handle, brokers);
  if (cluster == nullptr) {
    rd_kafka_destroy(handle);
    return Status::Error("mock cluster not created");
  }
  return std::unique_ptr<MockCluster>(new MockCluster(handle, cluster));
}

// The cluster lives on the handle and therefore has to go first.
MockCluster::~MockCluster() {
  rd_kafka_mock_cluster_destroy(cluster_);
  rd_kafka_destroy(handle_);
}

std::string MockCluster::bootstraps() const { return rd_kafka_mock_cluster_bootstraps(cluster_); }

Status MockCluster::CreateTopic(const std::string& topic, int partitions) {
  // The last argument is the replication factor; 1 works with any number of brokers.
  rd_kafka_resp_err_t err = rd_kafka_mock_topic_create(cluster_, topic.c_str(), partitions, 1);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Error(rd_kafka_err2str(err));
  return Status::OK();
}

// Broker id -1 addresses all brokers of the cluster.
void MockCluster::SetBrokersDown() { rd_kafka_mock_broker_set_down(cluster_, -1); }

void MockCluster::SetBrokersUp() { rd_kafka_mock_broker_set_up(cluster_, -1); }

// Queues count copies of the error, and each produce request that arrives uses up one: with a
// count of 3 the next three fail and the fourth is handled normally. count must not be negative,
// since it becomes a vector size.
void MockCluster::FailProduceRequests(int count, rd_kafka_resp_err_t error) {
  std::vector<rd_kafka_resp_err_t> errors(count, error);
  rd_kafka_mock_push_request_errors_array(cluster_, kProduceApiKey, errors.size(),
                                          errors.data());
}

void MockCluster::SetTopicError(const std::string& topic, rd_kafka_resp_err_t error) {
  rd_kafka_mock_topic_set_error(cluster_, topic.c_str(), error);
}

// Reads every partition from 0 to options.partitions - 1 from its start. Reaching the deadline is
// not an error: the result then simply holds fewer messages than options.count.
Result<Consumed> Consume(const std::string& bootstraps, const std::string& topic,
                         const ConsumeOptions& options) {
  char error[512];
  Statistics statistics;
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Status set = SetAll(conf, {{"bootstrap.servers", bootstraps.c_str()},
                             {"group.id", "vorpel-test-reader"},
                             {"enable.auto.commit", "false"},
                             {"log_level", "3"},
                             {"statistics.interval.ms", options.with_statistics ? "1000" : "0"}});
  if (!set.ok()) {
    rd_kafka_conf_destroy(conf);
    return set;
  }
  // The callback writes through this pointer, even while the consumer closes. statistics is
  // declared before consumer so that it is destroyed after it.
  rd_kafka_conf_set_opaque(conf, &statistics);
  rd_kafka_conf_set_stats_cb(conf, OnStatistics);
  ConsumerHandle consumer;
  consumer.rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, error, sizeof error);
  if (consumer.rk == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Status::Error(error);
  }
  // Sends the handle's main queue to the consumer queue, so that consumer polls also run the
  // statistics callback.
  rd_kafka_poll_set_consumer(consumer.rk);
  // An explicit assignment at offset 0 avoids the slow group join.
  rd_kafka_topic_partition_list_t* partitions = rd_kafka_topic_partition_list_new(options.partitions);
  for (int32_t p = 0; p < options.partitions; ++p) {
    rd_kafka_topic_partition_list_add(partitions, topic.c_str(), p)->offset = 0;
  }
  rd_kafka_resp_err_t err = rd_kafka_assign(consumer.rk, partitions);
  // rd_kafka_assign copies the list, so it is freed here whether or not the call succeeded.
  rd_kafka_topic_partition_list_destroy(partitions);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Error(rd_kafka_err2str(err));

  Consumed consumed;
  const auto deadline = Clock::now() + options.deadline;
  while (consumed.messages.size() < options.count && Clock::now() < deadline) {
    // The 100 ms limit lets the loop look at the deadline again when nothing arrives.
    rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer.rk, 100);
    if (message == nullptr) continue;
    // A message with err set is an event such as a broker error, not a record; it is dropped and
    // polling continues.
    if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      ConsumedMessage& got = consumed.messages.emplace_back();
      got.value.assign(static_cast<const char*>(message->payload), message->len);
      // Tells a record without a key from one whose key is empty.
      got.has_key = message->key != nullptr;
      if (got.has_key) got.key.assign(static_cast<const char*>(message->key), message->key_len);
      got.partition = message->partition;
    }
    rd_kafka_message_destroy(message);
  }
  if (options.with_statistics) {
    // A report taken after the last fetch counts every byte received so far.
    const int seen = statistics.reports;
    // Waits for two more reports because the first may have been produced before the last fetch
    // and only be waiting in the queue. Messages that arrive meanwhile are discarded. If the
    // deadline comes first, the latest total is used, or -1 if there was none.
    while (statistics.reports < seen + 2 && Clock::now() < deadline) {
      rd_kafka_message_t* message = rd_kafka_consumer_poll(consumer.rk, 100);
      if (message != nullptr) rd_kafka_message_destroy(message);
    }
    consumed.received_bytes = statistics.received_bytes;
  }
  return consumed;
}

}  // namespace vorpel::kafka_mock
