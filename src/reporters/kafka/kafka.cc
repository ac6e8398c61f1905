#include "reporters/kafka/kafka.h"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "utils/buffer_pool.h"

namespace vorpel::reporters {
namespace {

// A synchronous write that failed is sent once more after this pause.
constexpr auto kSyncRetryPause = std::chrono::seconds(2);

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  return fmt::format("{}", fmt::join(brokers, ","));
}

Status DeliveryError(int error) {
  return Status::Error(rd_kafka_err2str(static_cast<rd_kafka_resp_err_t>(error)));
}

}  // namespace

// One file's side of the shared producer: its counts, and where the reports
// of its batches go. Shared with the file's batches in flight, so that
// reports that arrive after the file has quit are still counted and logged.
class KafkaClient::Account : public BatchOwner {
 public:
  Account(std::string file_name, std::string topic)
      : file_name_(std::move(file_name)), topic_(std::move(topic)) {}

  void OnDelivery(std::unique_ptr<InFlightBatch> batch, int error) override {
    if (batch->wait != nullptr) {
      // A synchronous write counts for itself, since it may send again.
      DeliveryWait& wait = *batch->wait;
      std::lock_guard lock(wait.mu);
      wait.error = error;
      wait.done = true;
      // Notified under the lock: the waiter may end and free `wait` as soon
      // as it sees `done`.
      wait.reported.notify_all();
      return;
    }
    if (error == RD_KAFKA_RESP_ERR_NO_ERROR) {
      ++succeed;
      log::Log().Debugc([&] { return fmt::format("Send to kafka succeed: {}", batch->body); });
      if (callback) callback(batch->seq, Status::OK());
    } else {
      ++errors_count;
      static_cast<void>(log::Log().Error(
          fmt::format("Send to kafka error: {}", DeliveryError(error).message())));
      if (callback) callback(batch->seq, DeliveryError(error));
    }
    // The body's storage goes back to the pool that batch bodies are built in.
    utils::JsonBufferPool().Put(std::move(batch->body));
    --pending;
    LogWhenComplete();
  }

  // The file has quit: its account is logged once its last batch is reported.
  void Quit() {
    quit_ = true;
    LogWhenComplete();
  }

  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> succeed{0};
  std::atomic<uint64_t> errors_count{0};
  // Asynchronous batches handed to the producer whose report is not handled yet.
  std::atomic<uint64_t> pending{0};
  BatchCallback callback;

 private:
  // The file's whole account, so an operator (or a benchmark) can check that
  // every batch handed over was delivered or reported lost.
  void LogWhenComplete() {
    if (!quit_ || pending > 0 || logged_.exchange(true)) return;
    log::Log().Info(fmt::format(
        "kafka reporter for file \"{}\" (topic \"{}\"): {} batches written, {} delivered, {} "
        "failed",
        file_name_, topic_, total.load(), succeed.load(), errors_count.load()));
  }

  const std::string file_name_;
  const std::string topic_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> logged_{false};
};

KafkaClient::KafkaClient(std::shared_ptr<const utils::HashTable> settings,
                         std::vector<ProducerSetting> overrides, std::string host_name,
                         engine::Clock& clock)
    : file_name_(settings->Get("file_name")), clock_(clock) {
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
  if (settings_.key == MessageKey::kFileName) key_ = file_name_;
  if (settings_.key == MessageKey::kHostName) key_ = std::move(host_name);
  account_ = std::make_shared<Account>(file_name_, settings_.topic);
}

KafkaClient::~KafkaClient() {
  static_cast<void>(Quit());
  // The last holder of the producer waits here for its close.
  producer_.reset();
}

void KafkaClient::set_batch_callback(BatchCallback callback) {
  account_->callback = std::move(callback);
}

void KafkaClient::Hurry() {
  std::lock_guard writing(write_mu_);
  if (producer_ != nullptr) producer_->Hurry();
}

bool KafkaClient::ReportDeliveries(DeliveryReport report) {
  set_batch_callback(std::move(report));
  return true;
}

uint64_t KafkaClient::TakeBatchNumber() {
  const uint64_t named = std::exchange(named_batch_, 0);
  return named != 0 ? named : accepted_ + 1;
}

const void* KafkaClient::producer_handle() const {
  return running_ ? producer_->handle() : nullptr;
}

uint64_t KafkaClient::total() const { return account_->total.load(); }
uint64_t KafkaClient::succeed() const { return account_->succeed.load(); }
uint64_t KafkaClient::errors_count() const { return account_->errors_count.load(); }

Status KafkaClient::Start() {
  if (started_) return Status::OK();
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
  auto producer = ProducerRegistry::Get().Acquire(JoinBrokers(settings_.brokers),
                                                  settings_.properties, settings_.secrets);
  if (!producer.ok()) return not_created(producer.message());
  producer_ = std::move(*producer);
  holds_producer_ = true;
  topic_handle_ = rd_kafka_topic_new(producer_->handle(), settings_.topic.c_str(), nullptr);
  if (topic_handle_ == nullptr) {
    std::string reason = rd_kafka_err2str(rd_kafka_last_error());
    LetGoOfTheProducer();
    return not_created(fmt::format("topic \"{}\": {}", settings_.topic, reason));
  }
  running_ = true;
  return Status::OK();
}

Status KafkaClient::Write(std::string&& body) {
  // Held while this write uses the producer, so that a Quit from another
  // thread cannot let go of it meanwhile.
  std::lock_guard writing(write_mu_);
  if (!running_) return Status::Error("not running");
  if (producer_ == nullptr) return Status::Error("client is nil");
  return settings_.is_sync ? SyncWrite(std::move(body)) : AsyncWrite(std::move(body));
}

Status KafkaClient::AsyncWrite(std::string&& body) {
  // The message refers to the body's own bytes; the batch holding them is the
  // message opaque, released once its report is handled.
  auto batch = std::make_unique<InFlightBatch>();
  batch->owner = account_;
  batch->seq = TakeBatchNumber();
  batch->body = std::move(body);
  ++account_->pending;
  const std::string& value = batch->body;
  const int err = producer_->Produce(topic_handle_, value, key_, batch, quit_);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++account_->total;
    ++accepted_;
    return Status::OK();
  }
  --account_->pending;
  // The caller gets the batch back to log it.
  body = std::move(batch->body);
  // A full queue ends the wait only when Quit came first.
  if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) return Status::Error("not running");
  ++account_->total;
  ++account_->errors_count;
  return DeliveryError(err);
}

Status KafkaClient::SyncWrite(std::string&& body) {
  // Held here until the write returns; both sends refer to these bytes.
  std::string owned = std::move(body);
  const uint64_t seq = TakeBatchNumber();
  Status result = SendAndWait(owned, seq);
  if (!result.ok() && result.message() != "not running") {
    static_cast<void>(log::Log().Warn(
        fmt::format("Send to kafka failed, sending once more in 2 s: {}", result.message())));
    if (PauseBeforeResend()) result = SendAndWait(owned, seq);
  }
  if (result.message() == "not running") {
    body = std::move(owned);
    return result;
  }
  ++account_->total;
  if (result.ok()) {
    ++account_->succeed;
    ++accepted_;
    if (account_->callback) account_->callback(seq, Status::OK());
  } else {
    ++account_->errors_count;
    // The caller gets the undelivered body back to log it with the error.
    body = std::move(owned);
  }
  return result;
}

// False when a Quit ended the pause: the write then fails as the first send
// did, without a second one.
bool KafkaClient::PauseBeforeResend() {
  std::unique_lock lock(pause_mu_);
  return !engine::WaitUntil(clock_, lock, pause_cv_, clock_.Now() + kSyncRetryPause,
                            [this] { return quit_.load(); });
}

Status KafkaClient::SendAndWait(const std::string& body, uint64_t seq) {
  DeliveryWait wait;
  auto batch = std::make_unique<InFlightBatch>();
  batch->owner = account_;
  batch->seq = seq;
  batch->wait = &wait;
  // Until the report, the producer sends at once instead of after linger.ms.
  producer_->BeginSyncWait();
  const int err = producer_->Produce(topic_handle_, body, key_, batch, quit_);
  if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    std::unique_lock lock(wait.mu);
    // The message time-out bounds this wait: every message gets its report.
    wait.reported.wait(lock, [&] { return wait.done; });
  }
  producer_->EndSyncWait();
  if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) return Status::Error("not running");
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return DeliveryError(err);
  if (wait.error != RD_KAFKA_RESP_ERR_NO_ERROR) return DeliveryError(wait.error);
  return Status::OK();
}

void KafkaClient::LetGoOfTheProducer() {
  if (topic_handle_ != nullptr) {
    rd_kafka_topic_destroy(topic_handle_);
    topic_handle_ = nullptr;
  }
  if (holds_producer_) {
    holds_producer_ = false;
    ProducerRegistry::Get().Release(producer_);
  }
}

Status KafkaClient::Quit() {
  if (!running_) return Status::OK();
  running_ = false;
  {
    std::lock_guard pausing(pause_mu_);
    quit_ = true;
  }
  pause_cv_.notify_all();
  // A write waiting for room sees the quit and returns.
  producer_->WakeWriters();
  std::lock_guard writing(write_mu_);
  LetGoOfTheProducer();
  account_->Quit();
  return Status::OK();
}

Result<std::unique_ptr<Client>> NewKafkaClient(const std::string& file_name,
                                               std::shared_ptr<const utils::HashTable> settings,
                                               std::string host_name, engine::Clock& clock) {
  if (Status valid = ValidateKafkaSettings(file_name, *settings); !valid.ok()) return valid;
  return std::unique_ptr<Client>(std::make_unique<KafkaClient>(
      std::move(settings), std::vector<ProducerSetting>{}, std::move(host_name), clock));
}

}  // namespace vorpel::reporters
