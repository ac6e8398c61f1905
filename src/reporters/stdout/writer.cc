#include "reporters/stdout/writer.h"

#include <utility>

#include "utils/output_lock.h"

namespace vorpel::reporters {
namespace {

Status Abandoned() {
  return Status::Error(StatusCode::kAbandoned,
                       "standard output is blocked; the batch was abandoned at the stop");
}

}  // namespace

StdoutWriter::StdoutWriter(int fd, engine::Clock& clock, engine::Clock::duration rest)
    : fd_(fd),
      clock_(clock),
      rest_(rest),
      output_(fd == STDOUT_FILENO
                  ? &utils::StandardOutput()
                  : (own_output_ = std::make_unique<utils::InterruptibleOutput>()).get()),
      thread_(&StdoutWriter::Loop, this) {}

StdoutWriter::~StdoutWriter() { Stop(); }

void StdoutWriter::Enqueue(const std::shared_ptr<Source>& source, Batch batch) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_ && !source->abandoned.load()) {
      const size_t batch_size = batch.body.size();
      queued_bytes_ += batch_size;
      queue_.push_back({source, std::move(batch)});
      // A busy writer looks at the queue again at the end of its rest, or
      // once enough waits.
      const bool filled = queued_bytes_ >= kBusyBytes &&
                          queued_bytes_ - batch_size < kBusyBytes;
      if ((!busy_ && queue_.size() == 1) || (busy_ && filled)) cv_.notify_one();
      return;
    }
  }
  source->outcomes(
      {std::move(batch), Status::Error(StatusCode::kStopped, "the stdout reporter has stopped")});
}

void StdoutWriter::Abandon(const std::shared_ptr<Source>& source) {
  std::vector<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    source->abandoned = true;
    std::vector<Entry> kept;
    for (Entry& entry : queue_) {
      if (entry.source == source) queued_bytes_ -= entry.batch.body.size();
      (entry.source == source ? dropped : kept).push_back(std::move(entry));
    }
    queue_ = std::move(kept);
  }
  for (Entry& entry : dropped) source->outcomes({std::move(entry.batch), Abandoned()});
}

void StdoutWriter::Stop() {
  bool blocked = false;
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    blocked = writing_;
  }
  cv_.notify_one();
  // Whoever stops the writer has waited for its files already: a write still
  // going is one the output does not take.
  if (blocked) output_->Abandon();
  if (thread_.joinable()) thread_.join();
}

void StdoutWriter::Loop() {
  std::vector<Entry> entries;
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    entries.swap(queue_);
    queued_bytes_ = 0;
    busy_ = true;
    writing_ = true;
    lock.unlock();
    WriteAll(entries);
    entries.clear();
    lock.lock();
    writing_ = false;
    engine::WaitUntil(clock_, lock, cv_, clock_.Now() + rest_,
                      [this] { return stopping_ || queued_bytes_ >= kBusyBytes; });
    busy_ = false;
  }
}

// Every batch queued meanwhile goes out in one write: the same bytes in the
// same order, in fewer writes and fewer wakes of the reader.
void StdoutWriter::WriteAll(std::vector<Entry>& entries) {
  parts_.clear();
  for (const Entry& entry : entries) {
    const std::string& body = entry.batch.body;
    const std::vector<std::string>& pieces = entry.source->pieces;
    for (size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0 && !body.empty()) parts_.push_back({const_cast<char*>(body.data()), body.size()});
      if (!pieces[i].empty()) {
        parts_.push_back({const_cast<char*>(pieces[i].data()), pieces[i].size()});
      }
    }
  }
  Status written;
  {
    // Several files print here, beside the console log; a batch goes out
    // whole even when the kernel takes it in parts.
    std::lock_guard lock(utils::StandardOutputMutex());
    written = output_->Write(fd_, parts_);
  }
  const Status outcome = written.ok() ? Status::OK() : Abandoned();
  for (Entry& entry : entries) entry.source->outcomes({std::move(entry.batch), outcome});
}

}  // namespace vorpel::reporters
