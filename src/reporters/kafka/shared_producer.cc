#include "reporters/kafka/shared_producer.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "log/log.h"
#include "utils/secrets.h"

namespace vorpel::reporters {
namespace {

using Clock = engine::Clock;

// How long closing a producer nobody gave up waits for pending messages
// before it gives them up (each then gets its error report), counted in
// flushes of kFlushSliceMs.
constexpr int kCloseWaitMs = 10000;
// Upper bound of one wait of the report thread before it looks at its state.
constexpr int kReportWaitMs = 1000;
// One flush of the report thread: sends at once what linger.ms holds. Short,
// so that batches waiting for room and a close are looked at in time.
constexpr int kFlushSliceMs = 100;
// linger.ms gathers a trickle of batches into fewer requests; once the queue
// has been full it only holds back what the brokers could already be taking.
// So for a second after the queue was last full, batches are sent as they
// come, which also spares the last batch of a burst its linger.
constexpr auto kSaturationHold = std::chrono::seconds(1);
// In that period, the longest a batch waits before it is sent.
constexpr int kSaturatedIdleMs = 5;
// How often the client reports its brokers' connection states, unless a
// client's overrides (tests, benchmarks) set it: a list cannot. The report is
// served on the report thread.
constexpr char kStatisticsIntervalMs[] = "5000";

std::string RegistryKey(const std::string& bootstrap,
                        const std::vector<ProducerSetting>& properties) {
  std::string key = bootstrap;
  for (const auto& [name, value] : properties) {
    // A NUL byte cannot occur in a property name or value handed to the client.
    key += '\0';
    key += name;
    key += '\0';
    key += value;
  }
  return key;
}

// The properties as an operator may see them: the values of secret names,
// and the values kept out of what is shown, masked.
std::string ShownProperties(const std::vector<ProducerSetting>& properties,
                            const std::vector<std::string>& secrets) {
  std::vector<std::string> shown;
  for (const auto& [name, value] : properties) {
    const bool hidden =
        utils::IsSecretName(name) ||
        (!value.empty() && std::find(secrets.begin(), secrets.end(), value) != secrets.end());
    shown.push_back(fmt::format("{}={}", name, hidden ? std::string(utils::kMaskedSecret) : value));
  }
  return fmt::format("{}", fmt::join(shown, ", "));
}

void IgnoreLog(const rd_kafka_t*, int, const char*, const char*) {}

// The client's value of a property, nullopt when it has none.
std::optional<std::string> ConfValue(const rd_kafka_conf_t* conf, const std::string& name) {
  size_t size = 0;
  if (rd_kafka_conf_get(conf, name.c_str(), nullptr, &size) != RD_KAFKA_CONF_OK) {
    return std::nullopt;
  }
  std::string value(size, '\0');
  if (rd_kafka_conf_get(conf, name.c_str(), value.data(), &size) != RD_KAFKA_CONF_OK) {
    return std::nullopt;
  }
  value.resize(size > 0 ? size - 1 : 0);  // without the terminating NUL
  return value;
}

// With Kerberos over SASL and a ticket refresh interval, the client fills its
// kinit command from the properties the command names when the producer is
// created, and refuses the producer when one of them has no value. The check
// turns the refresh off (so that no kinit runs), and looks for that itself.
std::optional<std::string> KinitCommandFault(const rd_kafka_conf_t* conf) {
  const auto protocol = ConfValue(conf, "security.protocol");
  if (!protocol || !protocol->starts_with("sasl_") ||
      ConfValue(conf, "sasl.mechanisms") != "GSSAPI" ||
      ConfValue(conf, "sasl.kerberos.min.time.before.relogin") == "0") {
    return std::nullopt;
  }
  const std::string command = ConfValue(conf, "sasl.kerberos.kinit.cmd").value_or("");
  for (size_t at = command.find("%{"); at != std::string::npos; at = command.find("%{", at + 2)) {
    const size_t end = command.find('}', at);
    if (end == std::string::npos) break;
    const std::string name = command.substr(at + 2, end - at - 2);
    if (!ConfValue(conf, name)) {
      return fmt::format(
          "Invalid sasl.kerberos.kinit.cmd value: Property not available: \"{}\"", name);
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ProducerConfPtr> ProducerConf(const std::string& bootstrap,
                                     const std::vector<ProducerSetting>& properties,
                                     const std::vector<std::string>& secrets) {
  ProducerConfPtr conf(rd_kafka_conf_new(), rd_kafka_conf_destroy);
  char error[512];
  if (!bootstrap.empty()) {
    rd_kafka_conf_set(conf.get(), "bootstrap.servers", bootstrap.c_str(), error, sizeof error);
  }
  for (const auto& [name, value] : properties) {
    if (rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), error, sizeof error) !=
        RD_KAFKA_CONF_OK) {
      return Status::Error(utils::ScrubSecrets(error, secrets));
    }
  }
  return conf;
}

Status CheckProducerCreation(const std::vector<ProducerSetting>& properties,
                             const std::vector<std::string>& secrets) {
  auto conf = ProducerConf("", properties, secrets);
  if (!conf.ok()) return conf.status();
  if (auto fault = KinitCommandFault(conf->get())) return Status::Error(*fault);
  char error[512];
  // With a ticket refresh interval the client runs kinit on its own thread
  // as soon as it is created, even when it is destroyed at once; with 0 it
  // runs none.
  rd_kafka_conf_set(conf->get(), "sasl.kerberos.min.time.before.relogin", "0", error,
                    sizeof error);
  // What the client logs (no broker is named, for one) is no problem of the
  // properties.
  rd_kafka_conf_set_log_cb(conf->get(), IgnoreLog);
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf->get(), error, sizeof error);
  if (producer == nullptr) return Status::Error(utils::ScrubSecrets(error, secrets));
  static_cast<void>(conf->release());
  rd_kafka_destroy(producer);
  return Status::OK();
}

Status ProducerCreationCheck::Check(const std::vector<ProducerSetting>& properties,
                                    const std::vector<std::string>& secrets) {
  std::string key = RegistryKey("", properties);
  auto found = outcomes_.find(key);
  if (found != outcomes_.end()) return found->second;
  Status outcome = CheckProducerCreation(properties, secrets);
  outcomes_.emplace(std::move(key), outcome);
  return outcome;
}

// librdkafka's own diagnostics (connection failures and the like) go to the
// agent's log; syslog levels map onto ours. Values of secret properties are
// masked should a message ever quote one.
void SharedProducer::OnLog(const rd_kafka_t* rk, int level, const char* facility,
                           const char* text) {
  const auto* self = static_cast<const SharedProducer*>(rd_kafka_opaque(rk));
  std::string line = utils::ScrubSecrets(
      fmt::format("kafka {}: {}: {}", rd_kafka_name(rk), facility, text), self->secrets_);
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

// The connected brokers, from the client's statistics: each broker the
// client knows by its id (the bootstrap addresses and the logical
// coordinator have none) whose connection is up.
int SharedProducer::OnStats(rd_kafka_t*, char* json, size_t size, void* opaque) {
  auto* self = static_cast<SharedProducer*>(opaque);
  const auto stats = nlohmann::json::parse(json, json + size, nullptr, /*allow_exceptions=*/false);
  const auto brokers = stats.is_object() ? stats.find("brokers") : stats.end();
  if (brokers == stats.end() || !brokers->is_object()) return 0;
  const auto up = std::count_if(brokers->begin(), brokers->end(), [](const nlohmann::json& broker) {
    return broker.value("nodeid", -1) >= 0 && broker.value("state", "") == "UP";
  });
  self->connected_brokers_ = up;
  return 0;  // the client frees the text
}

Status SharedProducer::Open(const std::vector<ProducerSetting>& properties) {
  auto conf = ProducerConf(bootstrap_, properties, secrets_);
  if (!conf.ok()) return conf.status();
  rd_kafka_conf_set_log_cb(conf->get(), OnLog);
  rd_kafka_conf_set_opaque(conf->get(), this);
  rd_kafka_conf_set_dr_msg_cb(conf->get(), OnReport);
  rd_kafka_conf_set_stats_cb(conf->get(), OnStats);
  char error[512];
  const bool interval_given =
      std::any_of(properties.begin(), properties.end(),
                  [](const ProducerSetting& p) { return p.name == "statistics.interval.ms"; });
  if (!interval_given) {
    rd_kafka_conf_set(conf->get(), "statistics.interval.ms", kStatisticsIntervalMs, error,
                      sizeof error);
  }
  rd_kafka_t* producer = rd_kafka_new(RD_KAFKA_PRODUCER, conf->get(), error, sizeof error);
  if (producer == nullptr) return Status::Error(utils::ScrubSecrets(error, secrets_));
  // rd_kafka_new took the configuration over.
  static_cast<void>(conf->release());
  // librdkafka creates a producer even when it finds no address in the list;
  // adding the list again counts what its own parser accepted.
  if (rd_kafka_brokers_add(producer, bootstrap_.c_str()) == 0) {
    rd_kafka_destroy(producer);
    return Status::Error("no usable broker address");
  }
  rk_ = producer;
  main_queue_ = rd_kafka_queue_get_main(rk_);
  reports_thread_ = std::thread(&SharedProducer::ServeDeliveryReports, this);
  return Status::OK();
}

SharedProducer::~SharedProducer() {
  BeginClose();
  if (reports_thread_.joinable()) reports_thread_.join();
}

Result<rd_kafka_topic_t*> SharedProducer::Topic(const std::string& topic) {
  std::lock_guard lock(topics_mu_);
  auto found = topics_.find(topic);
  if (found != topics_.end()) return found->second;
  rd_kafka_topic_t* handle = rd_kafka_topic_new(rk_, topic.c_str(), nullptr);
  if (handle == nullptr) return Status::Error(rd_kafka_err2str(rd_kafka_last_error()));
  topics_.emplace(topic, handle);
  return handle;
}

int SharedProducer::Produce(InFlightBatch& batch) {
  const std::string& value = batch.batch.body;
  const std::string& key = *batch.key;
  return rd_kafka_producev(rk_, RD_KAFKA_V_RKT(batch.topic),
                           RD_KAFKA_V_VALUE(const_cast<char*>(value.data()), value.size()),
                           RD_KAFKA_V_KEY(key.empty() ? nullptr : key.data(), key.size()),
                           RD_KAFKA_V_OPAQUE(&batch), RD_KAFKA_V_END);
}

int SharedProducer::Offer(std::unique_ptr<InFlightBatch>& batch) {
  // Counted before the message can be reported, which may happen at once.
  ++pending_;
  // Read now: once queued, the batch may be reported and freed at any time.
  const bool urgent = batch->urgent;
  if (urgent) ++urgent_;
  std::unique_lock lock(waiting_mu_);
  if (waiting_.empty()) {
    const int err = Produce(*batch);
    if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // The report frees it.
      static_cast<void>(batch.release());
      lock.unlock();
      // The report thread now flushes instead of letting linger.ms hold it.
      if (urgent) WakeReportThread();
      return err;
    }
    if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) {
      if (urgent) --urgent_;
      --pending_;
      return err;
    }
    last_full_ = clock_.Now().time_since_epoch().count();
  }
  // Nothing is dropped and nobody waits: the batch waits here for room,
  // behind those offered before it.
  waiting_.push_back(std::move(batch));
  ++waiting_count_;
  lock.unlock();
  WakeReportThread();
  return RD_KAFKA_RESP_ERR_NO_ERROR;
}

void SharedProducer::SendWaiting() {
  std::vector<std::unique_ptr<InFlightBatch>> given_up;
  std::vector<std::pair<std::unique_ptr<InFlightBatch>, int>> refused;
  {
    std::lock_guard lock(waiting_mu_);
    while (!waiting_.empty()) {
      std::unique_ptr<InFlightBatch>& next = waiting_.front();
      if (next->given_up) {
        given_up.push_back(std::move(next));
      } else if (const int err = Produce(*next); err == RD_KAFKA_RESP_ERR__QUEUE_FULL) {
        last_full_ = clock_.Now().time_since_epoch().count();
        break;
      } else if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
        refused.emplace_back(std::move(next), err);
      } else {
        static_cast<void>(next.release());
      }
      waiting_.pop_front();
      --waiting_count_;
    }
  }
  for (auto& batch : given_up) Report(std::move(batch), RD_KAFKA_RESP_ERR__PURGE_QUEUE);
  for (auto& [batch, err] : refused) Report(std::move(batch), err);
}

std::deque<std::unique_ptr<InFlightBatch>> SharedProducer::TakeWaiting() {
  std::lock_guard lock(waiting_mu_);
  waiting_count_ = 0;
  return std::exchange(waiting_, {});
}

void SharedProducer::Hurry() {
  last_full_ = clock_.Now().time_since_epoch().count();
  WakeReportThread();
}

void SharedProducer::PurgeOnClose() {
  purge_on_close_ = true;
  WakeReportThread();
}

void SharedProducer::WakeReportThread() { rd_kafka_queue_yield(main_queue_); }

void SharedProducer::BeginClose() {
  if (closing_.exchange(true) || rk_ == nullptr) return;
  WakeReportThread();
}

void SharedProducer::Report(std::unique_ptr<InFlightBatch> batch, int error) {
  if (batch->urgent) --urgent_;
  // The batch may hold the last reference to its owner.
  std::shared_ptr<BatchOwner> owner = batch->owner;
  owner->OnDelivery(std::move(batch), error);
  --pending_;
}

void SharedProducer::OnReport(rd_kafka_t* rk, const rd_kafka_message_t* message, void* opaque) {
  auto* self = static_cast<SharedProducer*>(opaque);
  self->Report(std::unique_ptr<InFlightBatch>(static_cast<InFlightBatch*>(message->_private)),
               message->err);
  // librdkafka frees the message, and its room in the queue, once this
  // callback returns: the poll (or flush) then returns at once, so that the
  // report thread sends what waits for that room.
  if (self->waiting_count_ > 0) rd_kafka_yield(rk);
}

bool SharedProducer::Saturated() const {
  const auto last_full = Clock::time_point(Clock::duration(last_full_.load()));
  return clock_.Now() - last_full < kSaturationHold;
}

bool SharedProducer::Hurried() const {
  return urgent_ > 0 || waiting_count_ > 0 || Saturated();
}

void SharedProducer::ServeDeliveryReports() {
  // Offers wake the poll by yielding the main queue, where reports arrive.
  while (!closing_) {
    SendWaiting();
    if (!Hurried()) {
      rd_kafka_poll(rk_, kReportWaitMs);
    } else if (rd_kafka_flush(rk_, kFlushSliceMs) == RD_KAFKA_RESP_ERR_NO_ERROR) {
      // Flushing sends at once what linger.ms would hold and serves the
      // reports; with nothing queued it returns at once, so wait for reports
      // or for the next batch to send.
      rd_kafka_poll(rk_, kSaturatedIdleMs);
    }
  }
  Close();
}

void SharedProducer::Close() {
  // Unless a user gave its batches up, what the producer holds still goes
  // out, for a bounded time: each flush sends what linger.ms holds and
  // serves the reports.
  for (int waited = 0; waited < kCloseWaitMs && pending_ > 0 && !purge_on_close_;
       waited += kFlushSliceMs) {
    SendWaiting();
    rd_kafka_flush(rk_, kFlushSliceMs);
  }
  // What is left is given up, so that each batch gets its failure report
  // (and its body is freed) before the producer goes.
  for (auto& batch : TakeWaiting()) Report(std::move(batch), RD_KAFKA_RESP_ERR__PURGE_QUEUE);
  if (pending_ > 0) {
    rd_kafka_purge(rk_, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
    while (pending_ > 0) rd_kafka_poll(rk_, kReportWaitMs);
  }
  for (const auto& [name, topic] : topics_) rd_kafka_topic_destroy(topic);
  rd_kafka_queue_destroy(main_queue_);
  rd_kafka_destroy(rk_);
  log::Log().Info("kafka producer closed.");
}

ProducerRegistry& ProducerRegistry::Get() {
  static ProducerRegistry* registry = new ProducerRegistry;
  return *registry;
}

Result<std::shared_ptr<SharedProducer>> ProducerRegistry::Acquire(
    const std::string& bootstrap, const std::vector<ProducerSetting>& properties,
    const std::vector<std::string>& secrets, engine::Clock& clock) {
  std::string key = RegistryKey(bootstrap, properties);
  std::lock_guard lock(mu_);
  auto found = producers_.find(key);
  if (found != producers_.end()) {
    ++found->second->users_;
    return found->second;
  }
  std::shared_ptr<SharedProducer> producer(new SharedProducer(key, bootstrap, secrets, clock));
  if (Status opened = producer->Open(properties); !opened.ok()) return opened;
  producer->users_ = 1;
  producers_.emplace(std::move(key), producer);
  log::Log().Info(fmt::format("kafka producer created for brokers \"{}\": {}", bootstrap,
                              ShownProperties(properties, secrets)));
  return producer;
}

void ProducerRegistry::Release(const std::shared_ptr<SharedProducer>& producer) {
  std::lock_guard lock(mu_);
  if (--producer->users_ > 0) return;
  producers_.erase(producer->key_);
  producer->BeginClose();
}

size_t ProducerRegistry::size() const {
  std::lock_guard lock(mu_);
  return producers_.size();
}

}  // namespace vorpel::reporters
