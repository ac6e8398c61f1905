// Log-file pipelines: one LogFile per followed file reads the file through its
// tailer, turns every line into an event, gathers events in its send queue and
// hands each batch body to the file's reporter, while the file's read offset
// is saved in the state store once a second and once more at the end.
//
// Threads: each LogFile owns its transfer thread (started by Tail, ended by
// the closing of the tailer's queue, joined by the destructor) and its tailer
// with the tailer's threads. Lines the tailer reads while caught up with the
// file are consumed on the tailer's reading thread instead; the send queue
// and the reporter are guarded by one mutex for the two. The once-a-second
// offset saving of every pipeline runs on one shared SecondTicker, owned by
// whoever owns the pipelines (LogFiles below). The reporter's own threads
// belong to the reporter.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/logfile/event.h"
#include "core/logfile/stats.h"
#include "core/logfile/temp_queue.h"
#include "core/logfile/ticker.h"
#include "core/logfile/wait_group.h"
#include "reporters/client.h"
#include "tail/tail.h"
#include "utils/status.h"

namespace vorpel::core {
class DatabaseStruct;
}

namespace vorpel::core::logfile {

// Defaults of the per-file settings that a value below 1 falls back to.
inline constexpr int64_t kDefaultQueueSize = 128;
inline constexpr int64_t kDefaultSendQueueThreshold = 524288000;
inline constexpr int64_t kDefaultPrereadThreshold = 10240000;
// The longest pause between two reads of a file that keeps changing.
inline constexpr std::chrono::milliseconds kMaxReadInterval{1000};

// Builds and starts nothing: returns the reporter named by the file's
// "reporter" setting, or an error naming the file and the value.
using ReporterMaker = std::function<Result<std::unique_ptr<reporters::Client>>(
    const std::string& file_name, const FileSettings& settings)>;

// What every pipeline of the process shares.
struct PipelineContext {
  std::string host;
  std::string zarn_ip;
  std::string prod_type;
  DatabaseStruct* store = nullptr;  // offsets; outlives the pipelines
  SecondTicker* ticker = nullptr;   // runs the once-a-second offset saving
  // Optional: reads caught-up files of stdout pipelines on one shared thread.
  tail::ReadScheduler* read_scheduler = nullptr;
  WaitGroup* quit_wg = nullptr;     // `QuitWg`
  ReporterMaker make_reporter;
  // The clock of the flush tick and of the batch time stamps.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  // The flush tick of the transfer threads and the period of the offset
  // saving; one second each in production.
  std::chrono::milliseconds tick_period{1000};
  std::chrono::milliseconds offset_period{1000};
};

class LogFile {
 public:
  // Waits for the transfer thread. A pipeline that was started and not closed
  // is closed first, so its last batch and offset are still written.
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::string& Filename() const { return filename_; }
  int64_t queue_size() const { return queue_size_; }
  int64_t sendq_threshold() const { return sendq_threshold_; }
  int64_t preread_threshold() const { return preread_threshold_; }
  // The tailer's resume position; 0 before Tail.
  int64_t Offset() const { return tail_ ? tail_->Offset() : 0; }
  // A snapshot of the counters; safe from any thread.
  LogFileStats Stats() const;
  // The tailer configuration Tail uses (position from the stored offset).
  tail::Config TailConfig() const;

  // Starts the tailer, the offset saving and the transfer thread. The caller
  // has added one to the context's `quit_wg`; the pipeline counts itself
  // finished there at its very end, also when the tailer cannot be started.
  Status Tail();
  // Stops the tailer and returns once its reading thread has ended; the
  // pipeline then flushes, quits its reporter and saves its offset on its own.
  void AsyncClose();

 private:
  friend Result<std::unique_ptr<LogFile>> NewLogFile(const std::string& filename,
                                                     FileSettings settings,
                                                     const PipelineContext& context);
  LogFile(const std::string& filename, FileSettings settings, const PipelineContext& context);

  void Transfer();
  bool TakeInline(std::vector<tail::Line>& lines);
  int64_t TicksPassed(std::chrono::steady_clock::time_point at) const;
  // Lines taken inline were never counted against the tailer's read-ahead
  // bound, so only queued ones are acknowledged.
  void AddLines(std::vector<tail::Line>& lines, bool acknowledge);
  void FlushSendQueue();
  void Finish();
  void SaveOffset();
  tail::SeekInfo StartPosition(int64_t* loaded) const;
  std::chrono::steady_clock::time_point NextTick() const;
  std::chrono::milliseconds ReadInterval() const;

  const std::string filename_;
  const FileSettings config_;
  const PipelineContext context_;
  const std::string reporter_name_;
  const EventOrigin origin_;
  int64_t queue_size_;
  int64_t sendq_threshold_;
  int64_t preread_threshold_;
  std::unique_ptr<reporters::Client> reporter_;
  // Guards sendq_, the reporter's Write and early_tick_ between the
  // transfer thread and the tailer's reading thread.
  std::mutex transfer_mu_;
  TempQueue sendq_;
  // The last tick whose batch the reading thread sent ahead of it.
  int64_t early_tick_ = 0;
  // The flush ticks come at tick_origin_ + k * tick_period.
  const std::chrono::steady_clock::time_point tick_origin_;
  std::unique_ptr<tail::Tail> tail_;
  SecondTicker::TaskId offset_task_ = 0;
  std::mutex save_mu_;
  int64_t saved_offset_ = -1;  // the last offset stored, under save_mu_
  // Written by the transfer thread, read by Stats.
  std::atomic<uint64_t> lines_read_{0};
  std::atomic<uint64_t> bytes_read_{0};
  std::atomic<uint64_t> batches_written_{0};
  std::atomic<uint64_t> batches_failed_{0};
  std::atomic<uint64_t> events_queued_{0};
  bool started_ = false;
  std::thread transfer_;
};

// Creates the pipeline and its reporter and starts the reporter; reading
// starts with Tail. Fails when the reporter cannot be made or started.
Result<std::unique_ptr<LogFile>> NewLogFile(const std::string& filename, FileSettings settings,
                                            const PipelineContext& context);

// The pipelines of one log-file set (`LogFiles`) with their `QuitWg` and the
// shared offset ticker. Create, StartAll and StopAll are called from one
// thread at a time (start-up, a reload, the orderly stop); Stats from any.
class LogFiles {
 public:
  // `context.ticker`, `context.read_scheduler` and `context.quit_wg` are
  // filled in from this object.
  explicit LogFiles(PipelineContext context);
  // Closes every running pipeline and waits for them.
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // Creates a pipeline for every file of the set, all before any starts.
  // A file whose pipeline cannot be created is left out and the first such
  // error is returned; the others are kept, for the caller to start or drop.
  Status Create(const LogFileSet& set);
  // Starts every created pipeline, counting each in QuitWg.
  void StartAll();
  // AsyncClose on every pipeline in order, then waits until all have
  // finished (last batch written, reporter quit, offset saved).
  void StopAll();

  const std::vector<std::unique_ptr<LogFile>>& pipelines() const { return pipelines_; }
  std::vector<LogFileStats> Stats() const;

 private:
  PipelineContext context_;
  mutable std::mutex mu_;  // guards pipelines_ and their starting against Stats
  SecondTicker ticker_;
  tail::ReadScheduler read_scheduler_;  // outlives the pipelines' tailers
  WaitGroup quit_wg_;
  std::vector<std::unique_ptr<LogFile>> pipelines_;
};

}  // namespace vorpel::core::logfile
