// Log-file pipelines: one LogFile per followed file reads the file through its
// follower, turns every line into an event, gathers events in its send queue
// and hands each batch body to the file's reporter, while the file's read
// offset is saved in the state store at its tick and once more at the end.
// Its parts: the Checkpoint keeps the offset, the DeliveryPolicy the batches
// out and what their outcomes mean in the file's mode, the TickSchedule the
// times of its runs, and PipelineCounters what the pages show.
//
// Threads: a LogFile owns none. It is a task of the file engine, which runs
// it on one of its workers when the file changed, at its tick, and when it is
// closed; the engine and its threads belong to LogFiles. The reporter's own
// threads belong to the reporter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <vector>

#include "core/config/config.h"
#include "core/logfile/checkpoint.h"
#include "core/logfile/counters.h"
#include "core/logfile/delivery.h"
#include "core/logfile/event.h"
#include "core/logfile/schedule.h"
#include "core/logfile/stats.h"
#include "core/logfile/temp_queue.h"
#include "core/logfile/wait_group.h"
#include "engine/clock.h"
#include "engine/engine.h"
#include "reporters/client.h"
#include "tail/follower.h"
#include "utils/status.h"

namespace vorpel::core {
class DatabaseStruct;
}

namespace vorpel::core::logfile {

// Defaults of the per-file settings that a value below 1 falls back to.
inline constexpr int64_t kDefaultQueueSize = 128;
inline constexpr int64_t kDefaultSendQueueThreshold = 524288000;
inline constexpr int64_t kDefaultPrereadThreshold = 10240000;
inline constexpr int64_t kDefaultMaxLineSize = 1 << 20;
inline constexpr int64_t kDefaultMultilineTimeoutMs = 3000;
// A writer that goes on writing to its renamed log for a moment before it
// reopens loses nothing within this many seconds of its last write.
inline constexpr int64_t kDefaultRotateWaitSeconds = 5;
// However its writer goes on, a renamed log is let go this long after the
// rename, once read to its end.
inline constexpr int64_t kDefaultRotateWaitMaxSeconds = 60;

// Builds and starts nothing: returns the reporter named by the file's
// "reporter" setting, or an error naming the file and the value. The
// environment carries the pipeline's clock and outcome sink; the maker adds
// what the process shares.
using ReporterMaker = std::function<Result<std::unique_ptr<reporters::Client>>(
    const std::string& file_name, const FileSettings& settings,
    reporters::Environment environment)>;

// What every pipeline of the process shares.
struct PipelineContext {
  std::string host;
  std::string zarn_ip;
  std::string prod_type;
  DatabaseStruct* store = nullptr;  // offsets; outlives the pipelines
  WaitGroup* quit_wg = nullptr;     // `QuitWg`
  engine::Engine* engine = nullptr;  // runs the pipelines
  ReporterMaker make_reporter;
  // The clock of the ticks, the rate limits and the batch time stamps.
  engine::Clock* clock = &engine::RealClock();
  // Which files the pipelines read, by identity, so that a file found under
  // two names is read once; null: none is shared.
  tail::FileOwners* owners = nullptr;
  // How the engine watches the files.
  engine::EngineOptions engine_options;
  // The flush tick and the period of the offset saving; one second each in
  // production.
  std::chrono::milliseconds tick_period{1000};
  std::chrono::milliseconds offset_period{1000};
  // Changes that come within this long of a file's last read are read
  // together at its end; a change of the directory entry is read at once.
  std::chrono::milliseconds read_interval{500};
  // The delivery mode of files whose settings name none.
  DeliveryMode delivery = DeliveryMode::kBestEffort;
  // How long a stop waits for the outcomes of the batches sent; past it the
  // reporters are abandoned.
  std::chrono::milliseconds stop_timeout{30000};
  // Called when a stop has run past its bound, before the blocked reporters
  // are abandoned: the outputs they share with others, such as standard
  // output with the console log, are given up here.
  std::function<void()> abandon_shared_outputs;
};

class LogFile final : public engine::Task {
 public:
  // A pipeline that was started and not closed is closed first, so its last
  // batch and offset are still written.
  ~LogFile() override;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  const std::string& Filename() const { return filename_; }
  int64_t queue_size() const { return queue_size_; }
  int64_t sendq_threshold() const { return sendq_threshold_; }
  int64_t preread_threshold() const { return preread_threshold_; }
  // The follower's resume position; 0 before the first read.
  int64_t Offset() const { return follower_.Offset(); }
  const tail::Follower& follower() const { return follower_; }
  DeliveryMode delivery() const { return policy_->mode(); }
  // A snapshot of the counters; safe from any thread.
  LogFileStats Stats() const;
  // How many times the engine has run the pipeline: a file with nothing to
  // do is not run, whatever it waits for. Safe from any thread.
  uint64_t Runs() const { return counters_.Runs(); }

  // Hands the pipeline to the engine. The caller has added one to the
  // context's `quit_wg`; the pipeline counts itself finished there at its
  // very end.
  Status Tail();
  // Asks for the last read, the last batch, the reporter's Quit and the last
  // offset save, and returns at once.
  void AsyncClose();
  const FileSettings& settings() const { return config_; }
  bool started() const { return handle_ != nullptr; }
  // Waits until the pipeline has finished after AsyncClose.
  void WaitFinished();
  // The same, until `deadline` on the pipeline's clock; true when finished.
  bool WaitFinishedUntil(engine::Clock::time_point deadline);
  bool Finished();
  // Whether the engine is running the pipeline, or has taken it to run: it
  // may be freed from another task's run only when not.
  bool Busy() const { return handle_ != nullptr && context_.engine->Busy(handle_); }
  // Gives up the batches the reporter still holds; for a stop that has run
  // out of time. Safe from any thread.
  void AbandonOutput();
  // For a file found by a pattern, before Tail: the pattern, whether a file
  // without a stored offset is read from its first byte rather than its end,
  // and what to call once the file is gone (Gone turned true).
  void FoundBy(std::string pattern, bool from_head, std::function<void()> on_gone);
  const std::string& pattern() const { return pattern_; }
  // The file is gone from its path, every generation of it was read, and
  // every line read was delivered and its offset saved. Safe from any thread.
  bool Gone() const { return gone_.load(std::memory_order_acquire); }

  engine::Clock::time_point Run(engine::Turn& turn) override;

 private:
  friend Result<std::unique_ptr<LogFile>> NewLogFile(const std::string& filename,
                                                     FileSettings settings,
                                                     const PipelineContext& context);
  LogFile(const std::string& filename, FileSettings settings, const PipelineContext& context);

  engine::Clock::time_point Step(engine::Turn& turn);
  // When the oldest line read and not yet confirmed was read; nothing when
  // every line read is confirmed.
  std::optional<engine::Clock::time_point> OldestUnconfirmed() const;
  void StartReading();
  void AddUnits();
  void FlushSendQueue();
  void TakeOutcomes(engine::Clock::time_point now);
  void RetryDue(engine::Clock::time_point now);
  bool ReadingPaused() const;
  bool ReporterFree() const;
  engine::Clock::time_point RunStop(engine::Clock::time_point now);
  void BeginStop();
  void Finish();
  std::vector<tail::FileIdentity> UnsentStreams() const;
  SavePoint SafePoint() const;
  void SaveOffset();
  tail::Follower::Progress Read(engine::Turn& turn, engine::Clock::time_point now);
  void WhilePaused(engine::Clock::time_point now, bool path_changed);
  void Rewatch(bool path_changed);
  engine::Clock::time_point NextWake(engine::Clock::time_point look_by);
  bool Quiet() const;
  void NoteGone();

  const std::string filename_;
  const FileSettings config_;
  const PipelineContext context_;
  // Written by the running worker, read by Stats.
  PipelineCounters counters_;
  const std::unique_ptr<DeliveryPolicy> policy_;
  // At most one batch out at a time.
  const bool sync_;
  const EventOrigin origin_;
  engine::Clock& clock_;
  int64_t queue_size_;
  int64_t sendq_threshold_;
  int64_t preread_threshold_;
  std::unique_ptr<reporters::Client> reporter_;
  tail::Follower follower_;

  // Only the engine's worker running this task touches these.
  TempQueue sendq_;
  tail::Follower::Units units_;
  // The units already in the send queue; the rest wait for room there.
  size_t units_taken_ = 0;
  // Where the last line in the send queue ends, when line ends are tracked.
  tail::Position queued_end_;
  // When the first line in the send queue was read.
  engine::Clock::time_point queued_since_{};
  // A batch was due while a synchronous file's last one was out.
  bool flush_owed_ = false;
  // The reporter was asked to hurry as the reading pause began.
  bool hurried_ = false;
  TickSchedule schedule_;
  Checkpoint checkpoint_;
  std::shared_ptr<ReportInbox> inbox_ = std::make_shared<ReportInbox>();
  std::vector<reporters::Outcome> outcomes_;  // taken from the inbox, reused
  engine::Clock::time_point stop_deadline_{};
  // Once the stop has given the reporter up, its batches are waited for
  // until this grace deadline.
  engine::Clock::time_point abandon_deadline_{};
  std::vector<std::string> watched_;
  std::string pattern_;
  bool from_head_ = false;
  std::function<void()> on_gone_;
  std::atomic<bool> gone_{false};

  engine::Engine::Handle* handle_ = nullptr;
  // AsyncClose asked for the stop.
  std::atomic<bool> closing_{false};
  // Where the pipeline is in its life. Only the worker running it moves it
  // on; the waits for its end read it, and it becomes kFinished under
  // finished_mu_ so that they are woken.
  enum class Stage {
    kCreated,    // not read yet
    kReading,    // positioned at its start, reading as the file grows
    kStopping,   // reads no more; waits for the outcomes until the stop's bound
    kAbandoned,  // gave the reporter up; waits a moment for its batches
    kFinished,   // quit the reporter and saved the offset; runs no more
  };
  std::atomic<Stage> stage_{Stage::kCreated};
  std::mutex finished_mu_;
  std::condition_variable finished_cv_;
};

// Creates the pipeline and its reporter and starts the reporter; reading
// starts with Tail. Fails when the reporter cannot be made or started.
Result<std::unique_ptr<LogFile>> NewLogFile(const std::string& filename, FileSettings settings,
                                            const PipelineContext& context);

class FileClaims;
class PatternEntry;

// The pipelines of one log-file set (`LogFiles`) with their `QuitWg` and the
// file engine that runs them. An entry whose file name is a pattern has its
// own pipeline for each file it matches. Create, StartAll and StopAll are called from
// one thread at a time (start-up, a reload, the orderly stop); Stats from any.
class LogFiles {
 public:
  // `context.engine` and `context.quit_wg` are filled in from this object.
  explicit LogFiles(PipelineContext context);
  // Closes every running pipeline and waits for them.
  ~LogFiles();
  LogFiles(const LogFiles&) = delete;
  LogFiles& operator=(const LogFiles&) = delete;

  // Creates a pipeline for every file of the set, all before any starts,
  // and the finder of every pattern, which starts with StartAll. A file whose
  // pipeline cannot be created is left out and the first such error is
  // returned; the others are kept, for the caller to start or drop.
  Status Create(const LogFileSet& set);
  // Starts every created pipeline, counting each in QuitWg.
  void StartAll();
  // AsyncClose on every pipeline, then waits until all have finished (last
  // batch written, reporter quit, offset saved).
  void StopAll();
  // Makes the running pipelines those of `set`: a pipeline whose file is in
  // `set` with the same settings keeps running without a gap; the others are
  // stopped as StopAll stops them, and the new and changed entries get new
  // pipelines, started at once. Returns the first creation error, as Create.
  Status Replace(const LogFileSet& set);

  // The pipelines of the entries that name one file.
  const std::vector<std::unique_ptr<LogFile>>& pipelines() const { return pipelines_; }
  // Every followed file's, those found by patterns included.
  std::vector<LogFileStats> Stats() const;
  // Each pattern entry's followed files and matches left out, in list order.
  std::vector<PatternStats> Patterns() const;
  // The entries the last Create (or Replace) could not start, each with the
  // code kStartFailed and why: a reporter that could not be made, a path
  // followed already through a pattern. They are tried again at the next
  // Replace while the list still names them.
  std::vector<RefusedEntry> NotStarted() const;

 private:
  Status CreatePipeline(const std::string& file_name, const FileSettings& settings);
  Status CreatePattern(const FileSettings& settings);
  // Hands over the pipelines of the patterns that `keep` rejects, and drops
  // those patterns.
  std::vector<std::unique_ptr<LogFile>> StopPatterns(
      const std::function<bool(const PatternEntry&)>& keep);

  // Waits until every one of `pipelines`, closed already, has finished; past
  // the stop's bound their outputs are abandoned first.
  void AwaitStopped(const std::vector<std::unique_ptr<LogFile>>& pipelines);

  PipelineContext context_;
  mutable std::mutex mu_;  // guards pipelines_ and their starting against Stats
  // Outlives the pipelines' followers.
  tail::FileOwners owners_;
  engine::Engine engine_;  // outlives the pipelines it runs
  std::unique_ptr<FileClaims> claims_;
  WaitGroup quit_wg_;
  std::vector<std::unique_ptr<LogFile>> pipelines_;
  std::vector<std::unique_ptr<PatternEntry>> patterns_;
  std::vector<RefusedEntry> not_started_;  // guarded by mu_
};

}  // namespace vorpel::core::logfile
