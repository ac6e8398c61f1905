/*
 * Follows a file's batches from the number given to each one until the file's saved offset may
 * move past them. Sent numbers a batch and enters it in the ledger. Its outcome is left in
 * ReportInbox by Post, moved out by the inbox's Take, and handed to DeliveryPolicy::Take, which
 * finds the entry by that number and settles or fails it. Settled entries leave the ledger in file
 * order per stream, and their ends move settled_ forward. SafePosition and Unfinished combine
 * settled_ with what the ledger still holds, so the two have to change together.
 */
#include "core/logfile/delivery.h"

#include <fmt/format.h>

#include <algorithm>

#include "log/log.h"
#include "log/repeats.h"
#include "utils/buffer_pool.h"

namespace vorpel::core::logfile {
namespace {

// A batch the stop gave up was never written: it stays unsettled, so the
// saved offset stops before it and the next start reads it again.
bool GivenUpByStop(const Status& status) {
  return status.code() == StatusCode::kAbandoned || status.code() == StatusCode::kStopped;
}

// An ordinary failure settles the entry, so the offset moves past lines that were not written.
// Only what the stop gave up goes to the failed state, which holds the offset before it.
class BestEffort final : public DeliveryPolicy {
 public:
  using DeliveryPolicy::DeliveryPolicy;
  DeliveryMode mode() const override { return DeliveryMode::kBestEffort; }
  bool TakesEveryOutcome() const override { return false; }

 private:
  bool Failed(reporters::Batch& batch, const Status& status,
              engine::Clock::time_point now) override {
    if (GivenUpByStop(status)) return ledger_.Fail(batch.id, now, std::move(batch.body)) != nullptr;
    return ledger_.Settle(batch.id) != nullptr;
  }
  std::string_view FailedFate() const override { return "dropped"; }
  std::string_view StopFate() const override {
    return "not written; they are read again at the next start";
  }
};

class AtLeastOnce final : public DeliveryPolicy {
 public:
  using DeliveryPolicy::DeliveryPolicy;
  DeliveryMode mode() const override { return DeliveryMode::kAtLeastOnce; }
  bool TakesEveryOutcome() const override { return true; }

 private:
  // The status makes no difference here: a batch the stop gave up also becomes a failed entry and
  // stays unsettled.
  bool Failed(reporters::Batch& batch, const Status&, engine::Clock::time_point now) override {
    return ledger_.Fail(batch.id, now, std::move(batch.body)) != nullptr;
  }
  std::string_view FailedFate() const override { return "kept for retry"; }
  std::string_view StopFate() const override {
    return "not confirmed; they are read again at the next start";
  }
};

}  // namespace

// The match is exact and case-sensitive, so an empty text or "Best_Effort" gives the error.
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
  // The first number is 1. TakeRetries draws from the same counter, so no two attempts share a
  // number.
  batch.id = ++last_batch_id_;
  // The entry must exist before the reporter gets the batch, since an outcome whose number the
  // ledger does not know is ignored. Only the body's size is recorded; the body itself travels
  // with the batch.
  ledger_.Add(batch.id, batch.end, static_cast<int64_t>(batch.body.size()), batch.events, read_at);
}

// All outcomes are applied before the ledger is asked for settled ends, so their order within one
// call does not matter. With batches 1, 2 and 3 of one stream out, successes for 2 and 3 return
// false; a later success for 1 releases all three ends and returns true.
bool DeliveryPolicy::Take(std::vector<reporters::Outcome>& outcomes,
                          engine::Clock::time_point now) {
  for (reporters::Outcome& outcome : outcomes) {
    reporters::Batch& batch = outcome.batch;
    if (outcome.status.ok()) {
      if (ledger_.Settle(batch.id) != nullptr) counters_.Delivered(batch.events);
    } else {
      // Taken before Failed, which may move the body away and leave nothing to measure for the
      // log.
      const size_t size = batch.body.size();
      if (Failed(batch, outcome.status, now)) {
        counters_.Failed(batch.events);
        // What the stop gave up is told once, by the stop: a batch refused
        // by the stopped reporter is not dropped, whatever the mode says.
        if (!GivenUpByStop(outcome.status)) {
          LogFailure(outcome.status, size, now);
          counters_.Error(outcome.status.message(), now);
        }
      }
    }
    utils::JsonBufferPool().Put(std::move(batch.body));
  }
  outcomes.clear();
  const std::vector<tail::Position> ends = ledger_.TakeSettled();
  // A stream may have several ends here. They come in file order, so the last one written is the
  // furthest.
  for (const tail::Position& end : ends) Settled(end);
  return !ends.empty();
}

void DeliveryPolicy::StartAt(const tail::Position& reading) { Settled(reading); }

// The new end replaces the old one without comparing offsets, so ends of one stream must be passed
// in file order.
void DeliveryPolicy::Settled(const tail::Position& end) {
  for (tail::Position& stream : settled_) {
    if (stream.identity.SameStream(end.identity)) {
      stream = end;
      return;
    }
  }
  settled_.push_back(end);
}

tail::Position DeliveryPolicy::SettledTo(const tail::FileIdentity& identity) const {
  for (const tail::Position& stream : settled_) {
    if (stream.identity.SameStream(identity)) return stream;
  }
  return tail::Position{identity, 0};
}

tail::Position DeliveryPolicy::SafePosition(const tail::Position& reading, bool unsent) const {
  // With reading at 900, a batch ending at 600 still out and 300 settled, the answer is 300. Once
  // the ledger holds nothing of the stream and no line is unsent, it is 900.
  if (!unsent && !ledger_.Holds(reading.identity)) return reading;
  return SettledTo(reading.identity);
}

std::vector<tail::Position> DeliveryPolicy::Unfinished(
    const std::vector<tail::FileIdentity>& read,
    const std::vector<tail::FileIdentity>& waiting) const {
  std::vector<tail::FileIdentity> candidates = waiting;
  for (const tail::Position& end : ledger_.Ends()) candidates.push_back(end.identity);
  // Starting from `read` lets one check do two jobs: it leaves out the streams still being read
  // and drops duplicates. A stream in `waiting` that also has two batches in the ledger is a
  // candidate three times and is reported once.
  std::vector<tail::FileIdentity> seen = read;
  std::vector<tail::Position> unfinished;
  for (const tail::FileIdentity& identity : candidates) {
    const bool known = std::any_of(seen.begin(), seen.end(), [&](const tail::FileIdentity& other) {
      return other.SameStream(identity);
    });
    if (known) continue;
    seen.push_back(identity);
    unfinished.push_back(SettledTo(identity));
  }
  return unfinished;
}

void DeliveryPolicy::Forget(const std::vector<tail::FileIdentity>& read) {
  std::erase_if(settled_, [&](const tail::Position& stream) {
    const bool is_read = std::any_of(read.begin(), read.end(), [&](const tail::FileIdentity& identity) {
      return identity.SameStream(stream.identity);
    });
    // A stream with a batch here must keep its entry: without it SettledTo would answer 0, and the
    // stream would be read again from its start.
    return !is_read && !ledger_.Holds(stream.identity);
  });
}

std::vector<reporters::Batch> DeliveryPolicy::TakeRetries(engine::Clock::time_point now) {
  std::vector<reporters::Batch> retries;
  for (PendingBatch* pending : ledger_.DueForRetry(now)) {
    pending->id = ++last_batch_id_;
    // Fail derives the next wait from this count, so it has to rise before the new attempt's
    // outcome is taken.
    ++pending->attempts;
    counters_.Retried(pending->events);
    // The body leaves the entry here and comes back only if this attempt fails too.
    retries.push_back({pending->id, std::move(pending->body), pending->events, pending->end});
  }
  return retries;
}

Leftover DeliveryPolicy::LeftAtStop(uint64_t unsent) const {
  // Unsent events add to the event count but not to the batch count, so zero batches with some
  // events is a possible result.
  return {ledger_.unsettled(), ledger_.events() + unsent,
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

// Outcomes already waiting do not call the new function. If the old one was called since the last
// Take, the new one stays silent until the next Take.
void ReportInbox::SetWake(std::function<void()> wake) {
  std::lock_guard lock(mu_);
  wake_ = std::move(wake);
}

void ReportInbox::WakeOnEveryOutcome(bool every) {
  if (every_.load(std::memory_order_relaxed) == every) return;
  std::lock_guard lock(mu_);
  every_ = every;
  // Successes posted while every_ was false woke nobody. Without this check the pipeline could
  // wait for an outcome that is already here.
  if (every_ && !outcomes_.empty()) WakeLocked();
}

void ReportInbox::Post(reporters::Outcome outcome) {
  std::lock_guard lock(mu_);
  // Read before the outcome is moved into the queue on the next line.
  const bool urgent = every_ || !outcome.status.ok();
  outcomes_.push_back(std::move(outcome));
  // Set before the wake, so that the run it starts does not find the flag down and leave Take
  // early.
  pending_.store(true, std::memory_order_release);
  if (urgent) WakeLocked();
}

// The wake runs under the lock, so that once SetWake has cleared it no
// outcome reaches the engine for a pipeline that is gone.
void ReportInbox::WakeLocked() {
  // There is one wake per Take at most: three failures in a row call it once. The function runs
  // with mu_ held and must not call back into the inbox, because a std::mutex cannot be locked
  // twice by one thread.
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
  // Anything left in `into` would be swapped into outcomes_ with pending_ already down, and would
  // sit there until another Post.
  into.swap(outcomes_);
}

PendingBatch& DeliveryLedger::Add(uint64_t id, tail::Position end, int64_t bytes,
                                  uint64_t events, engine::Clock::time_point read_at) {
  bytes_ += bytes;
  ++sent_;
  // Appending keeps the file order that TakeSettled and OldestUnsettled rely on. A new entry
  // starts as kSent, which is why sent_ rises with it.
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
    // A retry keeps its entry and its read_at, so the age reported here goes on growing across
    // attempts.
    if (batch.state != PendingBatch::State::kSettled) return batch.read_at;
  }
  return std::nullopt;
}

// Numbers are not in list order once a retry has changed one: entries 1, 2, 3 become 4, 2, 3 when
// the first is sent again. The search therefore goes through the list.
PendingBatch* DeliveryLedger::Find(uint64_t id) {
  for (PendingBatch& batch : batches_) {
    if (batch.id == id) return &batch;
  }
  return nullptr;
}

PendingBatch* DeliveryLedger::Settle(uint64_t id) {
  PendingBatch* batch = Find(id);
  // A second outcome for the same number finds the entry no longer kSent and stops here. Otherwise
  // sent_, which is unsigned, could be lowered twice and wrap around.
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
  // bytes_ is left alone: a failed batch still counts as bytes out until it is settled.
  --sent_;
  batch->body = std::move(body);
  // The first failure waits 250 ms, the fourth 2000 ms, the seventh 16000 ms; the eighth would
  // give 32000 ms and is cut to 30000. The limit of 16 keeps the shift in range however many
  // attempts there are.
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
      // The entry counts as sent from here on, so the caller must send every batch returned; one
      // left out would wait for an outcome that never comes. The pointers stay valid until
      // TakeSettled erases their entries.
      batch.state = PendingBatch::State::kSent;
      ++sent_;
      due.push_back(&batch);
    }
  }
  return due;
}

// Each stream is taken as far as its own batches are settled in a row: a
// batch still out holds back the later ones of its stream only, not those
// of a file read beside it.
std::vector<tail::Position> DeliveryLedger::TakeSettled() {
  std::vector<tail::Position> ends;
  std::vector<tail::FileIdentity> held;
  // Take two streams in the order A1 settled, A2 sent, B1 settled, A3 settled. A1 and B1 are
  // removed; A2 puts its stream in `held`, so A3 stays until A2 settles.
  for (auto it = batches_.begin(); it != batches_.end();) {
    const tail::FileIdentity& stream = it->end.identity;
    const bool behind = std::any_of(held.begin(), held.end(), [&](const tail::FileIdentity& other) {
      return other.SameStream(stream);
    });
    if (!behind && it->state == PendingBatch::State::kSettled) {
      ends.push_back(it->end);
      // `stream` refers into the entry being erased and must not be used after this; the end was
      // copied out first.
      it = batches_.erase(it);
      continue;
    }
    if (!behind) held.push_back(stream);
    ++it;
  }
  return ends;
}

bool DeliveryLedger::Holds(const tail::FileIdentity& identity) const {
  return std::any_of(batches_.begin(), batches_.end(), [&](const PendingBatch& batch) {
    return batch.end.identity.SameStream(identity);
  });
}

std::vector<tail::Position> DeliveryLedger::Ends() const {
  std::vector<tail::Position> ends;
  ends.reserve(batches_.size());
  for (const PendingBatch& batch : batches_) ends.push_back(batch.end);
  return ends;
}

size_t DeliveryLedger::unsettled() const {
  size_t count = 0;
  for (const PendingBatch& batch : batches_) count += batch.state != PendingBatch::State::kSettled;
  return count;
}

uint64_t DeliveryLedger::events() const {
  uint64_t count = 0;
  for (const PendingBatch& batch : batches_) {
    // Failed batches count as well as sent ones: with one sent, one failed and one settled batch
    // of 10 events each, the result is 20.
    if (batch.state != PendingBatch::State::kSettled) count += batch.events;
  }
  return count;
}

engine::Clock::time_point DeliveryLedger::NextRetry() const {
  auto next = engine::Clock::time_point::max();
  for (const PendingBatch& batch : batches_) {
    // The state has to be checked, because an entry sent again still carries the retry_at of its
    // last failure.
    if (batch.state == PendingBatch::State::kFailed) next = std::min(next, batch.retry_at);
  }
  return next;
}

}  // namespace vorpel::core::logfile
