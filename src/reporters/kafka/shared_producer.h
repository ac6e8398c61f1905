// Kafka producers shared between followed files: one librdkafka producer for
// each distinct broker list and set of producer properties, held in a
// process-wide registry with a count of the files using it. The last file to
// let go begins its close.
// Threads: each SharedProducer owns one delivery-report thread, started when
// it is created; the thread closes the producer once the last user has let
// go, and the SharedProducer's destructor joins it (so whoever drops the last
// reference waits for the close). librdkafka runs its own threads besides.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reporters/kafka/settings.h"
#include "utils/status.h"

struct rd_kafka_s;
struct rd_kafka_conf_s;
struct rd_kafka_topic_s;
struct rd_kafka_queue_s;
struct rd_kafka_message_s;

namespace vorpel::reporters {

struct InFlightBatch;

using ProducerConfPtr = std::unique_ptr<rd_kafka_conf_s, void (*)(rd_kafka_conf_s*)>;

// The client configuration of a producer: `bootstrap` (unless empty), then
// every property in order; or the client's refusal of one of them, with the
// `secrets` masked.
Result<ProducerConfPtr> ProducerConf(const std::string& bootstrap,
                                     const std::vector<ProducerSetting>& properties,
                                     const std::vector<std::string>& secrets);

// Creates a producer of these properties and destroys it at once, so that
// what the client finds wrong only at creation (a CA file it cannot read,
// idempotence with acks 1) shows without starting anything: no broker is
// named, so nothing connects, and no Kerberos ticket refresh runs kinit.
// The error is the client's reason, with the `secrets` masked.
Status CheckProducerCreation(const std::vector<ProducerSetting>& properties,
                             const std::vector<std::string>& secrets);

// CheckProducerCreation once for each distinct set of properties: files
// that would share a producer are checked together. Not thread-safe.
class ProducerCreationCheck {
 public:
  Status Check(const std::vector<ProducerSetting>& properties,
               const std::vector<std::string>& secrets);

 private:
  std::map<std::string, Status> outcomes_;  // by the registry's key of the properties
};

// Whoever a batch's delivery report belongs to: one file's reporter. Called
// on the producer's delivery-report thread; must not block.
class BatchOwner {
 public:
  virtual ~BatchOwner() = default;
  // `error` is 0 for a delivered batch, else librdkafka's error code.
  virtual void OnDelivery(std::unique_ptr<InFlightBatch> batch, int error) = 0;
};

// What a synchronous write waits on until its one message is reported.
struct DeliveryWait {
  std::mutex mu;
  std::condition_variable reported;
  bool done = false;
  int error = 0;
};

// One batch from the moment it is offered to the producer until its delivery
// report has been handled: the message's opaque. It names the file that sent
// it and the batch's number there, so a report reaches the right file.
struct InFlightBatch {
  std::shared_ptr<BatchOwner> owner;
  uint64_t seq = 0;
  // Asynchronous writes: the bytes the message refers to, owned here until
  // the report. Synchronous writes keep their bytes and wait on `wait`.
  std::string body;
  DeliveryWait* wait = nullptr;
};

class SharedProducer {
 public:
  SharedProducer(const SharedProducer&) = delete;
  SharedProducer& operator=(const SharedProducer&) = delete;
  // Begins the close if no user did, then waits for it: pending messages are
  // delivered, or reported lost after a bounded wait.
  ~SharedProducer();

  rd_kafka_s* handle() const { return rk_; }

  // Offers one message referring to `value`, with the batch as its opaque.
  // While the producer's bounded queue is full it waits for a delivery to make
  // room, until `quit` is set (then the result is the queue-full error, and
  // the caller keeps the batch). On success the producer owns `batch` until its
  // report. Returns librdkafka's error code, 0 for success.
  int Produce(rd_kafka_topic_s* topic, const std::string& value, const std::string& key,
              std::unique_ptr<InFlightBatch>& batch, const std::atomic<bool>& quit);
  // Wakes writers waiting for room, so that they look at their `quit` again.
  void WakeWriters();

  // A synchronous write is waiting for its report: until it ends, messages
  // are sent at once instead of after linger.ms.
  void BeginSyncWait();
  void EndSyncWait();
  // A writer waits for reports: for the next second, messages are sent at
  // once as when the queue is full.
  void Hurry();

 private:
  friend class ProducerRegistry;

  SharedProducer(std::string key, std::string bootstrap, std::vector<std::string> secrets)
      : key_(std::move(key)), bootstrap_(std::move(bootstrap)), secrets_(std::move(secrets)) {}

  Status Open(const std::vector<ProducerSetting>& properties);
  void BeginClose();
  void WakeReportThread();
  // Tells writers waiting for room to try again.
  void MakeRoom();
  bool Saturated() const;
  void ServeDeliveryReports();
  void Close();

  static void OnReport(rd_kafka_s* rk, const rd_kafka_message_s* message, void* opaque);
  static void OnLog(const rd_kafka_s* rk, int level, const char* facility, const char* text);

  const std::string key_;  // the registry's: brokers and properties
  const std::string bootstrap_;
  const std::vector<std::string> secrets_;
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_queue_s* main_queue_ = nullptr;  // where reports arrive; yielded to wake the thread
  std::thread reports_thread_;
  std::atomic<bool> closing_{false};
  // Messages offered and not yet reported, of every file.
  std::atomic<uint64_t> pending_{0};
  std::atomic<int> sync_waiters_{0};
  // When a write last found the queue full (steady clock ticks).
  std::atomic<int64_t> last_full_{0};

  // Writers waiting for room sleep on `room_` until `room_epoch_` moves. It
  // moves at each delivery report, and again once the report thread's poll
  // has returned: librdkafka frees a reported message (and its room in the
  // queue) only after its report callback, so a writer woken by the report
  // alone may find the queue still full, and then waits for the second move.
  std::atomic<uint64_t> room_epoch_{0};
  std::atomic<int> room_waiters_{0};
  std::mutex room_mu_;
  std::condition_variable room_;

  // Files using the producer; guarded by the registry's lock.
  int users_ = 0;
};

// The process-wide registry of shared producers.
class ProducerRegistry {
 public:
  static ProducerRegistry& Get();

  // The producer for these brokers and properties: the one in use, or a new
  // one. Each successful call must be matched by one Release. `secrets` are
  // the values kept out of what librdkafka's messages show.
  Result<std::shared_ptr<SharedProducer>> Acquire(const std::string& bootstrap,
                                                  const std::vector<ProducerSetting>& properties,
                                                  const std::vector<std::string>& secrets);
  // The caller is done producing; the last user's release begins the close.
  void Release(const std::shared_ptr<SharedProducer>& producer);

  // Producers in use, for inspection.
  size_t size() const;

 private:
  mutable std::mutex mu_;
  // By broker list and properties; only producers in use.
  std::map<std::string, std::shared_ptr<SharedProducer>> producers_;  // guarded by mu_
};

}  // namespace vorpel::reporters
