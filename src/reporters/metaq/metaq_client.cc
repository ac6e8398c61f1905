#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "log/log.h"
#include "reporters/metaq/broker_link.h"
#include "reporters/metaq/discovery.h"
#include "reporters/metaq/metaq.h"
#include "reporters/metaq/protocol.h"
#include "utils/buffer_pool.h"

namespace vorpel::reporters::metaq {
namespace {

constexpr int64_t kDefaultKeepaliveSeconds = 10;

// One file's side of its requests: the asynchronous requests that still wait
// for an answer, and the file's confirmation. The requests in the broker links
// hold it, so it lives until the last of them is done, even past the client.
class FileSession final : public RequestOwner {
 public:
  explicit FileSession(bool sync) : sync_(sync) {}

  void Answered(const PendingRequest& request, bool success) override {
    if (sync_) {
      // The writer waits for it on this thread's notify.
      std::lock_guard lock(mu);
      cv.notify_all();
      return;
    }
    Finished();
    Confirm(request.seq(), success
                               ? Status::OK()
                               : Status::Error("the metaq broker answered with a failure status"));
  }

  void Abandoned(const PendingRequest& request) override {
    Finished();
    Confirm(request.seq(), Status::Error("no acknowledgement from the metaq broker"));
  }

  // Under the lock, so that once Close has returned no confirmation runs or follows.
  void Confirm(uint64_t seq, const Status& outcome) {
    std::lock_guard lock(mu);
    if (confirm && !closed_) confirm(seq, outcome);
  }

  // The client is going: requests that outlive it in a shared link end
  // without telling anyone.
  void Close() {
    std::lock_guard lock(mu);
    closed_ = true;
  }

  void Started() {
    std::lock_guard lock(mu);
    ++outstanding;
  }

  std::mutex mu;
  std::condition_variable cv;
  int outstanding = 0;   // asynchronous requests whose wait has not ended
  Confirmation confirm;  // guarded by mu; set before the first request

 private:
  void Finished() {
    std::lock_guard lock(mu);
    --outstanding;
    cv.notify_all();
  }

  const bool sync_;
  bool closed_ = false;  // guarded by mu
};

// Discovery results by ensemble, root and topic, held while a client uses them.
std::shared_ptr<const Result<MetaqInfo>> SharedDiscovery(const utils::HashTable& settings,
                                                         const std::vector<std::string>& zk_hosts) {
  static std::mutex mu;
  static std::map<std::string, std::weak_ptr<const Result<MetaqInfo>>> found;
  const std::string key = fmt::format("{}\n{}\n{}", fmt::join(zk_hosts, ","),
                                      settings.Get("zk_root"), settings.Get("topic"));
  std::lock_guard lock(mu);
  if (auto it = found.find(key); it != found.end()) {
    if (auto shared = it->second.lock()) return shared;
  }
  auto info = std::make_shared<const Result<MetaqInfo>>(GetMetaQInfoFromZK(settings, zk_hosts));
  found[key] = info;
  return info;
}

}  // namespace

std::chrono::milliseconds KeepalivePeriod(const utils::HashTable& settings,
                                          const Timings& timings) {
  int64_t seconds = settings.GetInt("keepalive");
  if (seconds <= 0) seconds = kDefaultKeepaliveSeconds;
  if (seconds > kMaxKeepaliveSeconds) {
    log::Log().Warningc([&] {
      return fmt::format(
          "file '{}': \"keepalive\" {} is above the longest keep-alive period; using {} seconds",
          settings.Get("file_name"), seconds, kMaxKeepaliveSeconds);
    });
    seconds = kMaxKeepaliveSeconds;
  }
  return timings.keepalive_unit * seconds;
}

struct MetaqClient::Impl {
  Impl(std::shared_ptr<const utils::HashTable> config,
       std::shared_ptr<const Result<MetaqInfo>> info, std::stop_token stop, Timings timings,
       Clock& clock);

  Status Start();
  Status Quit();
  Status Write(std::string_view body);
  void ReleaseLinks();

  // `seq` is the number the batch is confirmed under.
  Status AsyncWrite(BrokerLink& link, const Partition& partition, std::string_view body,
                    uint64_t seq);
  Status SyncWrite(BrokerLink& link, const Partition& partition, std::string_view body,
                   uint64_t seq);
  Status RunExchange(BrokerLink& link, const std::shared_ptr<PendingRequest>& pending);
  // Waits on the session until `done` or `wait` has passed on the clock.
  bool Pause(std::chrono::milliseconds wait, const std::function<bool()>& done);

  const std::string topic;
  const std::shared_ptr<const utils::HashTable> config;
  const Timings timings;
  Clock& clock;
  const std::chrono::milliseconds keepalive;
  const std::shared_ptr<const Result<MetaqInfo>> info;
  const bool is_sync;
  utils::BufferPool& pool = utils::MetaqBufferPool();
  const std::shared_ptr<FileSession> session;

  // Broker id -> the link to its host, while started.
  std::map<std::string, std::shared_ptr<BrokerLink>> links;
  bool running = false;
  int64_t req_id = 0;
  // The number the next batch is confirmed under when the caller named it.
  std::optional<uint64_t> named_batch;

  const std::stop_token stop;
  // Declared last: it must go before the session it wakes.
  std::optional<std::stop_callback<std::function<void()>>> on_stop;
};

MetaqClient::Impl::Impl(std::shared_ptr<const utils::HashTable> cfg,
                        std::shared_ptr<const Result<MetaqInfo>> found, std::stop_token stop_token,
                        Timings t, Clock& c)
    : topic(cfg->Get("topic")),
      config(std::move(cfg)),
      timings(t),
      clock(c),
      keepalive(KeepalivePeriod(*config, timings)),
      info(std::move(found)),
      is_sync(config->GetBool("is_sync")),
      session(std::make_shared<FileSession>(is_sync)),
      stop(std::move(stop_token)) {
  // A stop request wakes a synchronous writer pausing between attempts.
  on_stop.emplace(stop, std::function<void()>([s = session] {
                    std::lock_guard lock(s->mu);
                    s->cv.notify_all();
                  }));
}

Status MetaqClient::Impl::Start() {
  if (running) return Status::OK();
  running = true;
  if (!info->ok()) return Status::OK();
  for (const auto& [id, host] : (*info)->brokers) {
    auto link = BrokerLink::Acquire(host, timings, clock);
    if (!link.ok()) {
      // Leave nothing behind: the pipeline drops a reporter whose Start failed.
      ReleaseLinks();
      running = false;
      return log::Log().Error(fmt::format("error: {}", link.message()));
    }
    (*link)->AddUser(keepalive, is_sync);
    links.emplace(id, *link);
  }
  return Status::OK();
}

Status MetaqClient::Impl::Write(std::string_view body) {
  const std::optional<uint64_t> named = std::exchange(named_batch, std::nullopt);
  if (!info->ok()) {
    return Status::Error(
        fmt::format("metaq topic {} has no brokers: discovery failed: {}", topic, info->message()));
  }
  if (!running) return Status::Error("not running");
  const auto& partitions = (*info)->partition_list;
  if (partitions.empty()) {
    return Status::Error(fmt::format("metaq topic {} has no partitions", topic));
  }
  const Partition& partition = partitions[req_id % partitions.size()];
  auto link = links.find(partition.broker_id);
  const uint64_t seq = named.value_or(static_cast<uint64_t>(req_id));
  Status written =
      link == links.end()
          ? Status::Error(fmt::format("metaq broker {} is unknown", partition.broker_id))
      : is_sync ? SyncWrite(*link->second, partition, body, seq)
                : AsyncWrite(*link->second, partition, body, seq);
  ++req_id;
  return written;
}

bool MetaqClient::Impl::Pause(std::chrono::milliseconds wait, const std::function<bool()>& done) {
  std::unique_lock lock(session->mu);
  return clock.WaitUntil(lock, session->cv, clock.Now() + wait, done);
}

Status MetaqClient::Impl::AsyncWrite(BrokerLink& link, const Partition& partition,
                                     std::string_view body, uint64_t seq) {
  auto pending = std::make_shared<PendingRequest>(session, seq, pool);
  session->Started();
  int opaque = link.acks().Place(pending, OpaqueOf(req_id));
  pending->SetRequest(NewPutRequest(pool, topic, partition.num_parts, opaque, body));
  log::Log().Debugc([&] { return fmt::format("send metaq req: '{}'", pending->request()); });
  link.AwaitAck(pending);
  Status written = link.Write(pending->request());
  if (written.ok()) return written;
  // The failed write dropped the connection and asked the link for a new one.
  Pause(timings.async_retry_pause, [] { return false; });
  return link.Write(pending->request());
}

Status MetaqClient::Impl::SyncWrite(BrokerLink& link, const Partition& partition,
                                    std::string_view body, uint64_t seq) {
  auto pending = std::make_shared<PendingRequest>(session, seq, pool);
  int opaque = link.acks().Place(pending, OpaqueOf(req_id));
  pending->SetRequest(NewPutRequest(pool, topic, partition.num_parts, opaque, body));
  log::Log().Debugc([&] { return fmt::format("send metaq req: '{}'", pending->request()); });
  Status answered = RunExchange(link, pending);
  link.acks().Finish(pending);
  session->Confirm(seq, answered);
  return answered;
}

// Repeats the request until the broker answers it: a write that fails or an
// answer that does not come within the read deadline drops the connection
// and, after a pause, tries again (an answer to an earlier try counts too).
// Once a stop has been requested, a failed try ends the write, so an orderly
// stop is not held up by a broker that stays down.
Status MetaqClient::Impl::RunExchange(BrokerLink& link,
                                      const std::shared_ptr<PendingRequest>& pending) {
  auto& log = log::Log();
  AckTable& acks = link.acks();
  for (;;) {
    auto conn = link.Current();
    Status written = link.WriteOn(conn, pending->request(),
                                  std::chrono::steady_clock::now() + timings.sync_write_deadline);
    if (!written.ok()) {
      log.Errorc([&] {
        return fmt::format("send to metaq failed, retry. err: '{}', msg: '{}'.", written.message(),
                           pending->request());
      });
    } else if (Pause(timings.sync_read_deadline, [&] { return acks.Acknowledged(pending); })) {
      if (acks.Succeeded(pending)) return Status::OK();
      return Status::Error(
          fmt::format("metaq broker {} answered a failure status to the put request for topic {}",
                      link.host(), topic));
    } else {
      log.Errorc([&] {
        return fmt::format("read metaq failed, retry. err:'read tcp {}: i/o timeout'.",
                           link.host());
      });
      link.Drop(conn);
    }
    auto give_up = [&] { return stop.stop_requested(); };
    if (give_up() || Pause(timings.sync_retry_pause, give_up)) {
      return Status::Error(
          fmt::format("metaq broker {} does not answer and the reporter is stopping", link.host()));
    }
  }
}

Status MetaqClient::Impl::Quit() {
  if (!running) return Status::OK();
  if (!is_sync) Pause(timings.quit_ack_wait, [&] { return session->outstanding == 0; });
  running = false;
  ReleaseLinks();
  return Status::OK();
}

void MetaqClient::Impl::ReleaseLinks() {
  session->Close();
  for (auto& [id, link] : links) link->RemoveUser(keepalive, is_sync);
  // The last user of a link closes it here: its waits end and its threads are joined.
  links.clear();
}

MetaqClient::MetaqClient(std::shared_ptr<const utils::HashTable> config, Result<MetaqInfo> info,
                         std::stop_token stop, Timings timings, Clock* clock)
    : MetaqClient(std::move(config), std::make_shared<const Result<MetaqInfo>>(std::move(info)),
                  std::move(stop), timings, clock) {}

MetaqClient::MetaqClient(std::shared_ptr<const utils::HashTable> config,
                         std::shared_ptr<const Result<MetaqInfo>> info, std::stop_token stop,
                         Timings timings, Clock* clock)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(info), std::move(stop), timings,
                                   clock ? *clock : SteadyClock())) {}

MetaqClient::~MetaqClient() { impl_->ReleaseLinks(); }

bool MetaqClient::ReportDeliveries(DeliveryReport report) {
  SetConfirmation(std::move(report));
  return true;
}

void MetaqClient::NameNextBatch(uint64_t batch_id) { impl_->named_batch = batch_id; }

void MetaqClient::SetConfirmation(Confirmation confirm) {
  std::lock_guard lock(impl_->session->mu);
  impl_->session->confirm = std::move(confirm);
}

Status MetaqClient::Quit() { return impl_->Quit(); }
Status MetaqClient::Start() { return impl_->Start(); }
Status MetaqClient::Write(std::string&& body) { return impl_->Write(body); }

std::unique_ptr<Client> NewMetaqClient(std::shared_ptr<const utils::HashTable> settings,
                                       const std::vector<std::string>& zk_hosts,
                                       std::stop_token stop) {
  auto info = SharedDiscovery(*settings, zk_hosts);
  if (!info->ok()) log::Log().Errorc([&] { return info->message(); });
  return std::make_unique<MetaqClient>(std::move(settings), std::move(info), std::move(stop));
}

}  // namespace vorpel::reporters::metaq
