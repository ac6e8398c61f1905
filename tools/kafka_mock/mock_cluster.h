// A Kafka cluster for tests and benchmarks: librdkafka's mock cluster, a real
// Kafka-protocol server on loopback TCP, plus a consumer that reads a topic
// back. The cluster's threads belong to librdkafka and end with the object.
#pragma once

#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/status.h"

namespace vorpel::kafka_mock {

class MockCluster {
 public:
  // Starts `brokers` brokers listening on 127.0.0.1 ports of the system's choice.
  static Result<std::unique_ptr<MockCluster>> Start(int brokers = 1);
  MockCluster(const MockCluster&) = delete;
  MockCluster& operator=(const MockCluster&) = delete;
  ~MockCluster();

  // "host:port,host:port", for a client's bootstrap list.
  std::string bootstraps() const;
  Status CreateTopic(const std::string& topic, int partitions);
  // Disconnects every broker and refuses new connections, or accepts them again.
  void SetBrokersDown();
  void SetBrokersUp();
  // The next `count` produce requests fail with `error` (a retriable one makes
  // the producer retry).
  void FailProduceRequests(int count, rd_kafka_resp_err_t error);
  // Metadata requests for `topic` fail with `error` from now on.
  void SetTopicError(const std::string& topic, rd_kafka_resp_err_t error);

 private:
  MockCluster(rd_kafka_t* handle, rd_kafka_mock_cluster_t* cluster)
      : handle_(handle), cluster_(cluster) {}

  rd_kafka_t* handle_;
  rd_kafka_mock_cluster_t* cluster_;
};

struct ConsumedMessage {
  std::string value;
  bool has_key = false;
  std::string key;
  int32_t partition = -1;
};

struct Consumed {
  std::vector<ConsumedMessage> messages;
  // Bytes the consumer received from the brokers (compressed as stored),
  // from its last statistics report; -1 when statistics were not asked for.
  int64_t received_bytes = -1;
};

struct ConsumeOptions {
  int partitions = 1;
  // Stop after this many messages, or at the deadline with what arrived.
  size_t count = 1;
  std::chrono::milliseconds deadline{15000};
  // Wait for a statistics report after the last message (costs about 1 s).
  bool with_statistics = false;
};

// Reads `topic` from offset 0 of every partition.
Result<Consumed> Consume(const std::string& bootstraps, const std::string& topic,
                         const ConsumeOptions& options);

}  // namespace vorpel::kafka_mock
