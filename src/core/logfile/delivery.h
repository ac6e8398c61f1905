// How one file's pipeline delivers its batches: the delivery mode and its
// policy, which keeps the ledger of the batches handed over and not yet
// settled, takes their outcomes, schedules the retries and says which
// position is safe to save.
//
// Threads: none. A DeliveryPolicy and its DeliveryLedger belong to their
// pipeline and are touched only by the engine worker running that pipeline.
// A ReportInbox is where the reporter's threads leave the outcomes of
// batches for that worker.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/logfile/counters.h"
#include "engine/clock.h"
#include "log/repeats.h"
#include "reporters/client.h"
#include "tail/follower.h"
#include "utils/status.h"

namespace vorpel::core::logfile {

// best_effort: the saved offset covers the batches written or dropped, and a
// failed batch is dropped. at_least_once: the saved offset covers only
// confirmed batches and a failed batch is sent again until it is delivered.
enum class DeliveryMode { kBestEffort, kAtLeastOnce };

inline constexpr std::string_view kBestEffort = "best_effort";
inline constexpr std::string_view kAtLeastOnce = "at_least_once";

Result<DeliveryMode> ParseDeliveryMode(std::string_view text);
std::string_view DeliveryModeName(DeliveryMode mode);

// Outcomes posted by a reporter's threads, taken by the pipeline's worker.
// The wake function tells the engine to run the pipeline; once it is
// cleared, later outcomes are kept but wake nobody. A failure wakes it at
// once; a success only while the pipeline waits for outcomes, and is
// otherwise taken at its next run: a delivered batch of a file that waits
// for nothing is worth no run of its own.
class ReportInbox {
 public:
  void SetWake(std::function<void()> wake);
  // Whether every outcome wakes the pipeline; one that came meanwhile
  // wakes it now.
  void WakeOnEveryOutcome(bool every);
  void Post(reporters::Outcome outcome);
  // Moves what came into `into`, which is empty; `into`'s room is kept for
  // what comes next, and a pipeline runs without taking the lock when
  // nothing came.
  void Take(std::vector<reporters::Outcome>& into);

 private:
  void WakeLocked();

  std::mutex mu_;
  std::vector<reporters::Outcome> outcomes_;
  std::function<void()> wake_;
  // Written under mu_; read without it by the pipeline's own run.
  std::atomic<bool> every_{true};
  std::atomic<bool> pending_{false};
  // Woken since the last Take: later outcomes are taken in the same run.
  bool woken_ = false;
};

// A batch handed to the reporter whose outcome is not yet taken into
// account: sent and waiting for its outcome, failed and waiting for its
// retry (its body is back and held here meanwhile), or settled (delivered,
// or given up) and waiting for the batches of its stream before it.
struct PendingBatch {
  enum class State { kSent, kFailed, kSettled };
  uint64_t id = 0;     // the number its current attempt was sent under
  tail::Position end;  // the position after its last line
  std::string body;    // while failed: the bytes to send again
  int64_t bytes = 0;
  uint64_t events = 0;
  State state = State::kSent;
  int attempts = 1;
  engine::Clock::time_point retry_at{};
  engine::Clock::time_point read_at{};  // when its first line was read
};

// The batches of one file in the order of the file.
class DeliveryLedger {
 public:
  // The first retry waits this long, and each further one twice as long, up
  // to the cap.
  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr std::chrono::milliseconds kLongestRetry{30000};

  PendingBatch& Add(uint64_t id, tail::Position end, int64_t bytes, uint64_t events,
                    engine::Clock::time_point read_at);
  // Marks the batch whose current attempt is `id` and returns it; outcomes
  // of earlier attempts are ignored, and null returned. A batch can fail only
  // while it is sent; a failed one keeps `body` for its retry.
  PendingBatch* Settle(uint64_t id);
  PendingBatch* Fail(uint64_t id, engine::Clock::time_point now, std::string body);
  // The failed batches whose retry is due; the caller sends them again.
  std::vector<PendingBatch*> DueForRetry(engine::Clock::time_point now);
  // Removes the settled batches that no batch of their stream still out
  // comes before, and returns their ends, in their order.
  std::vector<tail::Position> TakeSettled();
  // Whether a batch of the stream of `identity` is here, settled or not.
  bool Holds(const tail::FileIdentity& identity) const;
  // The ends of the batches here, in their order.
  std::vector<tail::Position> Ends() const;

  bool empty() const { return batches_.empty(); }
  size_t size() const { return batches_.size(); }
  // Batches sent and waiting for their outcome.
  size_t sent() const { return sent_; }
  // Batches sent or failed: not delivered, not given up.
  size_t unsettled() const;
  // Bytes of the batches not settled.
  int64_t bytes() const { return bytes_; }
  // Events of the batches not settled.
  uint64_t events() const;
  // When the earliest retry is due; max when none waits.
  engine::Clock::time_point NextRetry() const;
  // When the first line of the earliest batch not settled was read; nothing
  // when every batch is settled.
  std::optional<engine::Clock::time_point> OldestUnsettled() const;

 private:
  PendingBatch* Find(uint64_t id);

  // A list: most files hold few batches here at a time, and an empty list
  // costs no allocation, where a deque allocates as it is made.
  std::list<PendingBatch> batches_;
  int64_t bytes_ = 0;
  size_t sent_ = 0;
};

// What a stop leaves undelivered, and what becomes of it.
struct Leftover {
  uint64_t batches = 0;
  uint64_t events = 0;
  std::string_view fate;
};

// The rules of one delivery mode, chosen once when the pipeline is made.
// Both save, for each stream of lines (the file at the path, and each
// generation renamed away and still read), only as far as the batches
// settled in a row from the first reach: a batch out when the agent dies is
// read again at the next start. best_effort counts a failed batch as settled
// and drops it; at_least_once sends it again, 250 ms after its failure, twice
// as long after each further one, up to 30 s.
class DeliveryPolicy {
 public:
  DeliveryPolicy(std::string file_name, PipelineCounters& counters);
  virtual ~DeliveryPolicy() = default;
  DeliveryPolicy(const DeliveryPolicy&) = delete;
  DeliveryPolicy& operator=(const DeliveryPolicy&) = delete;

  virtual DeliveryMode mode() const = 0;
  // Every outcome is taken as it comes, not at the file's next run: what
  // confirmed batches reach is saved at once.
  virtual bool TakesEveryOutcome() const = 0;

  // Reading of a stream starts at `reading`; nothing is settled beyond it yet.
  void StartAt(const tail::Position& reading);
  // Numbers `batch`, whose first line was read at `read_at`, and keeps it
  // until its outcome.
  void Sent(reporters::Batch& batch, engine::Clock::time_point read_at);
  // Counts each outcome and settles its batch; bodies go back to the pool.
  // Outcomes of an earlier attempt of a batch only give back the body. True
  // when the position confirmed batches reach moved: it is saved at once, so
  // that a crash re-sends no more than the batches still unconfirmed.
  // `outcomes` is left empty.
  bool Take(std::vector<reporters::Outcome>& outcomes, engine::Clock::time_point now);
  // The failed batches whose retry is due, each a new attempt under a new
  // number: a late outcome of an earlier attempt no longer counts.
  std::vector<reporters::Batch> TakeRetries(engine::Clock::time_point now);
  // The position a save may store for the stream read at `reading`, given
  // whether some of its lines read are not in a batch yet: where reading is
  // when none of its lines waits, else as far as its settled batches reach.
  tail::Position SafePosition(const tail::Position& reading, bool unsent) const;
  // The streams other than those in `read` that still have batches here or
  // lines `waiting` for a batch: where each was settled to.
  std::vector<tail::Position> Unfinished(const std::vector<tail::FileIdentity>& read,
                                         const std::vector<tail::FileIdentity>& waiting) const;
  // Forgets the streams that are neither in `read` nor have a batch here.
  void Forget(const std::vector<tail::FileIdentity>& read);
  // What is left when the stop ends, with `unsent` events never handed over.
  Leftover LeftAtStop(uint64_t unsent) const;

  // Nothing handed over waits for its outcome, a retry or the batches before it.
  bool Idle() const { return ledger_.empty(); }
  // Batches handed over and waiting for their outcome.
  size_t InFlight() const { return ledger_.sent(); }
  // No batch out and none waiting for a retry.
  bool AllBack() const;
  // Body bytes of the batches not settled.
  int64_t BytesOut() const { return ledger_.bytes(); }
  // When the earliest retry is due; max when none waits.
  engine::Clock::time_point NextRetry() const { return ledger_.NextRetry(); }
  // When the first line of the earliest batch neither delivered nor given up
  // was read; nothing when there is none.
  std::optional<engine::Clock::time_point> OldestUnsettled() const { return ledger_.OldestUnsettled(); }

 protected:
  // Settles a failed batch, or keeps it for a retry; false for the outcome
  // of an earlier attempt.
  virtual bool Failed(reporters::Batch& batch, const Status& status,
                      engine::Clock::time_point now) = 0;
  // What becomes of a failed batch, and of what a stop leaves, as logged.
  virtual std::string_view FailedFate() const = 0;
  virtual std::string_view StopFate() const = 0;

  DeliveryLedger ledger_;

 private:
  void LogFailure(const Status& error, size_t body_size, engine::Clock::time_point now);
  // Settled batches now reach `end` in its stream.
  void Settled(const tail::Position& end);
  // Where the stream of `identity` was settled to: its start when nothing
  // of it was, the first byte when it was never started.
  tail::Position SettledTo(const tail::FileIdentity& identity) const;

  const std::string file_name_;
  PipelineCounters& counters_;
  uint64_t last_batch_id_ = 0;
  // For each stream, how far its settled batches reach; a handful at most.
  std::vector<tail::Position> settled_;
  // During an outage every batch fails, and the log would grow with the
  // traffic: each failure is logged once in a while.
  log::RepeatLimiter failures_;
};

// `counters` outlives the policy.
std::unique_ptr<DeliveryPolicy> MakeDeliveryPolicy(DeliveryMode mode, std::string file_name,
                                                   PipelineCounters& counters);

}  // namespace vorpel::core::logfile
