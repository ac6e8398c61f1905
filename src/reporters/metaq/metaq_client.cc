#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <mutex>
#include <optional>
#include <string_view>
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

// One file's batches between Send and their outcomes. The requests in the
// broker links hold it, so it lives until the last of them is done, even
// past the client. Every batch ends exactly once: whoever takes it out of
// `out_` (an answer, a failure, Abandon) tells the sink.
class FileSession final : public RequestOwner {
 public:
  FileSession(OutcomeSink sink, std::string topic, utils::BufferPool& pool)
      : sink_(std::move(sink)), topic_(std::move(topic)), pool_(pool) {}

  // Builds the batch's request into `request`, gives it a slot on `link`
  // and takes the batch over; false, with the batch left alone, once the
  // file has stopped. Under the lock, so that neither an answer nor
  // Abandon comes between.
  bool Track(Batch& batch, const std::shared_ptr<PendingRequest>& request, BrokerLink& link,
             std::string_view partition) {
    std::lock_guard lock(mu_);
    if (stopped_) return false;
    const int opaque = link.acks().Place(request, OpaqueOf(static_cast<int64_t>(request->seq())));
    request->SetRequest(NewPutRequest(pool_, topic_, partition, opaque, batch.body));
    out_.emplace(request->seq(), Entry{std::move(batch), request, &link});
    return true;
  }

  void Answered(const PendingRequest& request, bool success) override {
    End(request.seq(), [&](const Entry& entry) {
      if (success) return Status::OK();
      return Status::Error(
          fmt::format("metaq broker {} answered a failure status to the put request for topic {}",
                      entry.link->host(), topic_));
    });
  }

  void Failed(const PendingRequest& request, Status why) override {
    End(request.seq(), [&](const Entry&) { return why; });
  }

  bool Waiting(const PendingRequest& request) const override {
    std::lock_guard lock(mu_);
    return out_.contains(request.seq());
  }

  bool Stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

  // No batch is taken any more; those not ended yet leave their slots and
  // come back kAbandoned, or silently when `report` is false.
  void Stop(bool report) {
    std::map<uint64_t, Entry> out;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      out.swap(out_);
    }
    for (auto& [seq, entry] : out) entry.link->acks().Finish(entry.request);
    if (!report) return;
    for (auto& [seq, entry] : out) {
      sink_(Outcome{std::move(entry.batch),
                    Status::Error(StatusCode::kAbandoned,
                                  fmt::format("metaq topic {}: batch given up", topic_))});
    }
  }

 private:
  struct Entry {
    Batch batch;
    std::shared_ptr<PendingRequest> request;
    BrokerLink* link;  // held by the client while the entry exists
  };

  template <typename Why>
  void End(uint64_t seq, Why why) {
    std::optional<Outcome> outcome;
    {
      std::lock_guard lock(mu_);
      auto it = out_.find(seq);
      if (it == out_.end()) return;
      outcome.emplace(Outcome{std::move(it->second.batch), why(it->second)});
      out_.erase(it);
    }
    sink_(std::move(*outcome));
  }

  const OutcomeSink sink_;
  const std::string topic_;
  utils::BufferPool& pool_;
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::map<uint64_t, Entry> out_;  // by request number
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
       std::shared_ptr<const Result<MetaqInfo>> info, Environment environment, Timings timings);

  Status Start();
  void Send(Batch batch);
  void Refuse(Batch batch, Status why);
  void ReleaseLinks();

  const std::string topic;
  const std::shared_ptr<const utils::HashTable> config;
  const Timings timings;
  const Environment environment;
  const std::chrono::milliseconds keepalive;
  const std::shared_ptr<const Result<MetaqInfo>> info;
  const bool is_sync;
  // Why no batch can go anywhere; empty when they can.
  const std::string fault;
  const std::shared_ptr<FileSession> session;

  // Broker id -> the link to its host, while started. Changed only by the
  // pipeline's calls, which also read it without the lock; other threads
  // read it under the lock.
  mutable std::mutex links_mu;
  std::map<std::string, std::shared_ptr<BrokerLink>> links;
  bool started = false;
  int64_t req_id = 0;
};

namespace {

std::string FaultOf(const std::string& topic, const Result<MetaqInfo>& info) {
  if (!info.ok()) {
    return fmt::format("metaq topic {} has no brokers: discovery failed: {}", topic,
                       info.message());
  }
  if (info->partition_list.empty()) return fmt::format("metaq topic {} has no partitions", topic);
  return "";
}

}  // namespace

MetaqClient::Impl::Impl(std::shared_ptr<const utils::HashTable> cfg,
                        std::shared_ptr<const Result<MetaqInfo>> found, Environment env, Timings t)
    : topic(cfg->Get("topic")),
      config(std::move(cfg)),
      timings(t),
      environment(std::move(env)),
      keepalive(KeepalivePeriod(*config, timings)),
      info(std::move(found)),
      is_sync(config->GetBool("is_sync")),
      fault(FaultOf(topic, *info)),
      session(
          std::make_shared<FileSession>(environment.outcomes, topic, utils::MetaqBufferPool())) {}

Status MetaqClient::Impl::Start() {
  if (started) return Status::OK();
  started = true;
  if (!info->ok()) return Status::OK();
  for (const auto& [id, host] : (*info)->brokers) {
    auto link = BrokerLink::Acquire(host, timings, *environment.clock);
    if (!link.ok()) {
      // Leave nothing behind: the pipeline drops a reporter whose Start failed.
      ReleaseLinks();
      started = false;
      return log::Log().Error(fmt::format("error: {}", link.message()));
    }
    (*link)->AddUser(keepalive, is_sync);
    std::lock_guard lock(links_mu);
    links.emplace(id, *link);
  }
  return Status::OK();
}

void MetaqClient::Impl::Refuse(Batch batch, Status why) {
  environment.outcomes(Outcome{std::move(batch), std::move(why)});
}

void MetaqClient::Impl::Send(Batch batch) {
  if (session->Stopped()) {
    return Refuse(std::move(batch), Status::Error(StatusCode::kStopped,
                                                  fmt::format("metaq topic {}: stopped", topic)));
  }
  if (!fault.empty()) return Refuse(std::move(batch), Status::Error(fault));
  if (!started) {
    return Refuse(std::move(batch),
                  Status::Error(fmt::format("metaq topic {}: not started", topic)));
  }
  const auto& partitions = (*info)->partition_list;
  const int64_t seq = req_id++;
  const Partition& partition = partitions[seq % partitions.size()];
  auto link = links.find(partition.broker_id);
  if (link == links.end()) {
    return Refuse(std::move(batch),
                  Status::Error(fmt::format("metaq broker {} is unknown", partition.broker_id)));
  }
  auto request = std::make_shared<PendingRequest>(session, static_cast<uint64_t>(seq),
                                                  utils::MetaqBufferPool());
  if (!session->Track(batch, request, *link->second, partition.num_parts)) {
    return Refuse(std::move(batch), Status::Error(StatusCode::kStopped,
                                                  fmt::format("metaq topic {}: stopped", topic)));
  }
  log::Log().Debugc([&] { return fmt::format("send metaq req: '{}'", request->request()); });
  link->second->Send(std::move(request), is_sync);
}

void MetaqClient::Impl::ReleaseLinks() {
  std::map<std::string, std::shared_ptr<BrokerLink>> released;
  {
    std::lock_guard lock(links_mu);
    released.swap(links);
  }
  for (auto& [id, link] : released) link->RemoveUser(keepalive, is_sync);
  // The last user of a link closes it here, outside the lock: its threads are joined.
  released.clear();
}

MetaqClient::MetaqClient(std::shared_ptr<const utils::HashTable> config, Result<MetaqInfo> info,
                         Environment environment, Timings timings)
    : MetaqClient(std::move(config), std::make_shared<const Result<MetaqInfo>>(std::move(info)),
                  std::move(environment), timings) {}

MetaqClient::MetaqClient(std::shared_ptr<const utils::HashTable> config,
                         std::shared_ptr<const Result<MetaqInfo>> info, Environment environment,
                         Timings timings)
    : impl_(std::make_unique<Impl>(std::move(config), std::move(info), std::move(environment),
                                   timings)) {}

MetaqClient::~MetaqClient() {
  impl_->session->Stop(/*report=*/false);
  impl_->ReleaseLinks();
}

Status MetaqClient::Start() { return impl_->Start(); }
void MetaqClient::Send(Batch batch) { impl_->Send(std::move(batch)); }
std::string MetaqClient::Fault() const { return impl_->fault; }

int64_t MetaqClient::ConnectedBrokers() const {
  std::lock_guard lock(impl_->links_mu);
  int64_t connected = 0;
  for (const auto& [id, link] : impl_->links) connected += link->Connected() ? 1 : 0;
  return connected;
}
void MetaqClient::Abandon() { impl_->session->Stop(/*report=*/true); }

void MetaqClient::Quit() {
  impl_->session->Stop(/*report=*/true);
  impl_->ReleaseLinks();
}

std::unique_ptr<Client> NewMetaqClient(std::shared_ptr<const utils::HashTable> settings,
                                       const std::vector<std::string>& zk_hosts,
                                       Environment environment) {
  auto info = SharedDiscovery(*settings, zk_hosts);
  if (!info->ok()) log::Log().Errorc([&] { return info->message(); });
  return std::make_unique<MetaqClient>(std::move(settings), std::move(info),
                                       std::move(environment));
}

}  // namespace vorpel::reporters::metaq
