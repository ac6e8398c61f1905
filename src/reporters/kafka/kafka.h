// The Kafka reporter: sends every batch body, uncopied, as the value of one
// Kafka message to the file's topic through a librdkafka producer.
// Threads: librdkafka runs its own; in asynchronous mode the KafkaClient owns
// one delivery-report thread, started by Start, told to close the producer by
// Quit, and joined by the destructor (which thereby waits for the close to end).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reporters/client.h"
#include "utils/hashtable.h"
#include "utils/status.h"

struct rd_kafka_s;
struct rd_kafka_topic_s;
struct rd_kafka_message_s;

namespace vorpel::reporters {

// One librdkafka configuration property.
struct ProducerSetting {
  std::string name;
  std::string value;
  bool operator==(const ProducerSetting&) const = default;
};

// The producer properties every Kafka reporter uses; "compression.codec"
// follows the file's "use_gzip" setting.
std::vector<ProducerSetting> ProducerSettings(bool use_gzip);

class KafkaClient : public Client {
 public:
  // Reads "brokers" (split on ","), "topic", "use_gzip" (gzip only when the
  // number is exactly 1) and "is_sync" (a JSON boolean). `overrides` are
  // applied after the standard properties; tests and benchmarks use them to
  // shorten time-outs. Never fails: a refused configuration shows at Start.
  explicit KafkaClient(std::shared_ptr<const utils::HashTable> settings,
                       std::vector<ProducerSetting> overrides = {});
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;
  // Quits if still running, then waits until the producer is closed: pending
  // messages are delivered, or reported as lost after a bounded wait.
  ~KafkaClient() override;

  // Stops accepting batches and begins closing the producer without waiting.
  // Always succeeds; a second call does nothing.
  Status Quit() override;
  // Creates the producer once; librdkafka connects to the brokers in the
  // background, so an unreachable cluster only delays delivery. A configuration
  // librdkafka refuses leaves the reporter not running and is logged once.
  // Always succeeds, as the pipeline expects.
  Status Start() override;
  // Takes the body over for good. Asynchronous mode: returns once the producer
  // has queued it; while the producer's bounded queue is full it waits for
  // room, and a Quit meanwhile ends the wait with "not running". Synchronous
  // mode: returns once the brokers have answered, sending once more after 2 s
  // if the first send failed. A failed write leaves the undelivered bytes in
  // `body`, so the caller can log them.
  Status Write(std::string&& body) override;
  // An accepted body stays until the brokers have answered.
  bool KeepsBody() const override { return true; }

  bool running() const { return running_.load(); }
  bool is_sync() const { return is_sync_; }
  const std::vector<std::string>& brokers() const { return brokers_; }
  const std::string& topic() const { return topic_; }
  // Every property handed to librdkafka, overrides included, in order.
  const std::vector<ProducerSetting>& producer_settings() const { return config_; }

  // Messages that reached the producer, were delivered, and failed.
  uint64_t total() const { return total_.load(); }
  uint64_t succeed() const { return succeed_.load(); }
  uint64_t errors_count() const { return errors_count_.load(); }

 private:
  using WriteMethod = Status (KafkaClient::*)(std::string&& body);

  Result<rd_kafka_s*> CreateProducer();
  Status SyncWrite(std::string&& body);
  Status AsyncWrite(std::string&& body);
  Status SendAndWait(const std::string& body);
  // Whether a write found the producer's queue full lately.
  bool Saturated() const;
  void ServeDeliveryReports();
  void CloseAsyncProducer();
  void DestroyProducer(rd_kafka_s*& producer);

  static void OnAsyncReport(rd_kafka_s* rk, const rd_kafka_message_s* message, void* opaque);
  static void OnSyncReport(rd_kafka_s* rk, const rd_kafka_message_s* message, void* opaque);

  std::vector<std::string> brokers_;
  std::vector<ProducerSetting> config_;
  rd_kafka_s* client_ = nullptr;       // asynchronous producer
  rd_kafka_s* sync_client_ = nullptr;  // synchronous producer
  rd_kafka_topic_s* topic_handle_ = nullptr;
  std::string topic_;
  bool started_ = false;
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> total_{0};
  std::atomic<uint64_t> succeed_{0};
  std::atomic<uint64_t> errors_count_{0};
  // Bodies handed to the asynchronous producer whose report is not handled yet.
  std::atomic<uint64_t> pending_{0};
  // When a write last found the producer's queue full (steady clock ticks).
  std::atomic<int64_t> last_full_{0};
  // Taken by an asynchronous write and by the close before it destroys the
  // producer.
  std::mutex write_mu_;
  bool is_sync_ = false;
  WriteMethod write_method_;
  std::thread reports_thread_;
};

// The reporter factory's entry for files whose "reporter" is "kafka".
std::unique_ptr<Client> NewKafkaClient(std::shared_ptr<const utils::HashTable> settings);

}  // namespace vorpel::reporters
