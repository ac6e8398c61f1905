#include "core/logfile/delivery.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>

namespace vorpel::core::logfile {
namespace {

constexpr std::string_view kIdentityKeyPrefix = "identity:";
// The first field of an identity record; a record of another layout is not read.
constexpr std::string_view kIdentityLayout = "1";

template <typename Number>
bool ParseField(std::string_view& text, Number& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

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

std::string IdentityKey(std::string_view file_name) {
  std::string key(kIdentityKeyPrefix);
  key.append(file_name);
  return key;
}

std::string EncodeIdentity(const StoredIdentity& stored) {
  const tail::FileIdentity& id = stored.identity;
  return fmt::format("{} {} {} {} {} {}", kIdentityLayout, id.device, id.inode, id.head_length,
                     id.head_hash, stored.size);
}

std::optional<StoredIdentity> DecodeIdentity(std::string_view text) {
  if (!text.starts_with(kIdentityLayout) || text.size() == kIdentityLayout.size() ||
      text[kIdentityLayout.size()] != ' ') {
    return std::nullopt;
  }
  text.remove_prefix(kIdentityLayout.size());
  StoredIdentity stored;
  tail::FileIdentity& id = stored.identity;
  if (!ParseField(text, id.device) || !ParseField(text, id.inode) ||
      !ParseField(text, id.head_length) || !ParseField(text, id.head_hash) ||
      !ParseField(text, stored.size) || !text.empty()) {
    return std::nullopt;
  }
  if (id.head_length > tail::kFingerprintLength || stored.size < 0) return std::nullopt;
  return stored;
}

void ReportInbox::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

// The wake runs under the lock, so that once SetWake has cleared it no report
// reaches the engine for a pipeline that is gone.
void ReportInbox::Post(uint64_t batch_id, Status outcome) {
  std::lock_guard lock(mu_);
  reports_.emplace_back(batch_id, std::move(outcome));
  if (wake_) wake_();
}

std::vector<std::pair<uint64_t, Status>> ReportInbox::Take() {
  std::lock_guard lock(mu_);
  return std::exchange(reports_, {});
}

PendingBatch& DeliveryLedger::Add(uint64_t id, tail::Position end, std::string body,
                                  uint64_t events) {
  bytes_ += static_cast<int64_t>(body.size());
  PendingBatch& batch = batches_.emplace_back();
  batch.id = id;
  batch.end = end;
  batch.body = std::move(body);
  batch.events = events;
  return batch;
}

PendingBatch* DeliveryLedger::Find(uint64_t id) {
  for (PendingBatch& batch : batches_) {
    if (batch.id == id) return &batch;
  }
  return nullptr;
}

const PendingBatch* DeliveryLedger::Confirm(uint64_t id) {
  PendingBatch* batch = Find(id);
  if (batch == nullptr || batch->state == PendingBatch::State::kConfirmed) return nullptr;
  batch->state = PendingBatch::State::kConfirmed;
  return batch;
}

const PendingBatch* DeliveryLedger::Fail(uint64_t id, engine::Clock::time_point now) {
  PendingBatch* batch = Find(id);
  if (batch == nullptr || batch->state != PendingBatch::State::kSent) return nullptr;
  batch->state = PendingBatch::State::kFailed;
  const int doublings = std::min(batch->attempts - 1, 16);
  const auto wait = std::min<std::chrono::milliseconds>(kFirstRetry * (int64_t{1} << doublings),
                                                        kLongestRetry);
  batch->retry_at = now + wait;
  return batch;
}

std::vector<PendingBatch*> DeliveryLedger::DueForRetry(engine::Clock::time_point now) {
  std::vector<PendingBatch*> due;
  for (PendingBatch& batch : batches_) {
    if (batch.state == PendingBatch::State::kFailed && batch.retry_at <= now) due.push_back(&batch);
  }
  return due;
}

std::optional<tail::Position> DeliveryLedger::TakeConfirmed(
    const std::function<void(std::string&&)>& release) {
  std::optional<tail::Position> end;
  while (!batches_.empty() && batches_.front().state == PendingBatch::State::kConfirmed) {
    PendingBatch& front = batches_.front();
    end = front.end;
    bytes_ -= static_cast<int64_t>(front.body.size());
    release(std::move(front.body));
    batches_.pop_front();
  }
  return end;
}

uint64_t DeliveryLedger::events() const {
  uint64_t count = 0;
  for (const PendingBatch& batch : batches_) count += batch.events;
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
