// The Kafka reporter: sends every batch body, uncopied, as the value of one
// Kafka message to the file's topic through a librdkafka producer that it
// shares with every other file of the same brokers and producer properties
// (see shared_producer.h). No call waits for a broker.
// Threads: a KafkaClient owns none. Its delivery reports, and the sending of
// its batches that wait for room in the producer's queue, are handled on its
// shared producer's report thread; outcomes come on that thread, or on the
// caller's during Send and Abandon. The last file to quit a producer begins
// its close, and the destructor of the last KafkaClient holding it waits for
// that close to end.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "reporters/client.h"
#include "reporters/kafka/settings.h"
#include "reporters/kafka/shared_producer.h"
#include "utils/hashtable.h"
#include "utils/status.h"

struct rd_kafka_topic_s;

namespace vorpel::reporters {

class KafkaClient : public Client {
 public:
  // Reads the file's Kafka settings (see settings.h); "file_name" is the file
  // the client reports for, and its message key with "key" "file".
  // `overrides` are applied after every other property; tests and benchmarks
  // use them to shorten time-outs. `host_name` is the key with "key" "host".
  // Outcomes go to `environment.outcomes`. The bytes of batches given up by
  // Abandon go back to `environment.pool` once librdkafka is done with them,
  // possibly after this client is gone: the pool must outlive the producer.
  // Never fails: settings that do not pass their checks show at Start.
  KafkaClient(std::shared_ptr<const utils::HashTable> settings, Environment environment,
              std::vector<ProducerSetting> overrides = {}, std::string host_name = "");
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;
  // Quits if still running, and from then on calls the sink no more: the
  // reports of batches still in the producer are only counted and logged.
  // If this client was the last one holding its producer, waits until the
  // producer is closed: pending messages are delivered, or reported lost
  // after a bounded wait (at once once any of its files was abandoned).
  ~KafkaClient() override;

  // Takes the shared producer for the file's brokers and properties, creating
  // it if no file holds it yet; librdkafka connects to the brokers in the
  // background, so an unreachable cluster only delays delivery. Settings that
  // fail their checks, or a producer librdkafka refuses, leave the reporter
  // not running, logged once and told by Fault. Always succeeds, as the
  // pipeline expects.
  Status Start() override;
  // Hands the batch to the producer and returns. The outcome comes from the
  // batch's delivery report: success, or kError with librdkafka's error.
  // While the producer's bounded queue is full the batch waits for room on
  // the report thread, behind this file's earlier batches. At once, during
  // Send: kError with Fault's text when the producer was not created, or
  // librdkafka's when it refuses the message (one too large); kStopped after
  // Quit or Abandon. A synchronous file's batch is sent at once rather than
  // after linger.ms.
  void Send(Batch batch) override;
  // linger.ms would hold the batches for up to its length.
  void Hurry() override;
  // Why Start did not create the producer, "kafka producer not created: "
  // and the reason; empty once running.
  std::string Fault() const override { return fault_; }
  // The shared producer's count, from its last statistics; -1 before them
  // and while not running.
  int64_t ConnectedBrokers() const override;
  // Every batch of this file not yet reported comes back kAbandoned before
  // Abandon returns (on the caller's thread), a later report of it is
  // ignored, and later Sends come back kStopped. The producer's close then
  // drops what it still holds instead of waiting for the brokers.
  void Abandon() override;
  // Stops taking batches and lets go of the shared producer without waiting;
  // the last file to let go begins the producer's close. A second call does
  // nothing.
  void Quit() override;

  bool running() const { return running_.load(); }
  bool is_sync() const { return settings_.is_sync; }
  const std::vector<std::string>& brokers() const { return settings_.brokers; }
  const std::string& topic() const { return settings_.topic; }
  // The message key, empty for none.
  const std::string& message_key() const;
  // Every property handed to librdkafka, overrides included, in order.
  const std::vector<ProducerSetting>& producer_settings() const { return settings_.properties; }
  // The librdkafka handle of the shared producer while running, else null.
  const void* producer_handle() const;

  // Batches handed to the producer, delivered, and failed (given up ones
  // included).
  uint64_t total() const;
  uint64_t succeed() const;
  uint64_t errors_count() const;

 private:
  class Account;

  void LetGoOfTheProducer();

  const std::string file_name_;
  // The clock of the shared producer's hold, when this file creates it.
  engine::Clock& clock_;
  KafkaFileSettings settings_;
  // Why the settings did not pass their checks; empty when they did.
  std::string settings_problem_;
  // Set by Start only; see Fault.
  std::string fault_;
  std::shared_ptr<Account> account_;
  std::shared_ptr<SharedProducer> producer_;
  rd_kafka_topic_s* topic_handle_ = nullptr;  // the producer's
  bool started_ = false;
  bool quit_ = false;
  bool holds_producer_ = false;
  std::atomic<bool> running_{false};
};

// The reporter factory's entry for files whose "reporter" is "kafka": fails,
// naming the file, when the file's Kafka settings do not pass their checks.
Result<std::unique_ptr<Client>> NewKafkaClient(const std::string& file_name,
                                               std::shared_ptr<const utils::HashTable> settings,
                                               std::string host_name, Environment environment);

}  // namespace vorpel::reporters
