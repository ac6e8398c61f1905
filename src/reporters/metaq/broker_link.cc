#include "reporters/metaq/broker_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "log/log.h"

namespace vorpel::reporters::metaq {
namespace {

constexpr int64_t kDefaultKeepaliveUnits = 10;

Connection::Deadline WriteDeadline(const Timings& timings) {
  return std::chrono::steady_clock::now() + timings.write_deadline;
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
  reader_ = std::thread([this] { ReaderLoop(); });
  keeper_ = std::thread([this] { KeeperLoop(); });
}

BrokerLink::~BrokerLink() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    alive_.store(false);
    // Before the keeper looks: the waits it ends now meet a closed connection.
    conn_->Shutdown();
    ChangedLocked();
  }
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
  periods_.insert(keepalive);
  sync_users_ += sync;
  next_ping_ = std::min(next_ping_, clock_.Now() + keepalive);
  ChangedLocked();
}

void BrokerLink::RemoveUser(std::chrono::milliseconds keepalive, bool sync) {
  std::lock_guard lock(mu_);
  if (auto it = periods_.find(keepalive); it != periods_.end()) periods_.erase(it);
  sync_users_ -= sync;
  ChangedLocked();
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
  return WriteOn(Current(), data, WriteDeadline(timings_));
}

void BrokerLink::Drop(const std::shared_ptr<Connection>& conn) {
  conn->Shutdown();
  std::lock_guard lock(mu_);
  if (conn != conn_ || reconnect_wanted_) return;
  reconnect_wanted_ = true;
  ChangedLocked();
}

void BrokerLink::AwaitAck(const std::shared_ptr<PendingRequest>& request) {
  std::lock_guard lock(mu_);
  expiries_.emplace_back(clock_.Now() + timings_.ack_wait, request);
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
    if (!expiries_.empty() && now >= expiries_.front().first) {
      auto due = std::move(expiries_.front().second);
      expiries_.pop_front();
      lock.unlock();
      Expire(due);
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
    if (!expiries_.empty()) wake = std::min(wake, expiries_.front().first);
    if (reconnect_wanted_) wake = std::min(wake, next_dial_);
    const uint64_t seen = changes_;
    clock_.WaitUntil(lock, cv_, wake, [&] { return stopping_ || changes_ != seen; });
  }
  // The waits still running end at once, as if their time had come: their
  // resends meet the closed connection and say so.
  auto remaining = std::move(expiries_);
  lock.unlock();
  for (const auto& [deadline, waiting] : remaining) Expire(waiting);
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
    log::Log().Errorc([&] {
      return sync ? fmt::format("reconnect failed: {}.", fresh.message())
                  : fmt::format("error: {}", fresh.message());
    });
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
  log::Log().Errorc([&] { return fmt::format("ping metaq failed: {}", pinged.message()); });
}

void BrokerLink::Expire(const std::weak_ptr<PendingRequest>& waiting) {
  auto request = waiting.lock();
  if (!request) return;
  // The request keeps its slot until the resend is out, so a user's Quit,
  // which waits for its requests, does not let the link go under it.
  if (!acks_.Acknowledged(request)) {
    auto& log = log::Log();
    log.Warningc([&] {
      return fmt::format("reported but receive no ack, try resend: '{}'.", request->request());
    });
    Status resent = Write(request->request());
    if (!resent.ok()) {
      log.Errorc([&] { return fmt::format("resend failed: {}.", resent.message()); });
    }
  }
  if (!acks_.Finish(request) && request->owner()) request->owner()->Abandoned(*request);
}

}  // namespace vorpel::reporters::metaq
