#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "log/log.h"
#include "reporters/metaq/connection.h"
#include "reporters/metaq/discovery.h"
#include "reporters/metaq/metaq.h"
#include "reporters/metaq/protocol.h"
#include "utils/buffer_pool.h"

namespace vorpel::reporters::metaq {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kDefaultKeepaliveSeconds = 10;

// One master broker and everything its threads share.
struct MetaqBroker {
  std::string id;
  std::string host;

  // The connection and its reader are one object, replaced as a whole.
  std::shared_ptr<Connection> Current() {
    std::lock_guard lock(conn_mu);
    return conn;
  }
  std::shared_ptr<Connection> Install(std::shared_ptr<Connection> fresh) {
    std::lock_guard lock(conn_mu);
    std::swap(conn, fresh);
    return fresh;
  }

  std::mutex conn_mu;
  std::shared_ptr<Connection> conn;

  // Signals between the writer, the broker's task and Quit, guarded by mu.
  std::mutex mu;
  std::condition_variable cv;
  bool quit = false;
  bool reconnect_requested = false;       // asynchronous mode
  struct SyncRequest* handoff = nullptr;  // synchronous mode: a request not yet taken
  bool failing = false;                   // synchronous mode: the last exchange attempt failed

  std::thread task;    // keep-alive (asynchronous) or synchronous task
  std::thread reader;  // response reader of the current connection (asynchronous)
};

// A synchronous request handed from the writer to its broker's task.
struct SyncRequest {
  const std::string& request;
  bool taken = false;
  bool done = false;
  Status result;
};

// An asynchronous request whose acknowledgement wait runs until `deadline`.
struct AckWait {
  std::weak_ptr<PendingRequest> request;
  MetaqBroker* broker;
  Clock::time_point deadline;
};

}  // namespace

struct MetaqClient::Impl {
  Impl(std::shared_ptr<const utils::HashTable> config, Result<MetaqInfo> info, std::stop_token stop,
       Timings timings);

  Status Start();
  Status Quit();
  Status Write(std::string_view body);

  Status Connect(MetaqBroker& broker);
  Status AsyncWrite(MetaqBroker& broker, const Partition& partition, std::string_view body);
  Status SyncWrite(MetaqBroker& broker, const Partition& partition, std::string_view body);
  void StopBrokers();
  std::chrono::milliseconds KeepalivePeriod() const;

  // Asynchronous mode.
  void KeepaliveTask(MetaqBroker& broker);
  void ReconnectAsync(MetaqBroker& broker, std::chrono::milliseconds period);
  void StartReader(MetaqBroker& broker, std::shared_ptr<Connection> conn);
  void AckTimerTask();
  void Expire(const AckWait& wait);
  void StopAckTimer();

  // Synchronous mode.
  enum class Exchange { kKeepalive, kRequest };
  void SyncTask(MetaqBroker& broker);
  Status RunExchange(MetaqBroker& broker, std::string_view data, Exchange kind);
  Status ExchangeOnce(MetaqBroker& broker, std::string_view data, Exchange kind);
  void ReconnectSync(MetaqBroker& broker);

  const std::string topic;
  const std::shared_ptr<const utils::HashTable> config;
  const Timings timings;
  Status discovery;
  std::map<std::string, std::unique_ptr<MetaqBroker>> brokers;
  std::vector<Partition> partition_list;
  const bool is_sync;
  utils::BufferPool& pool = utils::MetaqBufferPool();

  std::atomic<bool> running{false};
  int64_t req_id = 0;
  AckTable ackchan_queue;

  std::mutex timer_mu;
  std::condition_variable timer_cv;
  std::deque<AckWait> ack_waits;
  bool timer_stop = false;
  std::thread ack_timer;

  const std::stop_token stop;
  // Declared last: it must go before the brokers it wakes.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

MetaqClient::Impl::Impl(std::shared_ptr<const utils::HashTable> cfg, Result<MetaqInfo> info,
                        std::stop_token stop_token, Timings t)
    : topic(cfg->Get("topic")),
      config(std::move(cfg)),
      timings(t),
      is_sync(config->GetBool("is_sync")),
      stop(std::move(stop_token)) {
  if (!info.ok()) {
    discovery = info.status();
    return;
  }
  for (const auto& [id, host] : info->brokers) {
    auto broker = std::make_unique<MetaqBroker>();
    broker->id = id;
    broker->host = host;
    brokers.emplace(id, std::move(broker));
  }
  partition_list = std::move(info->partition_list);
  // A stop request wakes writers waiting on a broker that does not answer.
  on_stop.emplace(stop, std::function<void()>([this] {
                    for (auto& [id, broker] : brokers) {
                      std::lock_guard lock(broker->mu);
                      broker->cv.notify_all();
                    }
                  }));
}

std::chrono::milliseconds MetaqClient::Impl::KeepalivePeriod() const {
  int64_t seconds = config->GetInt("keepalive");
  if (seconds <= 0) seconds = kDefaultKeepaliveSeconds;
  return timings.keepalive_unit * seconds;
}

Status MetaqClient::Impl::Start() {
  if (running.exchange(true)) return Status::OK();
  if (!is_sync) ack_timer = std::thread([this] { AckTimerTask(); });
  for (auto& [id, broker] : brokers) {
    if (Status connected = Connect(*broker); !connected.ok()) {
      // Leave nothing behind: the pipeline drops a reporter whose Start failed.
      StopBrokers();
      StopAckTimer();
      running.store(false);
      return connected;
    }
  }
  return Status::OK();
}

Status MetaqClient::Impl::Connect(MetaqBroker& broker) {
  auto conn = Connection::Dial(broker.host, timings.connect_timeout);
  if (!conn.ok()) return log::Log().Error(fmt::format("error: {}", conn.message()));
  broker.Install(*conn);
  if (is_sync) {
    broker.task = std::thread([this, &broker] { SyncTask(broker); });
  } else {
    StartReader(broker, *conn);
    broker.task = std::thread([this, &broker] { KeepaliveTask(broker); });
  }
  return Status::OK();
}

Status MetaqClient::Impl::Write(std::string_view body) {
  if (!discovery.ok()) {
    return Status::Error(fmt::format("metaq topic {} has no brokers: discovery failed: {}", topic,
                                     discovery.message()));
  }
  if (!running.load()) return Status::Error("not running");
  if (partition_list.empty()) {
    return Status::Error(fmt::format("metaq topic {} has no partitions", topic));
  }
  const Partition& partition = partition_list[req_id % partition_list.size()];
  auto broker = brokers.find(partition.broker_id);
  Status written =
      broker == brokers.end()
          ? Status::Error(fmt::format("metaq broker {} is unknown", partition.broker_id))
      : is_sync ? SyncWrite(*broker->second, partition, body)
                : AsyncWrite(*broker->second, partition, body);
  ++req_id;
  return written;
}

Status MetaqClient::Impl::AsyncWrite(MetaqBroker& broker, const Partition& partition,
                                     std::string_view body) {
  auto pending = std::make_shared<PendingRequest>(
      NewReqBody(pool, topic, partition.num_parts, req_id, body), OpaqueOf(req_id), pool);
  const std::string& request = pending->request();
  log::Log().Debugc([&] { return fmt::format("send metaq req: '{}'", request); });
  ackchan_queue.Fill(pending);
  {
    std::lock_guard lock(timer_mu);
    ack_waits.push_back({pending, &broker, Clock::now() + timings.ack_wait});
    timer_cv.notify_all();
  }
  auto write = [&] {
    auto conn = broker.Current();
    return conn ? conn->WriteAll(request) : Status::Error("not connected");
  };
  Status written = write();
  if (written.ok()) return written;

  std::unique_lock lock(broker.mu);
  broker.reconnect_requested = true;
  broker.cv.notify_all();
  broker.cv.wait_for(lock, timings.async_retry_pause, [&] { return broker.quit; });
  lock.unlock();
  return write();
}

void MetaqClient::Impl::StartReader(MetaqBroker& broker, std::shared_ptr<Connection> conn) {
  broker.reader = std::thread(
      [this, conn = std::move(conn)] { (void)HandleResponse(*conn, ackchan_queue, running); });
}

void MetaqClient::Impl::KeepaliveTask(MetaqBroker& broker) {
  const auto period = KeepalivePeriod();
  auto next_tick = Clock::now() + period;
  for (;;) {
    std::unique_lock lock(broker.mu);
    broker.cv.wait_until(lock, next_tick,
                         [&] { return broker.quit || broker.reconnect_requested; });
    if (broker.quit) break;
    if (broker.reconnect_requested) {
      broker.reconnect_requested = false;
      lock.unlock();
      ReconnectAsync(broker, period);
      continue;
    }
    lock.unlock();
    next_tick = std::max(next_tick + period, Clock::now());
    Status pinged = broker.Current()->WriteAll(kVersionRequest);
    if (pinged.ok()) continue;
    if (running.load()) {
      ReconnectAsync(broker, period);
      continue;
    }
    log::Log().Errorc([&] { return fmt::format("ping metaq failed: {}", pinged.message()); });
    break;
  }
  broker.Current()->Shutdown();
  if (broker.reader.joinable()) broker.reader.join();
}

void MetaqClient::Impl::ReconnectAsync(MetaqBroker& broker, std::chrono::milliseconds period) {
  auto conn = Connection::Dial(broker.host, timings.connect_timeout);
  if (!conn.ok()) {
    log::Log().Errorc([&] { return fmt::format("error: {}", conn.message()); });
    std::unique_lock lock(broker.mu);
    broker.cv.wait_for(lock, period, [&] { return broker.quit; });
    return;
  }
  auto replaced = broker.Install(*conn);
  replaced->Shutdown();
  if (broker.reader.joinable()) broker.reader.join();
  StartReader(broker, *conn);
}

void MetaqClient::Impl::AckTimerTask() {
  std::unique_lock lock(timer_mu);
  for (;;) {
    if (ack_waits.empty()) {
      if (timer_stop) return;
      timer_cv.wait(lock, [&] { return timer_stop || !ack_waits.empty(); });
      continue;
    }
    // At a stop the waits still running end at once, as if their time had come.
    if (!timer_stop && Clock::now() < ack_waits.front().deadline) {
      timer_cv.wait_until(lock, ack_waits.front().deadline);
      continue;
    }
    AckWait due = std::move(ack_waits.front());
    ack_waits.pop_front();
    lock.unlock();
    Expire(due);
    lock.lock();
  }
}

void MetaqClient::Impl::Expire(const AckWait& wait) {
  auto request = wait.request.lock();
  if (!request) return;
  // The request keeps its slot until the resend is out, so Quit, which waits
  // for empty slots, does not close the connection under it.
  if (!ackchan_queue.Acknowledged(request)) {
    auto& log = log::Log();
    log.Warningc([&] {
      return fmt::format("reported but receive no ack, try resend: '{}'.", request->request());
    });
    auto conn = wait.broker->Current();
    Status resent = conn ? conn->WriteAll(request->request()) : Status::Error("not connected");
    if (!resent.ok())
      log.Errorc([&] { return fmt::format("resend failed: {}.", resent.message()); });
  }
  ackchan_queue.Finish(request);
}

void MetaqClient::Impl::StopAckTimer() {
  if (!ack_timer.joinable()) return;
  {
    std::lock_guard lock(timer_mu);
    timer_stop = true;
    timer_cv.notify_all();
  }
  ack_timer.join();
}

Status MetaqClient::Impl::SyncWrite(MetaqBroker& broker, const Partition& partition,
                                    std::string_view body) {
  std::string request = NewReqBody(pool, topic, partition.num_parts, req_id, body);
  SyncRequest handoff{request, false, false, Status::OK()};
  std::unique_lock lock(broker.mu);
  if (!broker.task.joinable() || broker.quit) {
    pool.Put(std::move(request));
    return Status::Error(fmt::format("metaq broker {} is stopped", broker.host));
  }
  broker.handoff = &handoff;
  broker.cv.notify_all();
  broker.cv.wait(lock, [&] {
    return handoff.done ||
           (!handoff.taken && (broker.quit || (stop.stop_requested() && broker.failing)));
  });
  if (!handoff.done) {
    broker.handoff = nullptr;
    handoff.result = Status::Error(
        fmt::format("metaq broker {} does not answer and the reporter is stopping", broker.host));
  }
  lock.unlock();
  pool.Put(std::move(request));
  return handoff.result;
}

void MetaqClient::Impl::SyncTask(MetaqBroker& broker) {
  const auto period = KeepalivePeriod();
  auto next_tick = Clock::now() + period;
  for (;;) {
    std::unique_lock lock(broker.mu);
    broker.cv.wait_until(lock, next_tick, [&] { return broker.quit || broker.handoff != nullptr; });
    if (broker.quit) break;
    if (SyncRequest* handoff = std::exchange(broker.handoff, nullptr)) {
      handoff->taken = true;
      lock.unlock();
      log::Log().Debugc([&] { return fmt::format("send metaq req: '{}'", handoff->request); });
      Status answered = RunExchange(broker, handoff->request, Exchange::kRequest);
      lock.lock();
      handoff->result = std::move(answered);
      handoff->done = true;
      broker.cv.notify_all();
      continue;
    }
    lock.unlock();
    next_tick = std::max(next_tick + period, Clock::now());
    (void)RunExchange(broker, kVersionRequest, Exchange::kKeepalive);
  }
  broker.Current()->Shutdown();
}

// Repeats the exchange until the broker answers. Only Quit ends a keep-alive;
// a request also gives up once a stop has been requested, so an orderly stop
// is not held up by a broker that stays down.
Status MetaqClient::Impl::RunExchange(MetaqBroker& broker, std::string_view data, Exchange kind) {
  for (;;) {
    Status attempt = ExchangeOnce(broker, data, kind);
    std::unique_lock lock(broker.mu);
    broker.failing = !attempt.ok();
    if (attempt.ok()) return attempt;
    broker.cv.notify_all();
    auto give_up = [&] {
      return broker.quit || (kind == Exchange::kRequest && stop.stop_requested());
    };
    if (give_up()) return attempt;
    broker.cv.wait_for(lock, timings.sync_retry_pause, give_up);
    if (give_up()) return attempt;
    lock.unlock();
    ReconnectSync(broker);
  }
}

Status MetaqClient::Impl::ExchangeOnce(MetaqBroker& broker, std::string_view data, Exchange kind) {
  auto& log = log::Log();
  auto conn = broker.Current();
  Status written = conn->WriteAll(data, Clock::now() + timings.sync_write_deadline);
  if (!written.ok()) {
    if (kind == Exchange::kKeepalive) {
      log.Errorc([] { return std::string("ping metaq failed, try to reconnect."); });
    } else {
      log.Errorc([&] {
        return fmt::format("send to metaq failed, retry. err: '{}', msg: '{}'.", written.message(),
                           data);
      });
    }
    return written;
  }
  // The answer is not judged, but a body that follows it is consumed so the
  // next exchange starts at a response line.
  auto deadline = Clock::now() + timings.sync_read_deadline;
  auto line = conn->ReadLine(kMaxResponseLine, deadline);
  Status answered = line.status();
  if (answered.ok() && !*line) answered = Status::Error("response line too long");
  if (answered.ok()) {
    ResponseHeader header = ParseResponseHeader(**line);
    if (header.body_length > 0) answered = conn->ReadExact(header.body_length, deadline).status();
  }
  if (!answered.ok()) {
    log.Errorc([&] {
      return kind == Exchange::kKeepalive
                 ? fmt::format("ping metaq failed, retry. err:'{}'.", answered.message())
                 : fmt::format("read metaq failed, retry. err:'{}'.", answered.message());
    });
  }
  return answered;
}

void MetaqClient::Impl::ReconnectSync(MetaqBroker& broker) {
  auto conn = Connection::Dial(broker.host, timings.connect_timeout);
  if (!conn.ok()) {
    log::Log().Errorc([&] { return fmt::format("reconnect failed: {}.", conn.message()); });
    return;
  }
  broker.Install(*conn)->Shutdown();
}

Status MetaqClient::Impl::Quit() {
  if (!running.load()) return Status::OK();
  if (!is_sync) ackchan_queue.WaitEmpty(Clock::now() + timings.quit_ack_wait);
  running.store(false);
  StopBrokers();
  StopAckTimer();
  return Status::OK();
}

void MetaqClient::Impl::StopBrokers() {
  for (auto& [id, broker] : brokers) {
    std::lock_guard lock(broker->mu);
    broker->quit = true;
    broker->cv.notify_all();
  }
  for (auto& [id, broker] : brokers) {
    // Cuts short an exchange in progress so the task sees the signal at once.
    if (is_sync) {
      if (auto conn = broker->Current()) conn->Shutdown();
    }
    if (broker->task.joinable()) broker->task.join();
  }
}

MetaqClient::MetaqClient(std::shared_ptr<const utils::HashTable> config, Result<MetaqInfo> info,
                         std::stop_token stop, Timings timings)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(info), std::move(stop), timings)) {}

MetaqClient::~MetaqClient() {
  impl_->StopBrokers();
  impl_->StopAckTimer();
}

Status MetaqClient::Quit() { return impl_->Quit(); }
Status MetaqClient::Start() { return impl_->Start(); }
Status MetaqClient::Write(std::string&& body) { return impl_->Write(body); }

std::unique_ptr<Client> NewMetaqClient(std::shared_ptr<const utils::HashTable> settings,
                                       const std::vector<std::string>& zk_hosts,
                                       std::stop_token stop) {
  auto info = GetMetaQInfoFromZK(*settings, zk_hosts);
  if (!info.ok()) log::Log().Errorc([&] { return info.message(); });
  return std::make_unique<MetaqClient>(std::move(settings), std::move(info), std::move(stop));
}

}  // namespace vorpel::reporters::metaq
