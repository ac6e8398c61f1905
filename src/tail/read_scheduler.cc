#include <vector>

#include "tail/tail.h"

namespace vorpel::tail {
namespace {

// Reads due this close together are taken in one round, once the last of
// them is due: one wake of the serving thread instead of one per file, each
// read at most this late. Never early: a read is due at its file's tick, and
// one made before the tick would count toward the tick before, which has had
// its batch, so its lines would be queued for the pipeline's own thread.
constexpr auto kRound = std::chrono::milliseconds(10);

}  // namespace

ReadScheduler::~ReadScheduler() { Stop(); }

void ReadScheduler::Start() {
  std::lock_guard lock(mu_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void ReadScheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (auto& [at, tail] : due_) HandBackLocked(*tail);
    due_.clear();
    entries_.clear();
  }
  wake_.Wake();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mu_);
  running_ = false;
  stopping_ = false;
}

std::thread::id ReadScheduler::ThreadId() const {
  std::lock_guard lock(mu_);
  return thread_.get_id();
}

bool ReadScheduler::Park(Tail& tail, Clock::time_point at) {
  std::lock_guard lock(mu_);
  if (!running_ || stopping_) return false;
  const bool earliest = due_.empty() || at < due_.begin()->first;
  tail.parked_ = true;
  entries_[&tail] = due_.emplace(at, &tail);
  if (earliest) wake_.Wake();
  return true;
}

void ReadScheduler::WaitUntilHandedBack(Tail& tail) {
  std::unique_lock lock(mu_);
  tail.parked_cv_.wait(lock, [&] { return !tail.parked_; });
}

void ReadScheduler::HandBack(Tail& tail) {
  std::lock_guard lock(mu_);
  auto entry = entries_.find(&tail);
  if (entry == entries_.end()) return;
  due_.erase(entry->second);
  entries_.erase(entry);
  HandBackLocked(tail);
}

void ReadScheduler::HandBackLocked(Tail& tail) {
  tail.parked_ = false;
  tail.parked_cv_.notify_all();
}

std::vector<Tail*> ReadScheduler::TakeDue(Clock::time_point until) {
  std::vector<Tail*> round;
  while (!due_.empty() && due_.begin()->first <= until) {
    Tail* tail = due_.begin()->second;
    entries_.erase(tail);
    due_.erase(due_.begin());
    round.push_back(tail);
  }
  return round;
}

// A tailer taken off the schedule is neither in due_ nor handed back until
// its serving ends, so its stop callback leaves it to this loop, and its
// reading state is this thread's alone meanwhile.
void ReadScheduler::Run() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const Clock::time_point round_end =
        due_.empty() ? Clock::time_point::max() : due_.begin()->first + kRound;
    if (Clock::now() < round_end) {
      const uint32_t epoch = wake_.Epoch();
      lock.unlock();
      wake_.SleepUntil(epoch, round_end);
      lock.lock();
      continue;
    }
    for (Tail* tail : TakeDue(Clock::now())) {
      bool stays = false;
      if (!stopping_) {
        lock.unlock();
        stays = tail->ServeParked();
        lock.lock();
      }
      // Looked at under the lock: a stop requested after this look runs its
      // callback after the unlock, and finds the tailer scheduled.
      if (stays && !stopping_ && !tail->Dying()) {
        entries_[tail] = due_.emplace(tail->next_read_, tail);
      } else {
        HandBackLocked(*tail);
      }
    }
  }
}

}  // namespace vorpel::tail
