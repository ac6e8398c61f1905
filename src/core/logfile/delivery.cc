#include "core/logfile/delivery.h"

#include <fmt/format.h>

#include <algorithm>

namespace vorpel::core::logfile {

Result<DeliveryMode> ParseDeliveryMode(std::string_view text) {
  if (text == kBestEffort) return DeliveryMode::kBestEffort;
  if (text == kAtLeastOnce) return DeliveryMode::kAtLeastOnce;
  return Status::Error(fmt::format("\"delivery\" must be \"{}\" or \"{}\", not \"{}\"", kBestEffort,
                                   kAtLeastOnce, text));
}

std::string_view DeliveryModeName(DeliveryMode mode) {
  return mode == DeliveryMode::kAtLeastOnce ? kAtLeastOnce : kBestEffort;
}

void ReportInbox::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// The wake runs under the lock, so that once SetWake has cleared it no
// outcome reaches the engine for a pipeline that is gone. Only the first
// outcome of a run wakes it: the others are taken in the same run.
void ReportInbox::Post(reporters::Outcome outcome) {
  std::lock_guard lock(mu_);
  outcomes_.push_back(std::move(outcome));
  if (wake_ && outcomes_.size() == 1) wake_();
}

std::vector<reporters::Outcome> ReportInbox::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(outcomes_, {});
}

PendingBatch& DeliveryLedger::Add(uint64_t id, tail::Position end, int64_t bytes,
                                  uint64_t events) {
  bytes_ += bytes;
  ++sent_;
  PendingBatch& batch = batches_.emplace_back();
  batch.id = id;
  batch.end = end;
  batch.bytes = bytes;
  batch.events = events;
  return batch;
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
