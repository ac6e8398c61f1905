// The writer of the stdout reporters: one thread per output that prints the
// batches every file sends there, in the order they come, gathering what
// waits into one write. After each write it rests a moment: the batches of
// many files come spread over their ticks, and gathered they wake this
// thread and the reader a hundred times a second at most, not once a file.
// A busy output gets no rest, so what waits for it stays small.
// Files hand their batches over and go on; a reader that stops draining the
// output holds this thread, not the engine's workers. Each batch comes back
// through its file's outcome sink once it is written: a print that fails (a
// closed output) still counts as written, since nothing would read a second
// try; only an abandoned one fails.
//
// Threads: a StdoutWriter owns its one thread, started by the constructor
// and joined by Stop (or the destructor). For standard output it writes
// under the process's output lock, which the console log shares.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "reporters/client.h"
#include "utils/interruptible_output.h"

namespace vorpel::reporters {

class StdoutWriter {
 public:
  // One file's side: its template, cut at each "%s", and where its outcomes
  // go. Shared with its batches still queued.
  struct Source {
    std::vector<std::string> pieces;
    OutcomeSink outcomes;
    std::atomic<bool> abandoned{false};
  };

  // How long the writer rests after a write before it writes again, unless
  // at least kBusyBytes wait: a busy output is written without pause, so
  // what waits for it stays small.
  static constexpr std::chrono::milliseconds kRest{10};
  static constexpr size_t kBusyBytes = 64 * 1024;

  explicit StdoutWriter(int fd = STDOUT_FILENO, engine::Clock& clock = engine::RealClock(),
                        engine::Clock::duration rest = kRest);
  ~StdoutWriter();
  StdoutWriter(const StdoutWriter&) = delete;
  StdoutWriter& operator=(const StdoutWriter&) = delete;

  // Queues the batch; never waits. After Stop it comes back at once, kStopped.
  void Enqueue(const std::shared_ptr<Source>& source, Batch batch);
  // The source's queued batches come back kAbandoned at once, and any it
  // enqueues later. One already in a write comes back when the write ends.
  void Abandon(const std::shared_ptr<Source>& source);
  // Writes what is queued, gives up a write the output still blocks, and
  // joins the thread. A second call does nothing.
  void Stop();

  int fd() const { return fd_; }

 private:
  struct Entry {
    std::shared_ptr<Source> source;
    Batch batch;
  };

  void Loop();
  void WriteAll(std::vector<Entry>& entries);

  const int fd_;
  engine::Clock& clock_;
  const engine::Clock::duration rest_;
  // The writes to another descriptor than standard output are this writer's
  // own to abandon.
  std::unique_ptr<utils::InterruptibleOutput> own_output_;
  utils::InterruptibleOutput* output_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> queue_;  // guarded by mu_
  size_t queued_bytes_ = 0;   // guarded by mu_
  bool stopping_ = false;     // guarded by mu_
  // Writing or resting: a batch queued meanwhile is taken at the end of the
  // rest without a wake.
  bool busy_ = false;         // guarded by mu_
  bool writing_ = false;      // guarded by mu_
  std::vector<iovec> parts_;  // the writer thread's, reused
  std::thread thread_;
};

}  // namespace vorpel::reporters
