// Delivery bookkeeping of one file's pipeline: the delivery mode, the batches
// written and not yet confirmed with their place in the file, their retries,
// and the stored record of which file an offset belongs to.
//
// Threads: none. A DeliveryLedger belongs to its pipeline and is touched only
// by the engine worker running that pipeline. A ReportInbox is where the
// reporter's threads leave delivery reports for that worker.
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

// The key under which the identity of the file an offset belongs to is
// stored, beside the offset's own key.
std::string IdentityKey(std::string_view file_name);

// A file's stored identity: which file the offset was read in, and its size
// when the offset was saved.
struct StoredIdentity {
  tail::FileIdentity identity;
  int64_t size = 0;
};
std::string EncodeIdentity(const StoredIdentity& stored);
// Nothing when `text` is not a record EncodeIdentity wrote.
std::optional<StoredIdentity> DecodeIdentity(std::string_view text);

// Reports posted by a reporter's threads, taken by the pipeline's worker.
// The wake function tells the engine to run the pipeline; once it is
// cleared, later reports are kept but wake nobody.
class ReportInbox {
 public:
  void SetWake(std::function<void()> wake);
  void Post(uint64_t batch_id, Status outcome);
  std::vector<std::pair<uint64_t, Status>> Take();

 private:
  std::mutex mu_;
  std::vector<std::pair<uint64_t, Status>> reports_;
  std::function<void()> wake_;
};

// A batch written and not yet known to be delivered.
struct PendingBatch {
  enum class State { kSent, kFailed, kConfirmed };
  uint64_t id = 0;     // the number its current attempt was written under
  tail::Position end;  // the position after its last line
  std::string body;    // kept until confirmed, for the retries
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

  PendingBatch& Add(uint64_t id, tail::Position end, std::string body, uint64_t events);
  // Marks the batch whose current attempt is `id` and returns it; reports of
  // earlier attempts are ignored, and null returned. A failed batch waits
  // for its retry; a batch can fail only while it is sent.
  const PendingBatch* Confirm(uint64_t id);
  const PendingBatch* Fail(uint64_t id, engine::Clock::time_point now);
  // The batches whose retry is due.
  std::vector<PendingBatch*> DueForRetry(engine::Clock::time_point now);
  // Removes the confirmed batches at the front and returns the end of the
  // last of them; nothing when the front batch is not confirmed. Their
  // bodies are handed to `release`.
  std::optional<tail::Position> TakeConfirmed(const std::function<void(std::string&&)>& release);

  bool empty() const { return batches_.empty(); }
  size_t size() const { return batches_.size(); }
  // Body bytes held for unconfirmed batches.
  int64_t bytes() const { return bytes_; }
  uint64_t events() const;
  // When the earliest retry is due; max when none waits.
  engine::Clock::time_point NextRetry() const;

 private:
  PendingBatch* Find(uint64_t id);

  // A list: most files never hold a batch here, and an empty list costs no
  // allocation, where a deque allocates as it is made.
  std::list<PendingBatch> batches_;
  int64_t bytes_ = 0;
};

}  // namespace vorpel::core::logfile
