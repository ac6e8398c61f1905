// Delivery bookkeeping of one file's pipeline: the delivery mode, the batches
// written and not yet confirmed with their place in the file, and their
// retries.
//
// Threads: none. A DeliveryLedger belongs to its pipeline and is touched only
// by the engine worker running that pipeline. A ReportInbox is where the
// reporter's threads leave the outcomes of batches for that worker.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/clock.h"
#include "reporters/client.h"
#include "tail/follower.h"
#include "utils/status.h"

namespace vorpel::core::logfile {

// best_effort: the saved offset follows reading and a failed batch is
// dropped. at_least_once: the saved offset covers only confirmed batches and
// a failed batch is sent again until it is delivered.
enum class DeliveryMode { kBestEffort, kAtLeastOnce };

inline constexpr std::string_view kBestEffort = "best_effort";
inline constexpr std::string_view kAtLeastOnce = "at_least_once";

Result<DeliveryMode> ParseDeliveryMode(std::string_view text);
std::string_view DeliveryModeName(DeliveryMode mode);

// Outcomes posted by a reporter's threads, taken by the pipeline's worker.
// The wake function tells the engine to run the pipeline; once it is
// cleared, later outcomes are kept but wake nobody.
class ReportInbox {
 public:
  void SetWake(std::function<void()> wake);
  void Post(reporters::Outcome outcome);
  std::vector<reporters::Outcome> Take();

 private:
  std::mutex mu_;
  std::vector<reporters::Outcome> outcomes_;
  std::function<void()> wake_;
};

// A batch handed to the reporter whose outcome is not yet taken into
// account: sent and waiting for its outcome, failed and waiting for its
// retry (its body is back and held here meanwhile), or settled (delivered,
// or given up) and waiting for the batches before it.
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
};

// The batches of one file in the order of the file.
class DeliveryLedger {
 public:
  // The first retry waits this long, and each further one twice as long, up
  // to the cap.
  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr std::chrono::milliseconds kLongestRetry{30000};

  PendingBatch& Add(uint64_t id, tail::Position end, int64_t bytes, uint64_t events);
  // Marks the batch whose current attempt is `id` and returns it; outcomes
  // of earlier attempts are ignored, and null returned. A batch can fail only
  // while it is sent; a failed one keeps `body` for its retry.
  PendingBatch* Settle(uint64_t id);
  PendingBatch* Fail(uint64_t id, engine::Clock::time_point now, std::string body);
  // The failed batches whose retry is due; the caller sends them again.
  std::vector<PendingBatch*> DueForRetry(engine::Clock::time_point now);
  // Removes the settled batches at the front and returns the end of the
  // last of them; nothing when the front batch is not settled.
  std::optional<tail::Position> TakeSettled();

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

 private:
  PendingBatch* Find(uint64_t id);

  // A list: most files hold few batches here at a time, and an empty list
  // costs no allocation, where a deque allocates as it is made.
  std::list<PendingBatch> batches_;
  int64_t bytes_ = 0;
  size_t sent_ = 0;
};

}  // namespace vorpel::core::logfile
