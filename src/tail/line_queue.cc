#include <algorithm>
#include <iterator>

#include "tail/tail.h"

namespace vorpel::tail {
namespace {

// Sleeps on `word` with `lock` released until `ready` holds (true) or
// `deadline` passes (false).
template <typename Ready>
bool SleepUntilReady(WakeWord& word, std::unique_lock<std::mutex>& lock,
                     std::chrono::steady_clock::time_point deadline, Ready ready) {
  while (!ready()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    const uint32_t epoch = word.Epoch();
    lock.unlock();
    word.SleepUntil(epoch, deadline);
    lock.lock();
  }
  return true;
}

}  // namespace

// The consumer takes whole batches by swapping vectors, and each side
// signals the other only when it is actually waiting, and after unlocking,
// so a hand-over costs one uncontended lock in the common case. The bound
// counts hand-overs, not lines: a batch is one entry however many lines it
// holds, so a reader that hands over a whole read buffer at once is not
// throttled to a few lines per wake of the consumer. The bytes in flight are
// bounded by the tailer's unacknowledged-bytes limit instead.
LineQueue::LineQueue(int capacity) : capacity_(capacity > 0 ? capacity : 0) {}

bool LineQueue::HasRoom() const { return entries_.size() < std::max<size_t>(capacity_, 1); }

// A full queue always wakes the consumer: the producer waits for it.
bool LineQueue::ConsumerWanted() const {
  return consumer_waiting_ && (lines_.size() >= wake_lines_ || bytes_ >= wake_bytes_ || !HasRoom());
}

void LineQueue::MoveLinesLocked(std::vector<Line>& out) {
  if (out.empty()) {
    out.swap(lines_);
  } else {
    out.insert(out.end(), std::make_move_iterator(lines_.begin()),
               std::make_move_iterator(lines_.end()));
    lines_.clear();
  }
  entries_.clear();
  bytes_ = 0;
  taken_ = pushed_;
}

void LineQueue::Push(Line line) {
  std::unique_lock lock(mu_);
  while (!HasRoom() && !abandoned_) {
    producer_waiting_ = true;
    producer_cv_.wait(lock);
  }
  producer_waiting_ = false;
  if (abandoned_) return;
  bytes_ += line.Text.size();
  lines_.push_back(std::move(line));
  entries_.push_back(1);
  const uint64_t ticket = ++pushed_;
  if (ConsumerWanted()) consumer_wake_.Wake();
  if (capacity_ > 0) return;
  while (taken_ < ticket && !abandoned_) {
    producer_waiting_ = true;
    producer_cv_.wait(lock);
  }
  producer_waiting_ = false;
}

void LineQueue::PushBatch(std::vector<Line>& batch) {
  if (batch.empty()) return;
  bool wake_consumer = false;
  {
    std::unique_lock lock(mu_);
    while (!HasRoom() && !abandoned_) {
      producer_waiting_ = true;
      producer_cv_.wait(lock);
    }
    producer_waiting_ = false;
    if (!abandoned_) {
      const size_t count = batch.size();
      for (const Line& line : batch) bytes_ += line.Text.size();
      if (lines_.empty()) {
        lines_.swap(batch);  // reuses the consumer's returned vector for the next batch
      } else {
        lines_.insert(lines_.end(), std::make_move_iterator(batch.begin()),
                      std::make_move_iterator(batch.end()));
      }
      entries_.push_back(count);
      pushed_ += count;
      wake_consumer = ConsumerWanted();
    }
  }
  batch.clear();
  if (wake_consumer) consumer_wake_.Wake();
}

bool LineQueue::Take(std::vector<Line>& out) {
  return TakeFor(out, std::chrono::nanoseconds::max()) == TakeResult::kLines;
}

LineQueue::TakeResult LineQueue::TakeFor(std::vector<Line>& out, std::chrono::nanoseconds timeout) {
  const auto deadline = timeout == std::chrono::nanoseconds::max()
                            ? std::chrono::steady_clock::time_point::max()
                            : std::chrono::steady_clock::now() + timeout;
  const size_t before = out.size();
  const TakeResult result = TakeUntil(out, deadline, 1, 1);
  return result == TakeResult::kTimeout && out.size() > before ? TakeResult::kLines : result;
}

LineQueue::TakeResult LineQueue::TakeUntil(std::vector<Line>& out,
                                           std::chrono::steady_clock::time_point deadline,
                                           size_t wake_lines, size_t wake_bytes) {
  bool wake_producer = false;
  TakeResult result = TakeResult::kLines;
  {
    std::unique_lock lock(mu_);
    auto ready = [&] {
      return lines_.size() >= wake_lines || bytes_ >= wake_bytes || !HasRoom() || closed_;
    };
    if (!ready()) {
      consumer_waiting_ = true;
      wake_lines_ = wake_lines;
      wake_bytes_ = wake_bytes;
      if (!SleepUntilReady(consumer_wake_, lock, deadline, ready)) result = TakeResult::kTimeout;
      consumer_waiting_ = false;
      wake_lines_ = wake_bytes_ = 1;
    }
    if (lines_.empty()) return closed_ ? TakeResult::kClosed : TakeResult::kTimeout;
    MoveLinesLocked(out);
    wake_producer = producer_waiting_;
  }
  if (wake_producer) producer_cv_.notify_all();
  return result;
}

std::optional<Line> LineQueue::Pop() {
  std::unique_lock lock(mu_);
  consumer_waiting_ = true;
  SleepUntilReady(consumer_wake_, lock, std::chrono::steady_clock::time_point::max(),
                  [this] { return !lines_.empty() || closed_; });
  consumer_waiting_ = false;
  if (lines_.empty()) return std::nullopt;
  Line line = std::move(lines_.front());
  lines_.erase(lines_.begin());
  bytes_ -= line.Text.size();
  if (--entries_.front() == 0) entries_.pop_front();
  ++taken_;
  if (producer_waiting_) producer_cv_.notify_all();
  return line;
}

void LineQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  consumer_wake_.Wake();
}

void LineQueue::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  lines_.clear();
  entries_.clear();
  bytes_ = 0;
  producer_cv_.notify_all();
}

bool LineQueue::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

size_t LineQueue::Size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

}  // namespace vorpel::tail
