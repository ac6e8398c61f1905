#include "reporters/kafka/kafka.h"

#include <librdkafka/rdkafka.h>

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"
#include "utils/buffer_pool.h"

namespace vorpel::reporters {
namespace {

using Clock = std::chrono::steady_clock;

// A synchronous write that failed is sent once more after this pause.
constexpr auto kSyncRetryPause = std::chrono::seconds(2);
// How long closing an asynchronous producer waits for pending messages before
// it gives them up (each then gets its error report).
constexpr int kCloseWaitMs = 10000;
// Upper bound of one wait inside a loop that ends on a delivery report.
constexpr int kReportWaitMs = 1000;
// How long a write that found the producer's queue full waits before it
// offers the batch again (and looks whether the reporter has quit).
constexpr int kFullQueueWaitMs = 5;
// linger.ms gathers a trickle of batches into fewer requests; once the queue
// has been full it only holds back what the brokers could already be taking.
// So for one linger period after the queue was last full, batches are sent
// as they come, which also spares the last batch of a burst its linger.
constexpr auto kSaturationHold = std::chrono::seconds(1);
// In that period, the longest a batch waits before it is sent.
constexpr int kSaturatedIdleMs = 5;

std::vector<std::string> SplitBrokers(const std::string& text) {
  std::vector<std::string> brokers;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    brokers.push_back(text.substr(start, comma - start));
    if (comma == std::string::npos) return brokers;
    start = comma + 1;
  }
}

std::string JoinBrokers(const std::vector<std::string>& brokers) {
  return fmt::format("{}", fmt::join(brokers, ","));
}

// librdkafka's own diagnostics (connection failures and the like) go to the
// agent's log; syslog levels map onto ours.
void LogFromLibrary(const rd_kafka_t* rk, int level, const char* facility, const char* text) {
  std::string line = fmt::format("kafka {}: {}: {}", rd_kafka_name(rk), facility, text);
  auto& logger = log::Log();
  if (level <= 3) {
    static_cast<void>(logger.Error(line));
  } else if (level == 4) {
    static_cast<void>(logger.Warn(line));
  } else if (level <= 6) {
    logger.Info(line);
  } else {
    logger.Debug(line);
  }
}

// Where a synchronous write waits for the report of its one message.
struct SyncReport {
  bool done = false;
  rd_kafka_resp_err_t err = RD_KAFKA_RESP_ERR_NO_ERROR;
};

// Offers one body to an asynchronous producer without waiting for room; the
// message refers to the body's bytes and carries the body as its opaque.
rd_kafka_resp_err_t Produce(rd_kafka_t* producer, rd_kafka_topic_t* topic, std::string& body) {
  return rd_kafka_producev(producer, RD_KAFKA_V_RKT(topic),
                           RD_KAFKA_V_VALUE(body.data(), body.size()), RD_KAFKA_V_OPAQUE(&body),
                           RD_KAFKA_V_END);
}

}  // namespace

// Metadata requests are retried by librdkafka on its own schedule (a 250 ms
// fast refresh interval by default); it has no retry count to set.
std::vector<ProducerSetting> ProducerSettings(bool use_gzip) {
  return {
      // The partition leader's acknowledgement is enough.
      {"acks", "1"},
      // How long the broker may take to gather those acknowledgements.
      {"request.timeout.ms", "5000"},
      {"message.max.bytes", "16777216"},
      // A partition's pending messages leave once they fill 16 MiB...
      {"batch.size", "16777216"},
      // ...or at the latest 1 s after the first of them was queued.
      {"linger.ms", "1000"},
      // Successes are reported as well as failures: the report thread counts
      // both and releases every body it is handed.
      {"delivery.report.only.error", "false"},
      // The time allowed to set up a broker connection (the dial time-out).
      {"socket.connection.setup.timeout.ms", "1000"},
      {"compression.codec", use_gzip ? "gzip" : "none"},
      // A failed message is retried 3 times, 100 ms apart, before it is reported.
      {"message.send.max.retries", "3"},
      {"retry.backoff.ms", "100"},
      // Messages carry no key; every one goes to a partition chosen at random.
      // Sticky partitioning would keep keyless messages on one partition for a while.
      {"partitioner", "random"},
      {"sticky.partitioning.linger.ms", "0"},
      // Bounds the memory of undelivered batches (librdkafka allows 1 GiB);
      // still room for one batch of the largest size, which must always fit.
      {"queue.buffering.max.kbytes", "16384"},
      // Requests refer to the bodies' own bytes: librdkafka would otherwise
      // copy every batch under 64 KiB into its request buffers.
      {"message.copy.max.bytes", "0"},
  };
}

KafkaClient::KafkaClient(std::shared_ptr<const utils::HashTable> settings,
                         std::vector<ProducerSetting> overrides)
    : brokers_(SplitBrokers(settings->Get("brokers"))),
      config_(ProducerSettings(settings->GetInt("use_gzip") == 1)),
      topic_(settings->Get("topic")),
      is_sync_(settings->GetBool("is_sync")),
      write_method_(is_sync_ ? &KafkaClient::SyncWrite : &KafkaClient::AsyncWrite) {
  for (auto& setting : overrides) config_.push_back(std::move(setting));
}

KafkaClient::~KafkaClient() {
  static_cast<void>(Quit());
  if (reports_thread_.joinable()) reports_thread_.join();
  DestroyProducer(sync_client_);
}

Result<rd_kafka_t*> KafkaClient::CreateProducer() {
  // librdkafka accepts an empty topic name, but no broker would.
  if (topic_.empty()) return Status::Error("no topic");
  char error[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  const std::string bootstrap = JoinBrokers(brokers_);
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), error, sizeof error);
  for (const auto& [name, value] : config_) {
    if (rd_kafka_conf_set(conf, name.c_str(), value.c_str(), error, sizeof error) !=
        RD_KAFKA_CONF_OK) {
      rd_kafka_conf_destroy(conf);
      return Status::Error(error);
    }
  }
  rd_kafka_conf_set_log_cb(conf, LogFromLibrary);
  rd_kafka_conf_set_opaque(conf, this);
  rd_kafka_conf_set_dr_msg_cb(conf, is_sync_ ? OnSyncReport : OnAsyncReport);
  // rd_kafka_new takes the configuration over only when it succeeds.
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf, error, sizeof error);
  if (producer == nullptr) {
    rd_kafka_conf_destroy(conf);
    return Status::Error(error);
  }
  // librdkafka creates a producer even when it finds no address in the list;
  // adding the list again counts what its own parser accepted.
  if (rd_kafka_brokers_add(producer, bootstrap.c_str()) == 0) {
    rd_kafka_destroy(producer);
    return Status::Error("no usable broker address");
  }
  topic_handle_ = rd_kafka_topic_new(producer, topic_.c_str(), nullptr);
  if (topic_handle_ == nullptr) {
    std::string reason = rd_kafka_err2str(rd_kafka_last_error());
    rd_kafka_destroy(producer);
    return Status::Error(fmt::format("topic \"{}\": {}", topic_, reason));
  }
  return producer;
}

Status KafkaClient::Start() {
  if (started_) return Status::OK();
  started_ = true;
  auto producer = CreateProducer();
  if (!producer.ok()) {
    static_cast<void>(log::Log().Error(
        fmt::format("kafka producer for brokers \"{}\" not created, no batch will be delivered: {}",
                    JoinBrokers(brokers_), producer.message())));
    return Status::OK();
  }
  if (is_sync_) {
    sync_client_ = *producer;
  } else {
    client_ = *producer;
    reports_thread_ = std::thread(&KafkaClient::ServeDeliveryReports, this);
  }
  running_ = true;
  return Status::OK();
}

Status KafkaClient::Write(std::string&& body) { return (this->*write_method_)(std::move(body)); }

Status KafkaClient::AsyncWrite(std::string&& body) {
  // Held while this write uses the producer, so that a close started by a
  // Quit from another thread cannot destroy it meanwhile.
  std::lock_guard writing(write_mu_);
  if (!running_) return Status::Error("not running");
  if (client_ == nullptr) return Status::Error("client is nil");
  // The message refers to the body's own bytes; the heap string is the message
  // opaque, released by the report thread once its report is handled.
  auto owned = std::make_unique<std::string>(std::move(body));
  ++pending_;
  rd_kafka_resp_err_t err;
  while ((err = Produce(client_, topic_handle_, *owned)) == RD_KAFKA_RESP_ERR__QUEUE_FULL &&
         !quit_) {
    // Nothing is dropped: wait for room. The queue drains only as the brokers
    // acknowledge, and while linger.ms holds its messages back it would not
    // drain for up to a second: flushing sends them at once (and serves
    // delivery reports, as a full queue requires).
    last_full_ = Clock::now().time_since_epoch().count();
    rd_kafka_flush(client_, kFullQueueWaitMs);
  }
  if (err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
    // Quit came first; the caller gets the batch back to log it.
    --pending_;
    body = std::move(*owned);
    return Status::Error("not running");
  }
  ++total_;
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
    --pending_;
    ++errors_count_;
    // Refused at once: the caller gets the body back to log it with the error.
    body = std::move(*owned);
    return Status::Error(rd_kafka_err2str(err));
  }
  owned.release();
  return Status::OK();
}

Status KafkaClient::SyncWrite(std::string&& body) {
  if (!running_) return Status::Error("not running");
  if (sync_client_ == nullptr) return Status::Error("client is nil");
  // Held here until the write returns; both sends refer to these bytes.
  std::string owned = std::move(body);
  Status result = SendAndWait(owned);
  if (!result.ok()) {
    static_cast<void>(log::Log().Warn(
        fmt::format("Send to kafka failed, sending once more in 2 s: {}", result.message())));
    std::this_thread::sleep_for(kSyncRetryPause);
    result = SendAndWait(owned);
  }
  ++total_;
  if (result.ok()) {
    ++succeed_;
  } else {
    ++errors_count_;
    // The caller gets the undelivered body back to log it with the error.
    body = std::move(owned);
  }
  return result;
}

Status KafkaClient::SendAndWait(const std::string& body) {
  SyncReport report;
  rd_kafka_resp_err_t err = rd_kafka_producev(
      sync_client_, RD_KAFKA_V_RKT(topic_handle_),
      RD_KAFKA_V_VALUE(const_cast<char*>(body.data()), body.size()),
      RD_KAFKA_V_MSGFLAGS(RD_KAFKA_MSG_F_BLOCK), RD_KAFKA_V_OPAQUE(&report), RD_KAFKA_V_END);
  if (err != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Error(rd_kafka_err2str(err));
  // Flushing sends at once instead of after linger.ms and serves the report
  // on this thread; the message time-out bounds how long this can take.
  while (!report.done) rd_kafka_flush(sync_client_, kReportWaitMs);
  if (report.err != RD_KAFKA_RESP_ERR_NO_ERROR) return Status::Error(rd_kafka_err2str(report.err));
  return Status::OK();
}

void KafkaClient::OnSyncReport(rd_kafka_t*, const rd_kafka_message_t* message, void*) {
  auto* report = static_cast<SyncReport*>(message->_private);
  report->err = message->err;
  report->done = true;
}

void KafkaClient::OnAsyncReport(rd_kafka_t*, const rd_kafka_message_t* message, void* opaque) {
  auto* self = static_cast<KafkaClient*>(opaque);
  std::unique_ptr<std::string> body(static_cast<std::string*>(message->_private));
  if (message->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
    ++self->succeed_;
    log::Log().Debugc([&] { return fmt::format("Send to kafka succeed: {}", *body); });
  } else {
    ++self->errors_count_;
    static_cast<void>(
        log::Log().Error(fmt::format("Send to kafka error: {}", rd_kafka_err2str(message->err))));
  }
  // The body's storage goes back to the pool that batch bodies are built in.
  utils::JsonBufferPool().Put(std::move(*body));
  --self->pending_;
}

bool KafkaClient::Saturated() const {
  const auto last_full = Clock::time_point(Clock::duration(last_full_.load()));
  return Clock::now() - last_full < kSaturationHold;
}

void KafkaClient::ServeDeliveryReports() {
  // Quit wakes the poll by yielding the main queue, where reports arrive. A
  // write waiting for room polls that queue too and may take the wake-up
  // instead, so the wait is bounded all the same.
  while (!quit_) {
    if (!Saturated()) {
      rd_kafka_poll(client_, kReportWaitMs);
    } else if (rd_kafka_flush(client_, kReportWaitMs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Nothing queued: flushing returns at once, so wait for reports or for
      // the next batch to send.
      rd_kafka_poll(client_, kSaturatedIdleMs);
    }
  }
  CloseAsyncProducer();
}

void KafkaClient::CloseAsyncProducer() {
  // A write still waiting for room sees the quit and returns within one wait.
  std::lock_guard writing(write_mu_);
  // Flushing sends what linger.ms still holds and serves the reports.
  rd_kafka_flush(client_, kCloseWaitMs);
  if (pending_ > 0) {
    // The brokers did not take them in time: give them up, so that each gets
    // its failure report (and its body is freed) before the producer goes.
    rd_kafka_purge(client_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    while (pending_ > 0) rd_kafka_poll(client_, kReportWaitMs);
  }
  DestroyProducer(client_);
  // The reporter's whole account, so an operator (or a benchmark) can check
  // that every batch handed over was delivered or reported lost.
  log::Log().Info(
      fmt::format("kafka producer for topic \"{}\": {} batches written, {} delivered, {} failed",
                  topic_, total_.load(), succeed_.load(), errors_count_.load()));
  log::Log().Info("kafka producer closed.");
}

void KafkaClient::DestroyProducer(rd_kafka_t*& producer) {
  if (producer == nullptr) return;
  rd_kafka_topic_destroy(topic_handle_);
  topic_handle_ = nullptr;
  rd_kafka_destroy(producer);
  producer = nullptr;
}

Status KafkaClient::Quit() {
  if (!running_) return Status::OK();
  running_ = false;
  quit_ = true;
  if (is_sync_) {
    DestroyProducer(sync_client_);
  } else {
    rd_kafka_queue_t* reports = rd_kafka_queue_get_main(client_);
    rd_kafka_queue_yield(reports);
    rd_kafka_queue_destroy(reports);
  }
  return Status::OK();
}

std::unique_ptr<Client> NewKafkaClient(std::shared_ptr<const utils::HashTable> settings) {
  return std::make_unique<KafkaClient>(std::move(settings));
}

}  // namespace vorpel::reporters
