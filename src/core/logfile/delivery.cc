#include "core/logfile/delivery.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"
#include "log/repeats.h"
#include "utils/buffer_pool.h"

namespace vorpel::core::logfile {
namespace {

class BestEffort final : public DeliveryPolicy {
 public:
  using DeliveryPolicy::DeliveryPolicy;
  DeliveryMode mode() const override { return DeliveryMode::kBestEffort; }
  bool TracksPositions() const override { return false; }
  bool SavesBeforeSend() const override { return true; }
  bool TakesEveryOutcome() const override { return false; }
  void StartAt(const tail::Position&) override {}
  tail::Position SafePosition(const tail::Position& reading, bool) const override {
    return reading;
  }

 private:
  bool Failed(reporters::Batch& batch, engine::Clock::time_point) override {
    return ledger_.Settle(batch.id) != nullptr;
  }
  // Dropped as it comes back: the stop tells of it once, at its end.
  void GivenUp(uint64_t events) override {
    ++given_up_batches_;
    given_up_events_ += events;
  }
  bool Confirmed(const tail::Position&) override { return false; }
  std::string_view FailedFate() const override { return "dropped"; }
  std::string_view StopFate() const override { return "not delivered; they are lost"; }
};

class AtLeastOnce final : public DeliveryPolicy {
 public:
  using DeliveryPolicy::DeliveryPolicy;
  DeliveryMode mode() const override { return DeliveryMode::kAtLeastOnce; }
  bool TracksPositions() const override { return true; }
  bool SavesBeforeSend() const override { return false; }
  bool TakesEveryOutcome() const override { return true; }
  void StartAt(const tail::Position& reading) override { confirmed_ = reading; }
  // Up to where every batch is confirmed, or where reading is when nothing
  // waits to be confirmed.
  tail::Position SafePosition(const tail::Position& reading, bool unsent) const override {
    return ledger_.empty() && !unsent ? reading : confirmed_;
  }

 private:
  bool Failed(reporters::Batch& batch, engine::Clock::time_point now) override {
    return ledger_.Fail(batch.id, now, std::move(batch.body)) != nullptr;
  }
  // Kept in the ledger, failed: the stop counts it there.
  void GivenUp(uint64_t) override {}
  bool Confirmed(const tail::Position& end) override {
    confirmed_ = end;
    return true;
  }
  std::string_view FailedFate() const override { return "kept for retry"; }
  std::string_view StopFate() const override {
    return "not confirmed; they are read again at the next start";
  }

  tail::Position confirmed_;
};

}  // namespace

Result<DeliveryMode> ParseDeliveryMode(std::string_view text) {
  if (text == kBestEffort) return DeliveryMode::kBestEffort;
  if (text == kAtLeastOnce) return DeliveryMode::kAtLeastOnce;
  return Status::Error(fmt::format("\"delivery\" must be \"{}\" or \"{}\", not \"{}\"", kBestEffort,
                                   kAtLeastOnce, text));
}

std::string_view DeliveryModeName(DeliveryMode mode) {
  return mode == DeliveryMode::kAtLeastOnce ? kAtLeastOnce : kBestEffort;
}

DeliveryPolicy::DeliveryPolicy(std::string file_name, PipelineCounters& counters)
    : file_name_(std::move(file_name)), counters_(counters) {}

std::unique_ptr<DeliveryPolicy> MakeDeliveryPolicy(DeliveryMode mode, std::string file_name,
                                                   PipelineCounters& counters) {
  if (mode == DeliveryMode::kAtLeastOnce) {
    return std::make_unique<AtLeastOnce>(std::move(file_name), counters);
  }
  return std::make_unique<BestEffort>(std::move(file_name), counters);
}

void DeliveryPolicy::Sent(reporters::Batch& batch, engine::Clock::time_point read_at) {
  batch.id = ++last_batch_id_;
  ledger_.Add(batch.id, batch.end, static_cast<int64_t>(batch.body.size()), batch.events, read_at);
}

bool DeliveryPolicy::Take(std::vector<reporters::Outcome>& outcomes,
                          engine::Clock::time_point now) {
  for (reporters::Outcome& outcome : outcomes) {
    reporters::Batch& batch = outcome.batch;
    if (outcome.status.ok()) {
      if (ledger_.Settle(batch.id) != nullptr) counters_.Delivered(batch.events);
    } else {
      const size_t size = batch.body.size();
      if (Failed(batch, now)) {
        counters_.Failed(batch.events);
        // What the stop gave up is told once, by the stop.
        if (outcome.status.code() == StatusCode::kAbandoned) {
          GivenUp(batch.events);
        } else {
          LogFailure(outcome.status, size, now);
          counters_.Error(outcome.status.message(), now);
        }
      }
    }
    utils::JsonBufferPool().Put(std::move(batch.body));
  }
  outcomes.clear();
  const std::optional<tail::Position> end = ledger_.TakeSettled();
  return end && Confirmed(*end);
}

std::vector<reporters::Batch> DeliveryPolicy::TakeRetries(engine::Clock::time_point now) {
  std::vector<reporters::Batch> retries;
  for (PendingBatch* pending : ledger_.DueForRetry(now)) {
    pending->id = ++last_batch_id_;
    ++pending->attempts;
    counters_.Retried(pending->events);
    retries.push_back({pending->id, std::move(pending->body), pending->events, pending->end});
  }
  return retries;
}

Leftover DeliveryPolicy::LeftAtStop(uint64_t unsent) const {
  return {ledger_.unsettled() + given_up_batches_, ledger_.events() + given_up_events_ + unsent,
          StopFate()};
}

// A synchronous file sends its next batch only once the last has come back
// settled: a failed one is sent again first.
bool DeliveryPolicy::AllBack() const {
  return ledger_.sent() == 0 && ledger_.NextRetry() == engine::Clock::time_point::max();
}

// The body stays out of the log: during an outage every batch fails, and the
// log would grow with the traffic. Each failure is logged once in a while
// with a count of the batches it hit meanwhile.
void DeliveryPolicy::LogFailure(const Status& error, size_t body_size,
                                engine::Clock::time_point now) {
  const std::optional<std::string> note = failures_.Admit(error.message(), now);
  if (!note) return;
  static_cast<void>(log::Log().Error(
      fmt::format("report failed, batch {}. file: '{}', err: '{}', body: {} bytes{}.", FailedFate(),
                  file_name_, error.message(), body_size, *note)));
}

void ReportInbox::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void ReportInbox::WakeOnEveryOutcome(bool every) {
  if (every_.load(std::memory_order_relaxed) == every) return;
  std::lock_guard lock(mu_);
  every_ = every;
  if (every_ && !outcomes_.empty()) WakeLocked();
}

void ReportInbox::Post(reporters::Outcome outcome) {
  std::lock_guard lock(mu_);
  const bool urgent = every_ || !outcome.status.ok();
  outcomes_.push_back(std::move(outcome));
  pending_.store(true, std::memory_order_release);
  if (urgent) WakeLocked();
}

// The wake runs under the lock, so that once SetWake has cleared it no
// outcome reaches the engine for a pipeline that is gone.
void ReportInbox::WakeLocked() {
  if (!wake_ || woken_) return;
  woken_ = true;
  wake_();
}

// A wake comes only with an outcome, so with none pending there is no wake
// to clear either.
void ReportInbox::Take(std::vector<reporters::Outcome>& into) {
  if (!pending_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(mu_);
  woken_ = false;
  pending_.store(false, std::memory_order_relaxed);
  into.swap(outcomes_);
}

PendingBatch& DeliveryLedger::Add(uint64_t id, tail::Position end, int64_t bytes,
                                  uint64_t events, engine::Clock::time_point read_at) {
  bytes_ += bytes;
  ++sent_;
  PendingBatch& batch = batches_.emplace_back();
  batch.id = id;
  batch.end = end;
  batch.bytes = bytes;
  batch.events = events;
  batch.read_at = read_at;
  return batch;
}

// Batches go out in the order of the file, so the first one not settled
// holds the oldest lines.
std::optional<engine::Clock::time_point> DeliveryLedger::OldestUnsettled() const {
  for (const PendingBatch& batch : batches_) {
    if (batch.state != PendingBatch::State::kSettled) return batch.read_at;
  }
  return std::nullopt;
}

PendingBatch* DeliveryLedger::Find(uint64_t id) {
  for (PendingBatch& batch : batches_) {
    if (batch.id == id) return &batch;
  }
  return nullptr;
}

PendingBatch* DeliveryLedger::Settle(uint64_t id) {
  PendingBatch* batch = Find(id);
  if (batch == nullptr || batch->state != PendingBatch::State::kSent) return nullptr;
  batch->state = PendingBatch::State::kSettled;
  --sent_;
  bytes_ -= batch->bytes;
  return batch;
}

PendingBatch* DeliveryLedger::Fail(uint64_t id, engine::Clock::time_point now, std::string body) {
  PendingBatch* batch = Find(id);
  if (batch == nullptr || batch->state != PendingBatch::State::kSent) return nullptr;
  batch->state = PendingBatch::State::kFailed;
  --sent_;
  batch->body = std::move(body);
  const int doublings = std::min(batch->attempts - 1, 16);
  const auto wait = std::min<std::chrono::milliseconds>(kFirstRetry * (int64_t{1} << doublings),
                                                        kLongestRetry);
  batch->retry_at = now + wait;
  return batch;
}

std::vector<PendingBatch*> DeliveryLedger::DueForRetry(engine::Clock::time_point now) {
  std::vector<PendingBatch*> due;
  for (PendingBatch& batch : batches_) {
    if (batch.state == PendingBatch::State::kFailed && batch.retry_at <= now) {
      batch.state = PendingBatch::State::kSent;
      ++sent_;
      due.push_back(&batch);
    }
  }
  return due;
}

std::optional<tail::Position> DeliveryLedger::TakeSettled() {
  std::optional<tail::Position> end;
  while (!batches_.empty() && batches_.front().state == PendingBatch::State::kSettled) {
    end = batches_.front().end;
    batches_.pop_front();
  }
  return end;
}

size_t DeliveryLedger::unsettled() const {
  size_t count = 0;
  for (const PendingBatch& batch : batches_) count += batch.state != PendingBatch::State::kSettled;
  return count;
}

uint64_t DeliveryLedger::events() const {
  uint64_t count = 0;
  for (const PendingBatch& batch : batches_) {
    if (batch.state != PendingBatch::State::kSettled) count += batch.events;
  }
  return count;
}

engine::Clock::time_point DeliveryLedger::NextRetry() const {
  auto next = engine::Clock::time_point::max();
  for (const PendingBatch& batch : batches_) {
    if (batch.state == PendingBatch::State::kFailed) next = std::min(next, batch.retry_at);
  }
  return next;
}

}  // namespace vorpel::core::logfile
