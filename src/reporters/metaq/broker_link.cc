#include "reporters/metaq/broker_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "log/log.h"

namespace vorpel::reporters::metaq {
namespace {

constexpr int64_t kDefaultKeepaliveUnits = 10;

// Socket deadlines are measured by the kernel, in real time.
Connection::Deadline DeadlineIn(std::chrono::milliseconds wait) {
  return std::chrono::steady_clock::now() + wait;
}

// True while the request's file still waits for it.
bool Wanted(const PendingRequest& request) {
  return request.owner() && request.owner()->Waiting(request);
}

}  // namespace

Result<std::shared_ptr<BrokerLink>> BrokerLink::Acquire(const std::string& host,
                                                        const Timings& timings, Clock& clock) {
  static std::mutex registry_mu;
  static std::map<std::string, std::weak_ptr<BrokerLink>> registry;
  std::lock_guard lock(registry_mu);
  if (auto it = registry.find(host); it != registry.end()) {
    if (auto link = it->second.lock()) return link;
    registry.erase(it);
  }
  auto conn = Connection::Dial(host, timings.connect_timeout);
  if (!conn.ok()) return conn.status();
  std::shared_ptr<BrokerLink> link(new BrokerLink(host, timings, clock, *conn));
  registry[host] = link;
  return link;
}

BrokerLink::BrokerLink(std::string host, const Timings& timings, Clock& clock,
                       std::shared_ptr<Connection> conn)
    : host_(std::move(host)), timings_(timings), clock_(clock), conn_(std::move(conn)) {
  generation_ = 1;
  next_ping_ = clock_.Now() + PeriodLocked();
  writer_ = std::thread([this] { WriterLoop(); });
  reader_ = std::thread([this] { ReaderLoop(); });
  keeper_ = std::thread([this] { KeeperLoop(); });
}

BrokerLink::~BrokerLink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    alive_.store(false);
    // Ends the writer's and the reader's socket waits at once.
    conn_->Shutdown();
    ChangedLocked();
    writer_cv_.notify_all();
  }
  // Requests still queued or waiting are dropped: their files have let go
  // of the link, so none of them waits for them any more.
  writer_.join();
  keeper_.join();
  reader_.join();
}

void BrokerLink::ChangedLocked() {
  ++changes_;
  cv_.notify_all();
}

std::chrono::milliseconds BrokerLink::PeriodLocked() const {
  return periods_.empty() ? timings_.keepalive_unit * kDefaultKeepaliveUnits : *periods_.begin();
}

void BrokerLink::AddUser(std::chrono::milliseconds keepalive, bool sync) {
  std::lock_guard lock(mu_);
  // The first user's period replaces the one the link was made with.
  const auto next = clock_.Now() + keepalive;
  next_ping_ = periods_.empty() ? next : std::min(next_ping_, next);
  periods_.insert(keepalive);
  sync_users_ += sync;
  ChangedLocked();
}

void BrokerLink::RemoveUser(std::chrono::milliseconds keepalive, bool sync) {
  std::lock_guard lock(mu_);
  if (auto it = periods_.find(keepalive); it != periods_.end()) periods_.erase(it);
  sync_users_ -= sync;
  ChangedLocked();
}

void BrokerLink::Send(std::shared_ptr<PendingRequest> request, bool sync) {
  std::lock_guard lock(mu_);
  if (!sync) {
    waits_.emplace(clock_.Now() + timings_.ack_wait, Wait{request, nullptr});
    ChangedLocked();
  }
  jobs_.push_back(Job{std::move(request), sync});
  writer_cv_.notify_all();
}

std::shared_ptr<Connection> BrokerLink::Current() {
  std::lock_guard lock(mu_);
  return conn_;
}

Status BrokerLink::WriteOn(const std::shared_ptr<Connection>& conn, std::string_view data,
                           Connection::Deadline deadline) {
  Status written = conn->WriteAll(data, deadline);
  if (!written.ok()) Drop(conn);
  return written;
}

Status BrokerLink::Write(std::string_view data) {
  return WriteOn(Current(), data, DeadlineIn(timings_.write_deadline));
}

bool BrokerLink::Connected() {
  std::lock_guard lock(mu_);
  return conn_ != nullptr && !conn_->IsShutDown();
}

void BrokerLink::Drop(const std::shared_ptr<Connection>& conn) {
  conn->Shutdown();
  std::lock_guard lock(mu_);
  if (conn != conn_ || reconnect_wanted_) return;
  reconnect_wanted_ = true;
  ChangedLocked();
}

void BrokerLink::WriterLoop() {
  std::unique_lock lock(mu_);
  for (;;) {
    writer_cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
    if (stopping_) return;
    Job job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    if (!Wanted(*job.request)) {
      // Given up by its file before its turn: it only leaves its slot.
      acks_.Finish(job.request);
    } else if (job.sync) {
      WriteSync(job.request);
    } else {
      WriteAsync(job.request);
    }
    job = Job{};
    lock.lock();
  }
}

bool BrokerLink::WriterPause(std::chrono::milliseconds pause) {
  std::unique_lock lock(mu_);
  return !engine::WaitUntil(clock_, lock, writer_cv_, clock_.Now() + pause,
                            [&] { return stopping_; });
}

void BrokerLink::WriteAsync(const std::shared_ptr<PendingRequest>& request) {
  request->MarkSent();
  Status first = Write(request->request());
  if (first.ok()) return;
  if (auto note = Admit(request.get(), "write", first.message())) {
    log::Log().Errorc([&] {
      return fmt::format("send to metaq failed, retry after a pause: {}{}.", first.message(),
                         *note);
    });
  }
  // The failed write dropped the connection and asked for a new one: the
  // request goes once more after a pause, in which the new one can come.
  // The requests queued behind it wait too, so they keep their order.
  if (!WriterPause(timings_.async_retry_pause) || !Wanted(*request)) return;
  Status again = Write(request->request());
  if (!again.ok()) {
    if (auto note = Admit(request.get(), "write again", again.message())) {
      log::Log().Errorc(
          [&] { return fmt::format("send to metaq failed: {}{}.", again.message(), *note); });
    }
  }
}

void BrokerLink::WriteSync(const std::shared_ptr<PendingRequest>& request) {
  request->MarkSent();
  auto conn = Current();
  Status written = WriteOn(conn, request->request(), DeadlineIn(timings_.sync_write_deadline));
  if (!written.ok()) {
    if (auto note = Admit(request.get(), "write", written.message())) {
      log::Log().Errorc([&] {
        return fmt::format("send to metaq failed, retry. err: '{}', msg: '{}'{}.",
                           written.message(), request->request(), *note);
      });
    }
    if (!acks_.Finish(request)) {
      request->owner()->Failed(
          *request, Status::Error(fmt::format("send to metaq broker {} failed: {}", host_,
                                              written.message())));
    }
    return;
  }
  std::lock_guard lock(mu_);
  waits_.emplace(clock_.Now() + timings_.sync_read_deadline, Wait{request, std::move(conn)});
  ChangedLocked();
}

void BrokerLink::ReaderLoop() {
  uint64_t read = 0;
  for (;;) {
    std::shared_ptr<Connection> conn;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || generation_ != read; });
      if (stopping_) return;
      conn = conn_;
      read = generation_;
    }
    (void)HandleResponse(*conn, acks_, alive_);
    Drop(conn);
  }
}

void BrokerLink::KeeperLoop() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto now = clock_.Now();
    if (reconnect_wanted_ && now >= next_dial_) {
      lock.unlock();
      Reconnect();
      lock.lock();
      continue;
    }
    if (!waits_.empty() && now >= waits_.begin()->first) {
      Wait due = std::move(waits_.begin()->second);
      waits_.erase(waits_.begin());
      lock.unlock();
      Expire(due);
      due = Wait{};
      lock.lock();
      continue;
    }
    if (now >= next_ping_) {
      next_ping_ = std::max(next_ping_ + PeriodLocked(), now);
      // A connection known to be broken is not pinged; its replacement is on the way.
      if (!reconnect_wanted_) {
        lock.unlock();
        Ping();
        lock.lock();
      }
      continue;
    }
    auto wake = next_ping_;
    if (!waits_.empty()) wake = std::min(wake, waits_.begin()->first);
    if (reconnect_wanted_) wake = std::min(wake, next_dial_);
    const uint64_t seen = changes_;
    engine::WaitUntil(clock_, lock, cv_, wake, [&] { return stopping_ || changes_ != seen; });
  }
}

void BrokerLink::Reconnect() {
  auto fresh = Connection::Dial(host_, timings_.connect_timeout);
  std::unique_lock lock(mu_);
  if (stopping_) return;
  const auto now = clock_.Now();
  if (!fresh.ok()) {
    const bool sync = sync_users_ > 0;
    next_dial_ = now + (sync ? timings_.sync_retry_pause : PeriodLocked());
    lock.unlock();
    if (auto note = Admit(nullptr, "reconnect", fresh.message())) {
      log::Log().Errorc([&] {
        return sync ? fmt::format("reconnect failed: {}{}.", fresh.message(), *note)
                    : fmt::format("error: {}{}", fresh.message(), *note);
      });
    }
    return;
  }
  // A broker that takes connections only to close them is not dialled in a busy loop.
  next_dial_ = now + timings_.sync_retry_pause;
  reconnect_wanted_ = false;
  auto replaced = std::exchange(conn_, *fresh);
  ++generation_;
  ChangedLocked();
  lock.unlock();
  replaced->Shutdown();
}

void BrokerLink::Ping() {
  Status pinged = Write(kVersionRequest);
  if (pinged.ok()) return;
  if (!alive_.load()) return;
  if (auto note = Admit(nullptr, "ping", pinged.message())) {
    log::Log().Errorc(
        [&] { return fmt::format("ping metaq failed: {}{}", pinged.message(), *note); });
  }
}

void BrokerLink::Expire(const Wait& wait) {
  auto request = wait.request.lock();
  if (!request) return;
  // Given up by its file meanwhile: it only leaves its slot.
  if (!Wanted(*request)) {
    acks_.Finish(request);
    return;
  }
  auto& log = log::Log();
  const bool sync = wait.sync_conn != nullptr;
  // An answer that came at the last moment has been passed on already.
  const bool answered = acks_.Acknowledged(request);
  if (!answered && sync) {
    if (auto note = Admit(request.get(), "read", "")) {
      log.Errorc([&] {
        return fmt::format("read metaq failed, retry. err:'read tcp {}: i/o timeout'{}.", host_,
                           *note);
      });
    }
    // Its answer may still come, late, on this connection: a new one starts clean.
    Drop(wait.sync_conn);
  } else if (!answered && request->sent()) {
    // The request keeps its slot until the resend is out, so that an answer
    // to either write still counts.
    if (auto note = Admit(request.get(), "no ack", "")) {
      log.Warningc([&] {
        return fmt::format("reported but receive no ack, try resend: '{}'{}.", request->request(),
                           *note);
      });
    }
    Status resent = Write(request->request());
    if (!resent.ok()) {
      if (auto note = Admit(request.get(), "resend", resent.message())) {
        log.Errorc([&] { return fmt::format("resend failed: {}{}.", resent.message(), *note); });
      }
    }
  }
  if (acks_.Finish(request)) return;
  request->owner()->Failed(
      *request,
      Status::Error(sync ? fmt::format("no answer from metaq broker {} in time", host_)
                         : fmt::format("no acknowledgement from metaq broker {}", host_)));
}

std::optional<std::string> BrokerLink::Admit(const PendingRequest* request, std::string_view kind,
                                             std::string_view error) {
  const void* file = request != nullptr ? request->owner().get() : nullptr;
  return repeats_.Admit(fmt::format("{}\n{}\n{}", file, kind, error), clock_.Now());
}

}  // namespace vorpel::reporters::metaq
