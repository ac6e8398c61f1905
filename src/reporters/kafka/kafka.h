// The Kafka reporter: sends every batch body, uncopied, as the value of one
// Kafka message to the file's topic through a librdkafka producer that it
// shares with every other file of the same brokers and producer properties
// (see shared_producer.h).
// Threads: a KafkaClient owns none. Its delivery reports are handled on its
// shared producer's report thread; the last file to quit a producer begins
// its close, and the destructor of the last KafkaClient holding it waits for
// that close to end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "reporters/client.h"
#include "reporters/kafka/settings.h"
#include "reporters/kafka/shared_producer.h"
#include "utils/hashtable.h"
#include "utils/status.h"

struct rd_kafka_topic_s;

namespace vorpel::reporters {

// Told the fate of each batch: `batch_seq` is n for the n-th Write of the
// client that returned success (counting from 1); the status is success when
// the brokers took it, else the producer's error. Asynchronous mode: called on
// the shared producer's delivery-report thread, after Write returned, and
// must not block. Synchronous mode: called on the writing thread just before
// that Write returns its success.
using BatchCallback = std::function<void(uint64_t batch_seq, Status result)>;

class KafkaClient : public Client {
 public:
  // Reads the file's Kafka settings (see settings.h); "file_name" is the file
  // the client reports for, and its message key with "key" "file".
  // `overrides` are applied after every other property; tests and benchmarks
  // use them to shorten time-outs. `host_name` is the key with "key" "host".
  // The pause before a synchronous write's second send reads `clock`.
  // Never fails: settings that do not pass their checks show at Start.
  explicit KafkaClient(std::shared_ptr<const utils::HashTable> settings,
                       std::vector<ProducerSetting> overrides = {}, std::string host_name = "",
                       engine::Clock& clock = engine::RealClock());
  KafkaClient(const KafkaClient&) = delete;
  KafkaClient& operator=(const KafkaClient&) = delete;
  // Quits if still running. If this client was the last one holding its
  // producer, waits until the producer is closed: pending messages are
  // delivered, or reported as lost after a bounded wait. Otherwise the
  // client's pending messages go on in the shared producer, and their reports
  // are still counted and logged for this file.
  ~KafkaClient() override;

  // Stops accepting batches and lets go of the shared producer without
  // waiting; the last file to let go begins the producer's close. Always
  // succeeds; a second call does nothing.
  Status Quit() override;
  // Takes the shared producer for the file's brokers and properties, creating
  // it if no file holds it yet; librdkafka connects to the brokers in the
  // background, so an unreachable cluster only delays delivery. Settings that
  // fail their checks, or a producer librdkafka refuses, leave the reporter
  // not running, logged once and told by Fault. Always succeeds, as the
  // pipeline expects.
  Status Start() override;
  // Takes the body over for good. Asynchronous mode: returns once the producer
  // has queued it; while the producer's bounded queue is full it waits for
  // room, and a Quit meanwhile ends the wait with "not running". Synchronous
  // mode: returns once the brokers have answered, sending once more after 2 s
  // if the first send failed (unless a Quit comes during those 2 s). A failed
  // write leaves the undelivered bytes in `body`, so the caller can log them.
  Status Write(std::string&& body) override;
  // An accepted body stays until the brokers have answered.
  bool KeepsBody() const override { return true; }

  // Set before Start; see BatchCallback.
  void set_batch_callback(BatchCallback callback);
  bool ReportDeliveries(DeliveryReport report) override;
  void NameNextBatch(uint64_t batch_id) override { named_batch_ = batch_id; }
  // linger.ms would hold the batches for up to a second.
  void Hurry() override;
  // Why Start did not create the producer, "kafka producer not created: "
  // and the reason; empty once running.
  std::string Fault() const override { return fault_; }

  bool running() const { return running_.load(); }
  bool is_sync() const { return settings_.is_sync; }
  const std::vector<std::string>& brokers() const { return settings_.brokers; }
  const std::string& topic() const { return settings_.topic; }
  // The message key, empty for none.
  const std::string& message_key() const { return key_; }
  // Every property handed to librdkafka, overrides included, in order.
  const std::vector<ProducerSetting>& producer_settings() const { return settings_.properties; }
  // The librdkafka handle of the shared producer while running, else null.
  const void* producer_handle() const;

  // Messages that reached the producer, were delivered, and failed.
  uint64_t total() const;
  uint64_t succeed() const;
  uint64_t errors_count() const;

 private:
  class Account;

  // The number of the batch being written, used once.
  uint64_t TakeBatchNumber();
  Status SyncWrite(std::string&& body);
  Status AsyncWrite(std::string&& body);
  Status SendAndWait(const std::string& body, uint64_t seq);
  bool PauseBeforeResend();
  void LetGoOfTheProducer();

  const std::string file_name_;
  KafkaFileSettings settings_;
  // Why the settings did not pass their checks; empty when they did.
  std::string settings_problem_;
  // Set by Start only; see Fault.
  std::string fault_;
  std::string key_;
  std::shared_ptr<Account> account_;
  std::shared_ptr<SharedProducer> producer_;
  rd_kafka_topic_s* topic_handle_ = nullptr;
  bool started_ = false;
  bool holds_producer_ = false;
  // Writes that returned success; the next one's batch number is one more,
  // unless the caller named it.
  uint64_t accepted_ = 0;
  uint64_t named_batch_ = 0;
  std::atomic<bool> running_{false};
  std::atomic<bool> quit_{false};
  engine::Clock& clock_;
  // Set with quit_, so that a pause before a second send ends at the Quit.
  std::mutex pause_mu_;
  std::condition_variable pause_cv_;
  // Taken by a write and by Quit before it lets go of the producer, so that a
  // Quit from another thread never pulls the producer from under a write.
  std::mutex write_mu_;
};

// The reporter factory's entry for files whose "reporter" is "kafka": fails,
// naming the file, when the file's Kafka settings do not pass their checks.
Result<std::unique_ptr<Client>> NewKafkaClient(const std::string& file_name,
                                               std::shared_ptr<const utils::HashTable> settings,
                                               std::string host_name,
                                               engine::Clock& clock = engine::RealClock());

}  // namespace vorpel::reporters
