#include "log/log.h"

namespace vorpel::log {

RecordQueue::RecordQueue(Sink sink, std::function<void()> on_exit)
    : sink_(std::move(sink)), on_exit_(std::move(on_exit)), thread_([this] { Run(); }) {
  writer_id_ = thread_.get_id();
}

RecordQueue::~RecordQueue() { Close(); }

void RecordQueue::Offer(const LogRecord& record) {
  std::unique_lock lock(mu_);
  if (closing_ || stopped_) return;
  bool full = queue_.size() >= kLogBufferLength;
  // The writer thread empties the queue: if it logged into its own full
  // queue and waited, nobody would ever make room.
  if (full && std::this_thread::get_id() == writer_id_) return;
  ++pending_;
  not_full_.wait(lock, [this] { return queue_.size() < kLogBufferLength || stopped_; });
  if (stopped_) {
    --pending_;
    drained_.notify_all();
    return;
  }
  queue_.push_back(record);
  not_empty_.notify_one();
}

void RecordQueue::Close() {
  {
    std::unique_lock lock(mu_);
    closing_ = true;
    if (std::this_thread::get_id() == writer_id_) return;  // it cannot wait for itself
    drained_.wait(lock, [this] { return pending_ == 0 || stopped_; });
    closed_ = true;
    not_empty_.notify_all();
  }
  std::lock_guard join_lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

void RecordQueue::Run() {
  Drain();
  on_exit_();
}

void RecordQueue::Drain() {
  std::unique_lock lock(mu_);
  for (;;) {
    not_empty_.wait(lock, [this] { return !queue_.empty() || closed_; });
    if (queue_.empty()) return;
    LogRecord record = std::move(queue_.front());
    queue_.pop_front();
    not_full_.notify_one();
    lock.unlock();
    bool ok = sink_(record);
    lock.lock();
    --pending_;
    if (!ok) {
      StopAfterFailure();
      return;
    }
    if (pending_ == 0) drained_.notify_all();
  }
}

// Called with mu_ held. Records already queued will never be written:
// forgetting them, and waking callers that wait for room, keeps both logging
// calls and Close from hanging on a writer that has stopped.
void RecordQueue::StopAfterFailure() {
  stopped_ = true;
  pending_ -= queue_.size();
  queue_.clear();
  not_full_.notify_all();
  drained_.notify_all();
}

}  // namespace vorpel::log
