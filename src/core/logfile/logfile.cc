#include "core/logfile/logfile.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <string_view>
#include <utility>

#include "core/leveldb/leveldb.h"
#include "core/logfile/file_claims.h"
#include "core/logfile/pattern_entry.h"
#include "core/logfile/regex_setting.h"
#include "discovery/pattern.h"
#include "log/log.h"
#include "utils/buffer_pool.h"

namespace vorpel::core::logfile {
namespace {

using engine::Clock;

// How much of one file a worker reads before it lets the other files have
// their turn.
constexpr size_t kReadBudget = 512 * 1024;
// How long a stop waits for the batches it abandoned to come back from the
// reporter before it ends without them.
constexpr auto kAbandonGrace = std::chrono::milliseconds(250);
// How long after the stop's own bound a stop still waits for its pipelines
// before it abandons their outputs; each pipeline ends by itself well before.
constexpr auto kStopGrace = std::chrono::milliseconds(2000);

int64_t SettingOr(const FileSettings& settings, std::string_view key, int64_t fallback) {
  const int64_t value = settings->GetInt(key);
  return value < 1 ? fallback : value;
}

// The start line of a multi-line record: "multiline_pattern" as written, or
// "regex" in base64. Entries that give both are refused before they get here.
std::string StartPattern(const std::string& filename, const FileSettings& settings) {
  if (std::string plain = settings->Get("multiline_pattern"); !plain.empty()) return plain;
  const std::string encoded = settings->Get("regex");
  DecodedRegex decoded = DecodeRegexSetting(encoded);
  if (!decoded.status.ok()) {
    static_cast<void>(log::Log().Warn(
        fmt::format("decode base64 regex '{}' failed: {}", encoded, decoded.status.message())));
  }
  log::Log().Debugc([&] {
    return fmt::format("file: '{}', encoded_regex: '{}', decoded_regex: '{}'.", filename, encoded,
                       decoded.pattern);
  });
  return std::move(decoded.pattern);
}

tail::FollowerOptions FollowerSettings(const std::string& filename, const FileSettings& settings,
                                       const PipelineContext& context) {
  tail::FollowerOptions options;
  options.regex = StartPattern(filename, settings);
  options.max_line_size = SettingOr(settings, "max_line_size", kDefaultMaxLineSize);
  options.read_limit = std::max<int64_t>(settings->GetInt("readlimit"), 0);
  // A missing setting, or one that is no number, keeps the default; an
  // explicit 0 holds a record until the next start line.
  const int64_t timeout = settings->HasNumber("multiline_timeout")
                              ? settings->GetInt("multiline_timeout")
                              : kDefaultMultilineTimeoutMs;
  options.record_timeout = std::chrono::milliseconds(std::max<int64_t>(timeout, 0));
  const int64_t rotate_wait = settings->HasNumber("rotate_wait") ? settings->GetInt("rotate_wait")
                                                                 : kDefaultRotateWaitSeconds;
  options.rotate_wait = std::chrono::seconds(std::max<int64_t>(rotate_wait, 0));
  const int64_t rotate_wait_max = settings->HasNumber("rotate_wait_max")
                                      ? settings->GetInt("rotate_wait_max")
                                      : kDefaultRotateWaitMaxSeconds;
  options.rotate_wait_max = std::chrono::seconds(std::max<int64_t>(rotate_wait_max, 0));
  options.close_inactive = std::chrono::seconds(std::max<int64_t>(settings->GetInt("close_inactive"), 0));
  options.ignore_older = std::chrono::seconds(std::max<int64_t>(settings->GetInt("ignore_older"), 0));
  options.clock = context.clock;
  options.owners = context.owners;
  // The saved offsets stop right after the last batch settled.
  options.track_positions = true;
  return options;
}

DeliveryMode DeliveryOf(const FileSettings& settings, const PipelineContext& context) {
  if (!settings->Has("delivery")) return context.delivery;
  // Entries are checked before they reach a pipeline; an unknown mode here
  // would come from a caller that skipped the check, and keeps the default.
  return ParseDeliveryMode(settings->Get("delivery")).value_or(DeliveryMode::kBestEffort);
}

}  // namespace

LogFile::LogFile(const std::string& filename, FileSettings settings, const PipelineContext& context)
    : filename_(filename),
      config_(std::move(settings)),
      context_(context),
      policy_(MakeDeliveryPolicy(DeliveryOf(config_, context), filename, counters_)),
      sync_(config_->GetBool("is_sync")),
      origin_(context.host, context.zarn_ip, filename, context.prod_type, config_->Get("type")),
      clock_(*context.clock),
      queue_size_(SettingOr(config_, "queue_size", kDefaultQueueSize)),
      sendq_threshold_(SettingOr(config_, "send_queue_threshold", kDefaultSendQueueThreshold)),
      preread_threshold_(SettingOr(config_, "preread_threshold", kDefaultPrereadThreshold)),
      follower_(filename, FollowerSettings(filename, config_, context)),
      schedule_(context.tick_period, context.offset_period, context.read_interval),
      checkpoint_(*context.store, filename) {}

Result<std::unique_ptr<LogFile>> NewLogFile(const std::string& filename, FileSettings settings,
                                            const PipelineContext& context) {
  std::unique_ptr<LogFile> pipeline(new LogFile(filename, std::move(settings), context));
  reporters::Environment environment;
  environment.clock = context.clock;
  environment.outcomes = [inbox = pipeline->inbox_](reporters::Outcome outcome) {
    inbox->Post(std::move(outcome));
  };
  auto reporter = context.make_reporter(filename, pipeline->config_, std::move(environment));
  if (!reporter.ok()) return reporter.status();
  if (Status started = (*reporter)->Start(); !started.ok()) {
    return log::Log().Error(fmt::format("failed to init reporter: {}.", started.message()));
  }
  pipeline->reporter_ = std::move(reporter).value();
  return pipeline;
}

LogFile::~LogFile() {
  if (handle_ != nullptr) {
    AsyncClose();
    WaitFinished();
    context_.engine->Remove(handle_);
  } else if (reporter_) {
    reporter_->Quit();  // created but never started: nothing was sent
  }
}

Status LogFile::Tail() {
  if (handle_ != nullptr) return Status::Error(fmt::format("pipeline of {} already started", filename_));
  // Positioned here rather than on a worker, so that once the pipelines are
  // started every file is at its start position and later lines are read.
  StartReading();
  watched_ = follower_.WatchPaths();
  handle_ = context_.engine->Add(this, watched_);
  inbox_->SetWake([engine = context_.engine, handle = handle_] { engine->Schedule(handle); });
  context_.engine->Schedule(handle_);
  return Status::OK();
}

void LogFile::AsyncClose() {
  if (handle_ == nullptr || closing_.exchange(true)) return;
  context_.engine->Schedule(handle_);
}

void LogFile::WaitFinished() {
  std::unique_lock lock(finished_mu_);
  finished_cv_.wait(lock, [&] { return stage_ == Stage::kFinished; });
}

bool LogFile::WaitFinishedUntil(Clock::time_point deadline) {
  std::unique_lock lock(finished_mu_);
  return engine::WaitUntil(clock_, lock, finished_cv_, deadline,
                           [&] { return stage_ == Stage::kFinished; });
}

bool LogFile::Finished() { return stage_ == Stage::kFinished; }

void LogFile::AbandonOutput() {
  if (reporter_) reporter_->Abandon();
}

void LogFile::StartReading() {
  stage_ = Stage::kReading;
  const StartPoint start = checkpoint_.Start();
  for (const RotatedStart& old : start.rotated) follower_.KeepReading(old.path, old.offset);
  if (start.previous.empty()) {
    follower_.Start(!start.stored && from_head_ ? std::optional<int64_t>(0) : start.offset);
  } else {
    follower_.StartFrom(start.previous, *start.offset);
  }
  queued_end_ = tail::Position{follower_.Identity(), follower_.Offset()};
  policy_->StartAt(queued_end_);
  for (const tail::Position& old : follower_.Rotated()) policy_->StartAt(old);
  // A file never seen is followed from its end, or from its first byte when
  // it appears later. Saved now, that start holds even if the agent dies
  // before its first save: a restart must not skip to the end of what this
  // run has not confirmed.
  SaveOffset();
  log::Log().Debugc(
      [&] { return fmt::format("load {} from: {}", filename_, start.stored.value_or(0)); });
  schedule_.Start(filename_, clock_.Now());
}

// After each run the pages learn when the oldest line not yet confirmed was
// read; between runs its age grows with no work of the pipeline's.
Clock::time_point LogFile::Run(engine::Turn& turn) {
  const Clock::time_point next = Step(turn);
  counters_.Unconfirmed(OldestUnconfirmed());
  return next;
}

std::optional<Clock::time_point> LogFile::OldestUnconfirmed() const {
  if (auto oldest = policy_->OldestUnsettled()) return oldest;
  if (sendq_.Len() > 0) return queued_since_;
  return std::nullopt;
}

// New bytes are read as soon as their change arrives, except that changes
// within the read interval of the last read are read together at its end,
// so a file written a line at a time is not read once per line. The batch
// they join goes out when it fills or at the file's tick, at most one tick
// batch a tick.
Clock::time_point LogFile::Step(engine::Turn& turn) {
  counters_.Ran();
  if (stage_ == Stage::kFinished) return Clock::time_point::max();
  if (stage_ == Stage::kCreated) StartReading();
  Clock::time_point now = clock_.Now();
  TakeOutcomes(now);
  RetryDue(now);
  if (closing_.load()) return RunStop(now);
  // A batch that was due while the reporter held the one before it goes now.
  if (flush_owed_) FlushSendQueue();
  const tail::Follower::Progress progress = Read(turn, now);
  AddUnits();
  Rewatch(turn.path_changed);
  now = clock_.Now();
  const bool save_due = schedule_.TakeSave(now);
  if (schedule_.TakeTick(now) && sendq_.Len() > 0) FlushSendQueue();
  if (save_due) SaveOffset();
  inbox_->WakeOnEveryOutcome(policy_->TakesEveryOutcome() || ReadingPaused() || flush_owed_);
  NoteGone();
  if (progress.more && !ReadingPaused()) return now;
  return NextWake(progress.look_by);
}

void LogFile::FoundBy(std::string pattern, bool from_head, std::function<void()> on_gone) {
  pattern_ = std::move(pattern);
  from_head_ = from_head;
  on_gone_ = std::move(on_gone);
}

// Only a file found by a pattern ends when it is gone; a named one waits for
// its path to be filled again.
void LogFile::NoteGone() {
  if (!on_gone_ || gone_.load(std::memory_order_relaxed)) return;
  if (!follower_.Gone() || !units_.empty() || !Quiet()) return;
  gone_.store(true, std::memory_order_release);
  on_gone_();
}

// The path is looked at after a change of its directory entry, and at the
// tick (every few seconds for a quiet file) in case such a change was missed.
tail::Follower::Progress LogFile::Read(engine::Turn& turn, Clock::time_point now) {
  const bool look_due = schedule_.Look(now, turn.path_changed);
  if (ReadingPaused()) {
    WhilePaused(now, turn.path_changed);
    return {};
  }
  hurried_ = false;
  turn.coalesce_until = schedule_.NextRead(now);
  if (turn.sibling_appeared) follower_.WatchForTruncation();
  return follower_.Read(kReadBudget, units_, look_due);
}

// The reporter is hurried once as the pause begins, and again at each tick
// while it lasts: its hurry holds for a while, and asking at every report
// would only wake its threads for nothing. Files rotated during a long pause
// are held open, not skipped.
void LogFile::WhilePaused(Clock::time_point now, bool path_changed) {
  if (!hurried_ || schedule_.TickDue(now)) reporter_->Hurry();
  hurried_ = true;
  if (path_changed || schedule_.TickDue(now)) follower_.LookForRotation();
}

// A symbolic link switched to another target changes where writes show.
void LogFile::Rewatch(bool path_changed) {
  if (!path_changed) return;
  if (auto paths = follower_.WatchPaths(); paths != watched_) {
    watched_ = std::move(paths);
    context_.engine->Rewatch(handle_, watched_);
  }
}

// With nothing to send, confirm or save, a tick would only look at the path.
Clock::time_point LogFile::NextWake(Clock::time_point look_by) {
  return schedule_.NextWake(Quiet(), look_by, policy_->NextRetry());
}

// Nothing to send, nothing out, and the offset saved.
bool LogFile::Quiet() const {
  return sendq_.Len() == 0 && policy_->Idle() && checkpoint_.Holds(SafePoint());
}

// While this much is read and not delivered, the rest waits in the file; so
// do the lines of a synchronous file while its batch is out, and all lines
// while some read ones wait for room in the send queue.
bool LogFile::ReadingPaused() const {
  return units_taken_ > 0 || (sync_ && !ReporterFree()) ||
         policy_->BytesOut() + sendq_.MsgBytes() >= preread_threshold_;
}

// A synchronous file has at most one batch out, and sends the next one only
// once the last has come back settled: a failed one is sent again first.
bool LogFile::ReporterFree() const { return !sync_ || policy_->AllBack(); }

// Confirmed batches that moved the safe position are saved at once.
void LogFile::TakeOutcomes(Clock::time_point now) {
  inbox_->Take(outcomes_);
  if (!outcomes_.empty() && policy_->Take(outcomes_, now)) SaveOffset();
}

// Nothing is sent again once the stop has given the reporter up.
void LogFile::RetryDue(Clock::time_point now) {
  if (stage_ == Stage::kAbandoned) return;
  for (reporters::Batch& batch : policy_->TakeRetries(now)) reporter_->Send(std::move(batch));
}

LogFileStats LogFile::Stats() const {
  LogFileStats stats;
  stats.file_name = filename_;
  stats.reporter = config_->Get("reporter");
  stats.topic = config_->Get("topic");
  counters_.Fill(stats);
  counters_.FillAges(stats, clock_.Now());
  stats.offset = follower_.Offset();
  stats.file_size = follower_.Size();
  const tail::FollowState state = follower_.State();
  stats.state = tail::FollowStateName(state);
  if (state == tail::FollowState::kFollowing && handle_ != nullptr &&
      context_.engine->Polled(handle_)) {
    stats.state = kStatePolling;
  }
  stats.state_reason = follower_.Reason();
  stats.directory_missing = state == tail::FollowState::kWaiting && follower_.DirectoryMissing();
  if (reporter_) stats.connected_brokers = reporter_->ConnectedBrokers();
  // A file whose reporter can deliver nothing is failed, however its reading goes.
  const std::string fault = reporter_ ? reporter_->Fault() : std::string();
  if (!fault.empty() && state != tail::FollowState::kFailed) {
    stats.state = kStateFailed;
    stats.state_reason = fault;
  }
  return stats;
}

// A line counts as read once it is in the send queue. When the queue fills
// while the reporter cannot take a batch, the lines left wait with reading
// paused, and are added once it can.
void LogFile::AddUnits() {
  uint64_t added = 0;
  uint64_t added_bytes = 0;
  auto publish = [&] {
    counters_.Read(std::exchange(added, 0), std::exchange(added_bytes, 0));
    counters_.Queued(sendq_.Len(), sendq_.MsgBytes());
  };
  std::vector<tail::Position>& ends = follower_.UnitEnds();
  const bool tracked = ends.size() == units_.size();
  while (units_taken_ < units_.size() && !flush_owed_) {
    // A batch holds the lines of one stream, so that its end says how far
    // that stream is delivered once it is.
    if (tracked && sendq_.Len() > 0 &&
        !ends[units_taken_].identity.SameStream(queued_end_.identity)) {
      publish();
      FlushSendQueue();
      continue;
    }
    std::string& text = units_[units_taken_];
    if (sendq_.Len() == 0) queued_since_ = clock_.Now();
    sendq_.Add(origin_, text);
    if (tracked) queued_end_ = ends[units_taken_];
    ++units_taken_;
    ++added;
    added_bytes += text.size();
    if (static_cast<int64_t>(sendq_.Len()) >= queue_size_ ||
        sendq_.MsgBytes() >= sendq_threshold_) {
      publish();
      FlushSendQueue();
    }
  }
  if (units_taken_ == units_.size()) {
    units_.clear();
    ends.clear();
    units_taken_ = 0;
  }
  publish();
}

// The batch is handed over and its outcome comes later through the inbox.
// A synchronous file whose last batch is still out owes the flush until it
// comes back.
void LogFile::FlushSendQueue() {
  if (sendq_.Len() == 0 || !ReporterFree()) {
    flush_owed_ = sendq_.Len() > 0;
    return;
  }
  flush_owed_ = false;
  reporters::Batch batch{0, utils::JsonBufferPool().Get(), sendq_.Len(), queued_end_};
  sendq_.Serialize(batch.body, reporter_->Form(), clock_.WallNow());
  policy_->Sent(batch, queued_since_);
  sendq_.Clean();
  counters_.Queued(0, 0);
  reporter_->Send(std::move(batch));
}

// The stop reads no more, sends what is read, and waits for the outcomes
// until the stop's bound; then it gives the reporter up, waits a moment for
// the batches to come back, and ends whatever the reporter does.
Clock::time_point LogFile::RunStop(Clock::time_point now) {
  if (stage_ == Stage::kReading) BeginStop();
  if (flush_owed_) FlushSendQueue();
  AddUnits();
  if (sendq_.Len() > 0) FlushSendQueue();
  const bool unsent = sendq_.Len() > 0 || !units_.empty();
  if ((unsent || !policy_->Idle()) && now < stop_deadline_) {
    reporter_->Hurry();
    return std::min(policy_->NextRetry(), stop_deadline_);
  }
  if (stage_ == Stage::kStopping && policy_->InFlight() > 0) {
    stage_ = Stage::kAbandoned;
    abandon_deadline_ = now + kAbandonGrace;
    reporter_->Abandon();
  }
  if (policy_->InFlight() > 0 && now < abandon_deadline_) return abandon_deadline_;
  Finish();
  return Clock::time_point::max();
}

void LogFile::BeginStop() {
  stage_ = Stage::kStopping;
  inbox_->WakeOnEveryOutcome(true);
  stop_deadline_ = clock_.Now() + context_.stop_timeout;
  if (follower_.State() == tail::FollowState::kFailed) {
    static_cast<void>(log::Log().Error(
        fmt::format("stopped following {}: {}", filename_, follower_.Reason())));
  }
  // What came since the last read goes out, up to one read's budget; the
  // rest is read after the next start, from the saved offset, so a file far
  // behind cannot hold up the stop. A record held for the next start line
  // goes out too, unless the file's settings ask for records to be held
  // until then whatever the wait.
  static_cast<void>(follower_.Read(kReadBudget, units_));
  const bool hold_records =
      config_->HasNumber("multiline_timeout") && config_->GetInt("multiline_timeout") <= 0;
  if (!hold_records) follower_.FlushRecord(units_);
}

void LogFile::Finish() {
  const uint64_t unsent = sendq_.Len() + (units_.size() - units_taken_);
  const Leftover left = policy_->LeftAtStop(unsent);
  if (left.events > 0) {
    static_cast<void>(
        log::Log().Warn(fmt::format("stopping {} with {} batches ({} events) {}", filename_,
                                    left.batches, left.events, left.fate)));
  }
  reporter_->Quit();
  inbox_->SetWake(nullptr);
  SaveOffset();
  {
    std::lock_guard lock(finished_mu_);
    stage_ = Stage::kFinished;
  }
  finished_cv_.notify_all();
  context_.quit_wg->Done();
}

// The streams with lines read and not yet handed over.
std::vector<tail::FileIdentity> LogFile::UnsentStreams() const {
  std::vector<tail::FileIdentity> streams;
  auto add = [&](const tail::FileIdentity& identity) {
    const bool known = std::any_of(streams.begin(), streams.end(), [&](const auto& other) {
      return other.SameStream(identity);
    });
    if (!known) streams.push_back(identity);
  };
  if (sendq_.Len() > 0) add(queued_end_.identity);
  const std::vector<tail::Position>& ends = follower_.UnitEnds();
  for (size_t i = units_taken_; i < ends.size(); ++i) add(ends[i].identity);
  return streams;
}

// Each stream is saved as far as its lines are settled: the file at the
// path, the renamed generations still read, and those read to their end
// whose last batches are still out.
SavePoint LogFile::SafePoint() const {
  const std::vector<tail::FileIdentity> unsent = UnsentStreams();
  auto waits = [&](const tail::FileIdentity& identity) {
    return std::any_of(unsent.begin(), unsent.end(),
                       [&](const auto& other) { return other.SameStream(identity); });
  };
  SavePoint point;
  const tail::Position live{follower_.Identity(), follower_.Offset()};
  point.live = policy_->SafePosition(live, waits(live.identity));
  std::vector<tail::FileIdentity> read{live.identity};
  for (const tail::Position& old : follower_.Rotated()) {
    point.rotated.push_back(policy_->SafePosition(old, waits(old.identity)));
    read.push_back(old.identity);
  }
  for (tail::Position& done : policy_->Unfinished(read, unsent)) {
    point.rotated.push_back(std::move(done));
  }
  return point;
}

void LogFile::SaveOffset() {
  const SavePoint point = SafePoint();
  if (Status saved = checkpoint_.Save(point, follower_.Size()); !saved.ok()) {
    counters_.SaveFailed("saving the offset failed: " + saved.message(), clock_.Now());
    return;
  }
  std::vector<tail::FileIdentity> kept{point.live.identity};
  for (const tail::Position& old : point.rotated) kept.push_back(old.identity);
  policy_->Forget(kept);
}

LogFiles::LogFiles(PipelineContext context)
    : context_(std::move(context)), engine_([&] {
        engine::EngineOptions options = context_.engine_options;
        options.clock = context_.clock;
        return options;
      }()) {
  context_.engine = &engine_;
  context_.quit_wg = &quit_wg_;
  context_.owners = &owners_;
  claims_ = std::make_unique<FileClaims>(context_.store, *context_.clock);
}

LogFiles::~LogFiles() { StopAll(); }

Status LogFiles::Create(const LogFileSet& set) {
  std::lock_guard lock(mu_);
  Status first_error;
  not_started_.clear();
  pipelines_.reserve(pipelines_.size() + set.size());
  for (const auto& [name, settings] : set.entries()) {
    Status created = discovery::IsPattern(name) ? CreatePattern(settings)
                                                : CreatePipeline(settings->Get("file_name"), settings);
    if (created.ok()) continue;
    not_started_.push_back({name, kStartFailed, created.message()});
    if (first_error.ok()) first_error = created;
  }
  return first_error;
}

std::vector<RefusedEntry> LogFiles::NotStarted() const {
  std::lock_guard lock(mu_);
  return not_started_;
}

Status LogFiles::CreatePipeline(const std::string& file_name, const FileSettings& settings) {
  if (!claims_->Claim(file_name)) {
    return Status::Error(fmt::format("{} is followed already, through a pattern", file_name));
  }
  auto pipeline = NewLogFile(file_name, settings, context_);
  if (!pipeline.ok()) {
    claims_->Release(file_name, std::chrono::seconds(0));
    return pipeline.status();
  }
  pipelines_.push_back(std::move(pipeline).value());
  return Status::OK();
}

Status LogFiles::CreatePattern(const FileSettings& settings) {
  auto entry = PatternEntry::Make(settings, context_, *claims_);
  if (!entry.ok()) {
    return Status::Error(
        fmt::format("pattern {}: {}", settings->Get("file_name"), entry.status().message()));
  }
  patterns_.push_back(std::move(entry).value());
  return Status::OK();
}

std::vector<LogFileStats> LogFiles::Stats() const {
  std::lock_guard lock(mu_);
  std::vector<LogFileStats> stats;
  stats.reserve(pipelines_.size());
  for (const auto& pipeline : pipelines_) stats.push_back(pipeline->Stats());
  for (const auto& pattern : patterns_) {
    std::vector<LogFileStats> found = pattern->Stats();
    stats.insert(stats.end(), std::make_move_iterator(found.begin()),
                 std::make_move_iterator(found.end()));
  }
  return stats;
}

std::vector<PatternStats> LogFiles::Patterns() const {
  std::lock_guard lock(mu_);
  std::vector<PatternStats> counts;
  counts.reserve(patterns_.size());
  for (const auto& pattern : patterns_) counts.push_back(pattern->Counts());
  return counts;
}

void LogFiles::StartAll() {
  std::lock_guard lock(mu_);
  engine_.Start();
  claims_->Start(engine_);
  for (auto& pipeline : pipelines_) {
    if (pipeline->started()) continue;
    quit_wg_.Add(1);
    if (Status started = pipeline->Tail(); !started.ok()) {
      static_cast<void>(log::Log().Error(
          fmt::format("can't follow {}: {}", pipeline->Filename(), started.message())));
      quit_wg_.Done();
    }
  }
  for (auto& pattern : patterns_) pattern->Start();
}

void LogFiles::StopAll() {
  // No pattern adds a file once its pipelines are being stopped.
  std::vector<std::unique_ptr<LogFile>> found =
      StopPatterns([](const PatternEntry&) { return false; });
  for (auto& pipeline : pipelines_) pipeline->AsyncClose();
  for (auto& pipeline : found) pipeline->AsyncClose();
  AwaitStopped(pipelines_);
  AwaitStopped(found);
  quit_wg_.Wait();
  // Stats may still read the pipelines while they finish; they are only
  // destroyed, under the lock, once all are done.
  std::vector<std::unique_ptr<LogFile>> finished;
  {
    std::lock_guard lock(mu_);
    finished.swap(pipelines_);
  }
  // Followed again if the set is created anew (a service update); else the
  // keys of the files that left go in their time.
  for (const auto& pipeline : finished) {
    claims_->Release(pipeline->Filename(), CleanRemovedOf(pipeline->settings()));
  }
  finished.clear();
  found.clear();
  claims_->Stop();
  engine_.Stop();
}

std::vector<std::unique_ptr<LogFile>> LogFiles::StopPatterns(
    const std::function<bool(const PatternEntry&)>& keep) {
  std::vector<std::unique_ptr<PatternEntry>> leaving;
  {
    std::lock_guard lock(mu_);
    auto kept = std::stable_partition(patterns_.begin(), patterns_.end(),
                                      [&](const auto& pattern) { return keep(*pattern); });
    leaving.assign(std::make_move_iterator(kept), std::make_move_iterator(patterns_.end()));
    patterns_.erase(kept, patterns_.end());
  }
  std::vector<std::unique_ptr<LogFile>> pipelines;
  for (auto& pattern : leaving) {
    std::vector<std::unique_ptr<LogFile>> own = pattern->Stop();
    pipelines.insert(pipelines.end(), std::make_move_iterator(own.begin()),
                     std::make_move_iterator(own.end()));
  }
  return pipelines;
}

// A pipeline ends its own wait for confirmations by the stop's bound; one
// still going a little after it is blocked on its output.
void LogFiles::AwaitStopped(const std::vector<std::unique_ptr<LogFile>>& pipelines) {
  const auto deadline = context_.clock->Now() + context_.stop_timeout + kStopGrace;
  bool overran = false;
  for (const auto& pipeline : pipelines) {
    // One that never started has nothing to finish.
    if (pipeline->started() && !pipeline->WaitFinishedUntil(deadline)) {
      overran = true;
      break;
    }
  }
  if (!overran) return;
  if (context_.abandon_shared_outputs) context_.abandon_shared_outputs();
  size_t blocked = 0;
  for (const auto& pipeline : pipelines) {
    if (!pipeline->started() || pipeline->Finished()) continue;
    ++blocked;
    pipeline->AbandonOutput();
  }
  static_cast<void>(log::Log().Warn(fmt::format(
      "{} files had not finished {} ms after the stop began; the batches they were writing are "
      "abandoned",
      blocked, (context_.stop_timeout + kStopGrace).count())));
  for (const auto& pipeline : pipelines) {
    if (pipeline->started()) pipeline->WaitFinished();
  }
}

// Unchanged entries keep running; the files of entries that left the list
// are released, so that their stored keys go after "clean_removed".
Status LogFiles::Replace(const LogFileSet& set) {
  auto same = [&](const std::string& name, const FileSettings& settings) {
    const FileSettings wanted = set.Find(name);
    return wanted && wanted->Snapshot() == settings->Snapshot();
  };
  std::vector<std::unique_ptr<LogFile>> leaving = StopPatterns(
      [&](const PatternEntry& pattern) { return same(pattern.pattern(), pattern.settings()); });
  LogFileSet arriving;
  std::vector<std::pair<std::string, std::chrono::seconds>> released;
  {
    std::lock_guard lock(mu_);
    std::vector<std::unique_ptr<LogFile>> staying;
    for (auto& pipeline : pipelines_) {
      const bool kept = pipeline->started() && same(pipeline->Filename(), pipeline->settings());
      if (!kept) released.emplace_back(pipeline->Filename(), CleanRemovedOf(pipeline->settings()));
      (kept ? staying : leaving).push_back(std::move(pipeline));
    }
    pipelines_ = std::move(staying);
    std::set<std::string_view> kept;
    for (const auto& pipeline : pipelines_) kept.insert(pipeline->Filename());
    for (const auto& pattern : patterns_) kept.insert(pattern->pattern());
    for (const auto& [name, settings] : set.entries()) {
      if (!kept.contains(name)) arriving.Set(name, settings);
    }
  }
  for (auto& pipeline : leaving) pipeline->AsyncClose();
  AwaitStopped(leaving);
  leaving.clear();
  // Released once their last offsets are saved.
  for (const auto& [path, clean_after] : released) claims_->Release(path, clean_after);
  Status created = Create(arriving);
  StartAll();
  return created;
}

}  // namespace vorpel::core::logfile
