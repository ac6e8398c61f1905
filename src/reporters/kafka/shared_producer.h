// Kafka producers shared between followed files: one librdkafka producer for
// each distinct broker list and set of producer properties, held in a
// process-wide registry with a count of the files using it. The last file to
// let go begins its close.
// Threads: each SharedProducer owns one report thread, started when it is
// created: it serves the delivery reports, sends the batches that wait for
// room in the producer's bounded queue, and closes the producer once the last
// user has let go. The SharedProducer's destructor joins it (so whoever drops
// the last reference waits for the close). librdkafka runs its own threads
// besides. No call of a SharedProducer waits for a broker.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "reporters/client.h"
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
// on the producer's report thread; must not block.
class BatchOwner {
 public:
  virtual ~BatchOwner() = default;
  // `error` is 0 for a delivered batch, else librdkafka's error code (a local
  // one for a batch given up before it reached librdkafka).
  virtual void OnDelivery(std::unique_ptr<InFlightBatch> batch, int error) = 0;
};

// One batch from the moment it is offered to the producer until its delivery
// report has been handled: the message's opaque. The message value refers to
// `batch.body`'s own bytes, which therefore stay here, unmoved, until the
// report. It names the file that sent it, so a report reaches the right file.
struct InFlightBatch {
  std::shared_ptr<BatchOwner> owner;
  uint64_t seq = 0;  // the owner's number for it
  rd_kafka_topic_s* topic = nullptr;  // the producer's; see SharedProducer::Topic
  const std::string* key = nullptr;   // the owner's, empty for none
  Batch batch;
  // Sent at once, not after linger.ms: its file waits for its report.
  bool urgent = false;
  // The owner gave the batch up: if it still waits for room it is not sent.
  std::atomic<bool> given_up{false};
};

class SharedProducer {
 public:
  SharedProducer(const SharedProducer&) = delete;
  SharedProducer& operator=(const SharedProducer&) = delete;
  // Begins the close if no user did, then waits for it: pending messages are
  // delivered, or reported lost after a bounded wait; after PurgeOnClose
  // they are reported lost at once.
  ~SharedProducer();

  rd_kafka_s* handle() const { return rk_; }

  // The producer's handle of `topic`, made at its first use and kept until
  // the producer closes, so that batches still waiting for room can name it
  // after their file has gone. Or librdkafka's refusal.
  Result<rd_kafka_topic_s*> Topic(const std::string& topic);

  // Hands a batch over without waiting: librdkafka queues it, or, while its
  // bounded queue is full (or batches offered earlier still wait), it waits
  // for room here, in the order offered, and the report thread sends it once
  // there is room. Returns 0 when the producer took the batch (it owns it
  // until its report); otherwise librdkafka's error, and the caller keeps it.
  int Offer(std::unique_ptr<InFlightBatch>& batch);

  // A file waits for reports: for the next second, messages are sent at once
  // as when the queue is full.
  void Hurry();
  // A user gave its batches up: the close, when the last user lets go, drops
  // what the producer still holds instead of waiting for the brokers.
  void PurgeOnClose();

  // Brokers the producer held an open connection to at its last statistics
  // (every few seconds); -1 until the first.
  int64_t ConnectedBrokers() const { return connected_brokers_.load(); }

 private:
  friend class ProducerRegistry;

  SharedProducer(std::string key, std::string bootstrap, std::vector<std::string> secrets,
                 engine::Clock& clock)
      : key_(std::move(key)),
        bootstrap_(std::move(bootstrap)),
        secrets_(std::move(secrets)),
        clock_(clock) {}

  Status Open(const std::vector<ProducerSetting>& properties);
  void BeginClose();
  void WakeReportThread();
  int Produce(InFlightBatch& batch);
  // Sends the batches waiting for room, in order, until the queue is full.
  void SendWaiting();
  std::deque<std::unique_ptr<InFlightBatch>> TakeWaiting();
  // Hands a report to the batch's owner, which frees the batch.
  void Report(std::unique_ptr<InFlightBatch> batch, int error);
  bool Hurried() const;
  bool Saturated() const;
  void ServeDeliveryReports();
  void Close();

  static void OnReport(rd_kafka_s* rk, const rd_kafka_message_s* message, void* opaque);
  static void OnLog(const rd_kafka_s* rk, int level, const char* facility, const char* text);
  static int OnStats(rd_kafka_s* rk, char* json, size_t size, void* opaque);

  const std::string key_;  // the registry's: brokers and properties
  const std::string bootstrap_;
  const std::vector<std::string> secrets_;
  rd_kafka_s* rk_ = nullptr;
  rd_kafka_queue_s* main_queue_ = nullptr;  // where reports arrive; yielded to wake the thread
  std::thread reports_thread_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> purge_on_close_{false};
  std::atomic<int64_t> connected_brokers_{-1};
  // Batches offered and not yet reported, of every file, waiting ones included.
  std::atomic<uint64_t> pending_{0};
  // Urgent batches offered and not yet reported.
  std::atomic<int> urgent_{0};
  // When the queue was last found full (ticks of clock_).
  engine::Clock& clock_;
  std::atomic<int64_t> last_full_{0};

  // Batches waiting for room, oldest first. Held across librdkafka's produce
  // call, so that batches are queued in the order offered. Lock order: a
  // file's own lock (the reporter's) before this one; owners are never
  // called with it held.
  std::mutex waiting_mu_;
  std::deque<std::unique_ptr<InFlightBatch>> waiting_;  // guarded by waiting_mu_
  std::atomic<size_t> waiting_count_{0};

  std::mutex topics_mu_;
  std::map<std::string, rd_kafka_topic_s*> topics_;  // guarded by topics_mu_

  // Files using the producer; guarded by the registry's lock.
  int users_ = 0;
};

// The process-wide registry of shared producers.
class ProducerRegistry {
 public:
  static ProducerRegistry& Get();

  // The producer for these brokers and properties: the one in use, or a new
  // one. Each successful call must be matched by one Release. `secrets` are
  // the values kept out of what librdkafka's messages and the log line that
  // records the properties show.
  // A new producer keeps its hold on `clock`.
  Result<std::shared_ptr<SharedProducer>> Acquire(const std::string& bootstrap,
                                                  const std::vector<ProducerSetting>& properties,
                                                  const std::vector<std::string>& secrets,
                                                  engine::Clock& clock);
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
