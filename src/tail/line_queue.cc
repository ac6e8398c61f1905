#include <algorithm>
#include <iterator>

#include "tail/tail.h"

namespace vorpel::tail {

// The consumer takes whole batches by swapping vectors, and each side
// signals the other only when it is actually waiting, so a hand-over costs
// one uncontended lock in the common case. The bound counts hand-overs, not
// lines: a batch is one entry however many lines it holds, so a reader that
// hands over a whole read buffer at once is not throttled to a few lines per
// wake of the consumer. The bytes in flight are bounded by the tailer's
// unacknowledged-bytes limit instead.
LineQueue::LineQueue(int capacity) : capacity_(capacity > 0 ? capacity : 0) {}

bool LineQueue::HasRoom() const { return entries_.size() < std::max<size_t>(capacity_, 1); }

void LineQueue::Push(Line line) {
  std::unique_lock lock(mu_);
  while (!HasRoom() && !abandoned_) {
    producer_waiting_ = true;
    producer_cv_.wait(lock);
  }
  producer_waiting_ = false;
  if (abandoned_) return;
  lines_.push_back(std::move(line));
  entries_.push_back(1);
  const uint64_t ticket = ++pushed_;
  if (consumer_waiting_) consumer_cv_.notify_one();
  if (capacity_ > 0) return;
  while (taken_ < ticket && !abandoned_) {
    producer_waiting_ = true;
    producer_cv_.wait(lock);
  }
  producer_waiting_ = false;
}

void LineQueue::PushBatch(std::vector<Line>& batch) {
  if (batch.empty()) return;
  std::unique_lock lock(mu_);
  while (!HasRoom() && !abandoned_) {
    producer_waiting_ = true;
    producer_cv_.wait(lock);
  }
  producer_waiting_ = false;
  if (!abandoned_) {
    const size_t count = batch.size();
    if (lines_.empty()) {
      lines_.swap(batch);  // reuses the consumer's returned vector for the next batch
    } else {
      lines_.insert(lines_.end(), std::make_move_iterator(batch.begin()),
                    std::make_move_iterator(batch.end()));
    }
    entries_.push_back(count);
    pushed_ += count;
    if (consumer_waiting_) consumer_cv_.notify_one();
  }
  batch.clear();
}

bool LineQueue::Take(std::vector<Line>& out) {
  return TakeFor(out, std::chrono::nanoseconds::max()) == TakeResult::kLines;
}

LineQueue::TakeResult LineQueue::TakeFor(std::vector<Line>& out,
                                         std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  auto ready = [this] { return !lines_.empty() || closed_; };
  if (!ready()) {
    consumer_waiting_ = true;
    if (timeout == std::chrono::nanoseconds::max()) {
      consumer_cv_.wait(lock, ready);
    } else {
      consumer_cv_.wait_for(lock, timeout, ready);
    }
    consumer_waiting_ = false;
  }
  if (lines_.empty()) return closed_ ? TakeResult::kClosed : TakeResult::kTimeout;
  if (out.empty()) {
    out.swap(lines_);
  } else {
    out.insert(out.end(), std::make_move_iterator(lines_.begin()),
               std::make_move_iterator(lines_.end()));
    lines_.clear();
  }
  entries_.clear();
  taken_ = pushed_;
  if (producer_waiting_) producer_cv_.notify_all();
  return TakeResult::kLines;
}

std::optional<Line> LineQueue::Pop() {
  std::unique_lock lock(mu_);
  consumer_waiting_ = true;
  consumer_cv_.wait(lock, [this] { return !lines_.empty() || closed_; });
  consumer_waiting_ = false;
  if (lines_.empty()) return std::nullopt;
  Line line = std::move(lines_.front());
  lines_.erase(lines_.begin());
  if (--entries_.front() == 0) entries_.pop_front();
  ++taken_;
  if (producer_waiting_) producer_cv_.notify_all();
  return line;
}

void LineQueue::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  consumer_cv_.notify_all();
}

void LineQueue::Abandon() {
  std::lock_guard lock(mu_);
  abandoned_ = true;
  lines_.clear();
  entries_.clear();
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
