#include "reporters/kafka/kafka.h"

#include <librdkafka/rdkafka.h>

#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "log/repeats.h"

namespace vorpel::reporters {
namespace {

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  return fmt::format("{}", fmt::join(brokers, ","));
}

Status DeliveryError(int error) {
  return Status::Error(rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(error)));
}

}  // namespace

// One file's side of the shared producer: its batches not yet reported, its
// counts, and where its outcomes go. Shared with the file's batches in
// flight, so that reports that arrive after the file has quit are still
// counted and logged. Every outcome is given to the sink under `mu_`: a
// batch is taken out of `unreported_` exactly once, by its report, a refusal
// or Abandon, and no outcome is given after Abandon has returned. During an
// outage every message fails with the same error: each error is logged at
// most once per ten seconds, with the count of those held back.
class KafkaClient::Account : public BatchOwner, public std::enable_shared_from_this<Account> {
 public:
  Account(std::string file_name, std::string topic, std::string key, OutcomeSink sink,
          utils::BufferPool* pool, engine::Clock& clock)
      : file_name_(std::move(file_name)),
        topic_(std::move(topic)),
        key_(std::move(key)),
        sink_(std::move(sink)),
        pool_(pool),
        clock_(clock) {}

  const std::string& key() const { return key_; }

  // Offers the batch to `producer`; gives it back at once when the file has
  // stopped, when there is no producer, or when librdkafka refuses it.
  void Send(Batch batch, SharedProducer* producer, rd_kafka_topic_t* topic, bool urgent,
            const std::string& fault) {
    std::lock_guard lock(mu_);
    if (stopped_) {
      Deliver(std::move(batch), Status::Error(StatusCode::kStopped, "kafka reporter stopped"));
      return;
    }
    if (producer == nullptr) {
      Deliver(std::move(batch), Status::Error(fault.empty() ? "kafka reporter not started" : fault));
      return;
    }
    auto record = std::make_unique<InFlightBatch>();
    record->owner = shared_from_this();
    record->seq = ++last_seq_;
    record->topic = topic;
    record->key = &key_;
    record->urgent = urgent;
    record->batch = std::move(batch);
    const uint64_t seq = record->seq;
    unreported_.emplace(seq, record.get());
    ++total;
    // Its report takes `mu_`, so it cannot be handled before this returns.
    const int err = producer->Offer(record);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
    unreported_.erase(seq);
    Failed(std::move(record->batch), err);
  }

  void OnDelivery(std::unique_ptr<InFlightBatch> record, int error) override {
    std::lock_guard lock(mu_);
    if (unreported_.erase(record->seq) == 0) {
      // Abandon gave a copy back; librdkafka is done with these bytes only now.
      pool_->Put(std::move(record->batch.body));
      return;
    }
    if (error == RD_KAFKA_RESP_ERR_NO_ERROR) {
      ++succeed;
      log::Log().Debugc(
          [&] { return fmt::format("Send to kafka succeed: {}", record->batch.body); });
      Deliver(std::move(record->batch), Status::OK());
    } else {
      Failed(std::move(record->batch), error);
    }
    LogWhenComplete();
  }

  // Gives back every batch not yet reported, failed kAbandoned, and refuses
  // later ones.
  //
  // The message of a batch handed to librdkafka refers to the body's own
  // bytes until its report, which may come much later (a silent broker) or
  // only when the producer is purged at its close. So the batch that goes
  // back carries a copy of the body, and the original stays in the in-flight
  // record, unmoved, until the report frees it. Giving back the original
  // would let the pipeline reuse or free bytes librdkafka may still be
  // sending; holding the outcome until the report would make Abandon wait
  // for the broker. The copies cost at most what the producer's bounded
  // queue and the batches waiting for room hold, once, at a stop.
  void Abandon() {
    std::lock_guard lock(mu_);
    if (abandoned_) return;
    abandoned_ = true;
    stopped_ = true;
    for (auto& [seq, record] : unreported_) {
      // One still waiting for room is not sent at all.
      record->given_up = true;
      ++errors_count;
      Deliver(Copy(record->batch), Status::Error(StatusCode::kAbandoned, "kafka batch abandoned"));
    }
    unreported_.clear();
    if (auto producer = producer_.lock()) producer->PurgeOnClose();
    LogWhenComplete();
  }

  void UseProducer(const std::shared_ptr<SharedProducer>& producer) {
    std::lock_guard lock(mu_);
    producer_ = producer;
    if (abandoned_) producer->PurgeOnClose();
  }

  // The file has quit: its account is logged once its last batch is reported
  // (unless it never had a producer).
  void Quit(bool log_account) {
    std::lock_guard lock(mu_);
    stopped_ = true;
    quit_ = log_account;
    LogWhenComplete();
  }

  // The client is gone: later reports are counted and logged only.
  void Detach() {
    std::lock_guard lock(mu_);
    sink_ = nullptr;
  }

  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> succeed{0};
  std::atomic<uint64_t> errors_count{0};

 private:
  // Requires mu_.
  void Deliver(Batch batch, Status status) {
    if (sink_) {
      sink_(Outcome{std::move(batch), std::move(status)});
    } else {
      pool_->Put(std::move(batch.body));
    }
  }

  // Requires mu_.
  void Failed(Batch batch, int error) {
    ++errors_count;
    Status status = DeliveryError(error);
    if (auto note = repeats_.Admit(status.message(), clock_.Now())) {
      static_cast<void>(
          log::Log().Error(fmt::format("Send to kafka error: {}{}", status.message(), *note)));
    }
    Deliver(std::move(batch), std::move(status));
  }

  Batch Copy(const Batch& batch) {
    Batch copy{.id = batch.id, .body = pool_->Get(), .events = batch.events, .end = batch.end};
    copy.body.append(batch.body);
    return copy;
  }

  // The file's whole account, so an operator (or a benchmark) can check that
  // every batch handed over was delivered or reported lost. Requires mu_.
  void LogWhenComplete() {
    if (!quit_ || !unreported_.empty() || logged_) return;
    logged_ = true;
    log::Log().Info(fmt::format(
        "kafka reporter for file \"{}\" (topic \"{}\"): {} batches written, {} delivered, {} "
        "failed",
        file_name_, topic_, total.load(), succeed.load(), errors_count.load()));
  }

  const std::string file_name_;
  const std::string topic_;
  const std::string key_;
  std::mutex mu_;
  OutcomeSink sink_;  // guarded by mu_; empty once the client is gone
  utils::BufferPool* const pool_;
  engine::Clock& clock_;
  log::RepeatLimiter repeats_;
  // By the file's own number, so that Abandon gives them back in order.
  std::map<uint64_t, InFlightBatch*> unreported_;  // guarded by mu_
  uint64_t last_seq_ = 0;                           // guarded by mu_
  bool stopped_ = false;                            // guarded by mu_
  bool abandoned_ = false;                          // guarded by mu_
  bool quit_ = false;                               // guarded by mu_
  bool logged_ = false;                             // guarded by mu_
  std::weak_ptr<SharedProducer> producer_;          // guarded by mu_
};

KafkaClient::KafkaClient(std::shared_ptr<const utils::HashTable> settings,
                         Environment environment, std::vector<ProducerSetting> overrides,
                         std::string host_name)
    : file_name_(settings->Get("file_name")), clock_(*environment.clock) {
  auto read = ReadKafkaSettings(file_name_, *settings);
  if (read.ok()) {
    settings_ = std::move(*read);
  } else {
    settings_problem_ = read.message();
    settings_.brokers = {settings->Get("brokers")};
    settings_.topic = settings->Get("topic");
    settings_.is_sync = settings->GetBool("is_sync");
  }
  for (auto& setting : overrides) settings_.properties.push_back(std::move(setting));
  std::string key;
  if (settings_.key == MessageKey::kFileName) key = file_name_;
  if (settings_.key == MessageKey::kHostName) key = std::move(host_name);
  account_ = std::make_shared<Account>(file_name_, settings_.topic, std::move(key),
                                       std::move(environment.outcomes), environment.pool, clock_);
}

KafkaClient::~KafkaClient() {
  Quit();
  account_->Detach();
  // The last holder of the producer waits here for its close.
  producer_.reset();
}

void KafkaClient::Hurry() {
  if (holds_producer_) producer_->Hurry();
}

const std::string& KafkaClient::message_key() const { return account_->key(); }

const void* KafkaClient::producer_handle() const {
  return running_ ? producer_->handle() : nullptr;
}

int64_t KafkaClient::ConnectedBrokers() const {
  return running_ ? producer_->ConnectedBrokers() : -1;
}

uint64_t KafkaClient::total() const { return account_->total.load(); }
uint64_t KafkaClient::succeed() const { return account_->succeed.load(); }
uint64_t KafkaClient::errors_count() const { return account_->errors_count.load(); }

Status KafkaClient::Start() {
  // A reporter that has quit is not started again.
  if (started_ || quit_) return Status::OK();
  started_ = true;
  auto not_created = [&](const std::string& why) {
    fault_ = fmt::format("kafka producer not created: {}", why);
    static_cast<void>(log::Log().Error(fmt::format(
        "kafka producer for brokers \"{}\" not created, no batch of file \"{}\" will be "
        "delivered: {}",
        JoinBrokers(settings_.brokers), file_name_, why)));
    return Status::OK();
  };
  if (!settings_problem_.empty()) return not_created(settings_problem_);
  // librdkafka accepts an empty topic name, but no broker would.
  if (settings_.topic.empty()) return not_created("no topic");
  // What came from a reference is kept out of the client's messages as
  // secrets are: a producer's log lines concern every file that shares it.
  std::vector<std::string> hidden = settings_.secrets;
  for (std::string& value : settings_.references.Values()) hidden.push_back(std::move(value));
  auto producer = ProducerRegistry::Get().Acquire(JoinBrokers(settings_.brokers),
                                                  settings_.properties, hidden, clock_);
  if (!producer.ok()) return not_created(producer.message());
  producer_ = std::move(*producer);
  holds_producer_ = true;
  auto topic = producer_->Topic(settings_.topic);
  if (!topic.ok()) {
    LetGoOfTheProducer();
    return not_created(fmt::format("topic \"{}\": {}", settings_.topic, topic.message()));
  }
  topic_handle_ = *topic;
  account_->UseProducer(producer_);
  running_ = true;
  return Status::OK();
}

void KafkaClient::Send(Batch batch) {
  account_->Send(std::move(batch), holds_producer_ ? producer_.get() : nullptr, topic_handle_,
                 settings_.is_sync, fault_);
}

void KafkaClient::Abandon() {
  running_ = false;
  account_->Abandon();
}

void KafkaClient::LetGoOfTheProducer() {
  topic_handle_ = nullptr;
  if (holds_producer_) {
    holds_producer_ = false;
    ProducerRegistry::Get().Release(producer_);
  }
}

void KafkaClient::Quit() {
  if (quit_) return;
  quit_ = true;
  account_->Quit(producer_ != nullptr);
  running_ = false;
  LetGoOfTheProducer();
}

Result<std::unique_ptr<Client>> NewKafkaClient(const std::string& file_name,
                                               std::shared_ptr<const utils::HashTable> settings,
                                               std::string host_name, Environment environment) {
  if (Status valid = ValidateKafkaSettings(file_name, *settings); !valid.ok()) return valid;
  return std::unique_ptr<Client>(std::make_unique<KafkaClient>(
      std::move(settings), std::move(environment), std::vector<ProducerSetting>{},
      std::move(host_name)));
}

}  // namespace vorpel::reporters
