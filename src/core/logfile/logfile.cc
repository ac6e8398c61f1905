#include "core/logfile/logfile.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "core/leveldb/leveldb.h"
#include "core/logfile/regex_setting.h"
#include "log/log.h"
#include "utils/buffer_pool.h"

namespace vorpel::core::logfile {
namespace {

int64_t SettingOr(const FileSettings& settings, std::string_view key, int64_t fallback) {
  const int64_t value = settings->GetInt(key);
  return value < 1 ? fallback : value;
}

int ClampToInt(int64_t value) {
  return static_cast<int>(std::clamp<int64_t>(value, INT_MIN, INT_MAX));
}

// Pipelines are created together, so ticks counted from creation would come
// at one instant for all of them: every transfer thread would wake at once
// and queue on the reporter and the store. Each file's ticks are shifted by
// a share of the period taken from its name instead.
std::chrono::milliseconds TickPhase(const std::string& filename, std::chrono::milliseconds period) {
  if (period.count() <= 0) return std::chrono::milliseconds::zero();
  return std::chrono::milliseconds(static_cast<int64_t>(std::hash<std::string>{}(filename) %
                                                        static_cast<uint64_t>(period.count())));
}

}  // namespace

LogFile::LogFile(const std::string& filename, FileSettings settings, const PipelineContext& context)
    : filename_(filename),
      config_(std::move(settings)),
      context_(context),
      reporter_name_(config_->Get("reporter")),
      origin_(context.host, context.zarn_ip, filename, context.prod_type, config_->Get("type")),
      queue_size_(SettingOr(config_, "queue_size", kDefaultQueueSize)),
      sendq_threshold_(SettingOr(config_, "send_queue_threshold", kDefaultSendQueueThreshold)),
      preread_threshold_(SettingOr(config_, "preread_threshold", kDefaultPrereadThreshold)),
      sendq_(static_cast<std::size_t>(std::min<int64_t>(queue_size_, 1 << 16))),
      tick_origin_(std::chrono::steady_clock::now() + TickPhase(filename, context.tick_period)) {}

Result<std::unique_ptr<LogFile>> NewLogFile(const std::string& filename, FileSettings settings,
                                            const PipelineContext& context) {
  std::unique_ptr<LogFile> pipeline(new LogFile(filename, std::move(settings), context));
  auto reporter = context.make_reporter(filename, pipeline->config_);
  if (!reporter.ok()) return reporter.status();
  if (Status started = (*reporter)->Start(); !started.ok()) {
    return log::Log().Error(fmt::format("failed to init reporter: {}.", started.message()));
  }
  pipeline->reporter_ = std::move(reporter).value();
  return pipeline;
}

LogFile::~LogFile() {
  if (started_) {
    AsyncClose();
    if (transfer_.joinable()) transfer_.join();
  } else if (reporter_) {
    static_cast<void>(reporter_->Quit());  // created but never started: nothing to flush
  }
}

tail::SeekInfo LogFile::StartPosition(int64_t* loaded) const {
  const auto stored = context_.store->GetInt(filename_);
  *loaded = 0;
  if (!stored.ok()) return {0, 0};          // unreadable: read the file from its start
  if (!stored->has_value()) return {0, 2};  // never seen: follow from the end
  *loaded = **stored;
  return {**stored, 0};
}

tail::Config LogFile::TailConfig() const {
  int64_t loaded = 0;
  tail::Config config;
  config.ReOpen = true;
  config.MustExist = false;
  config.Poll = false;
  config.Pipe = false;
  config.Follow = true;
  config.Location = StartPosition(&loaded);
  config.LinesChannelLength = ClampToInt(queue_size_ / 8 + 1);
  config.MaxLineSize = preread_threshold_;
  config.ReadLimit = ClampToInt(config_->GetInt("readlimit"));
  // Lines go out on the tick anyway unless a batch fills first, and a batch
  // that fills between two reads is read whole at the next one; reading more
  // often than that would only wake this pipeline's threads once per line.
  config.ReadInterval = ReadInterval();
  // Reads after a pause then come just after this file's ticks, which are
  // spread over the second, so files written in step are not read in step.
  config.ReadOrigin = tick_origin_;

  const std::string encoded = config_->Get("regex");
  DecodedRegex decoded = DecodeRegexSetting(encoded);
  if (!decoded.status.ok()) {
    static_cast<void>(log::Log().Warn(
        fmt::format("decode base64 regex '{}' failed: {}", encoded, decoded.status.message())));
  }
  config.Regex = std::move(decoded.pattern);
  log::Log().Debugc([&] {
    return fmt::format("file: '{}', encoded_regex: '{}', decoded_regex: '{}'.", filename_, encoded,
                       config.Regex);
  });
  log::Log().Debugc([&] { return fmt::format("load {} from: {}", filename_, loaded); });
  return config;
}

Status LogFile::Tail() {
  if (started_) return Status::Error(fmt::format("pipeline of {} already started", filename_));
  started_ = true;
  tail::Config config = TailConfig();
  config.InlineConsumer = [this](std::vector<tail::Line>& lines) { return TakeInline(lines); };
  // On the shared thread, TakeInline's Write would hold up every parked
  // file while it waits; only writing to standard output never waits for a
  // peer.
  if (reporter_name_ == "stdout") config.Scheduler = context_.read_scheduler;
  auto tail = tail::TailFile(filename_, std::move(config));
  if (!tail.ok()) {
    // No thread will ever count this pipeline finished: do it here, or the
    // orderly stop would wait for it for ever.
    static_cast<void>(reporter_->Quit());
    context_.quit_wg->Done();
    return tail.status();
  }
  {
    // The reading thread may offer lines inline before this returns.
    std::lock_guard lock(transfer_mu_);
    tail_ = std::move(tail).value();
  }
  offset_task_ = context_.ticker->Add([this] { SaveOffset(); });
  transfer_ = std::thread([this] { Transfer(); });
  return Status::OK();
}

void LogFile::AsyncClose() {
  // The stop reason is an error only when the tailer had already ended on
  // its own; Finish reports that.
  if (tail_) static_cast<void>(tail_->Stop());
}

std::chrono::milliseconds LogFile::ReadInterval() const {
  return std::min(context_.tick_period, kMaxReadInterval);
}

std::chrono::steady_clock::time_point LogFile::NextTick() const {
  const auto now = std::chrono::steady_clock::now();
  if (now < tick_origin_) return tick_origin_;
  return tick_origin_ + TicksPassed(now) * context_.tick_period;
}

// The ticks come at tick_origin_ + k * tick_period, k = 0, 1, ...
int64_t LogFile::TicksPassed(std::chrono::steady_clock::time_point at) const {
  if (at < tick_origin_) return 0;
  return (at - tick_origin_) / context_.tick_period + 1;
}

// Lines that cannot fill a batch before the next tick are left queued until
// the tick, so a file written a line at a time wakes this thread once a
// second rather than once per hand-over. Between a tick that flushed and one
// that found nothing, the thread sleeps to the next tick; once a tick found
// nothing, it waits for a line, so an idle file, and one whose lines the
// reader sends inline (TakeInline), costs this thread no wakes at all.
void LogFile::Transfer() {
  tail::LineQueue& lines = tail_->Lines();
  std::vector<tail::Line> taken;
  taken.reserve(static_cast<std::size_t>(tail_->config().LinesChannelLength));
  bool tick_due = false;
  for (;;) {
    std::unique_lock lock(transfer_mu_);
    if (!tick_due && sendq_.Len() == 0) {
      lock.unlock();
      if (!lines.Take(taken)) break;
      lock.lock();
      AddLines(taken, /*acknowledge=*/true);
      tick_due = true;
      continue;
    }
    const auto room_lines = static_cast<std::size_t>(
        std::max<int64_t>(1, queue_size_ - static_cast<int64_t>(sendq_.Len())));
    const auto room_bytes = static_cast<std::size_t>(
        std::max<int64_t>(1, sendq_threshold_ - static_cast<int64_t>(sendq_.MsgBytes())));
    lock.unlock();
    const auto result = lines.TakeUntil(taken, NextTick(), room_lines, room_bytes);
    if (result == tail::LineQueue::TakeResult::kClosed) break;
    lock.lock();
    AddLines(taken, /*acknowledge=*/true);
    if (result == tail::LineQueue::TakeResult::kTimeout) {
      tick_due = sendq_.Len() > 0;
      // A tick whose batch the reading thread sent ahead of it sends no second
      // one: what was queued since waits for the next tick.
      const bool served_early = TicksPassed(std::chrono::steady_clock::now()) <= early_tick_;
      if (tick_due && !served_early) FlushSendQueue();
    }
  }
  Finish();
}

// The reader has caught up with the file and this pipeline has taken every
// line it queued before. When the next tick is no further away than the
// pause between two reads, the reader cannot read again before it, so these
// lines are the batch that tick would send: it goes out now, in the tick's
// place, and the transfer thread finds nothing at the tick and sleeps until
// lines are queued again. A file written a line at a time thus costs one
// wake a second, its reader's. At most one batch per tick goes out this way;
// otherwise the lines are queued and wait for the tick as usual.
bool LogFile::TakeInline(std::vector<tail::Line>& lines) {
  const auto now = std::chrono::steady_clock::now();
  const int64_t next_tick = TicksPassed(now) + 1;
  std::lock_guard lock(transfer_mu_);
  if (!tail_ || next_tick <= early_tick_ || NextTick() - now > ReadInterval()) return false;
  AddLines(lines, /*acknowledge=*/false);
  if (sendq_.Len() > 0) FlushSendQueue();
  early_tick_ = next_tick;
  return true;
}

LogFileStats LogFile::Stats() const {
  LogFileStats stats;
  stats.file_name = filename_;
  stats.reporter = reporter_name_;
  stats.topic = config_->Get("topic");
  stats.lines_read = lines_read_.load(std::memory_order_relaxed);
  stats.bytes_read = bytes_read_.load(std::memory_order_relaxed);
  stats.batches_written = batches_written_.load(std::memory_order_relaxed);
  stats.batches_failed = batches_failed_.load(std::memory_order_relaxed);
  stats.events_queued = events_queued_.load(std::memory_order_relaxed);
  if (tail_) {
    stats.offset = tail_->Offset();
    stats.lines_queued = tail_->Lines().Size();
    stats.unacked_bytes = tail_->LineBytes();
  }
  return stats;
}

// A line counts as read once it is in the send queue, and the queue's count
// covers a batch until its Write has returned; so the counters never show a
// line as read that is in neither a batch nor the queue, even while a Write
// waits for a broker with more of the taken lines still to add.
void LogFile::AddLines(std::vector<tail::Line>& lines, bool acknowledge) {
  uint64_t added = 0;
  uint64_t added_bytes = 0;
  auto publish = [&] {
    lines_read_.fetch_add(std::exchange(added, 0), std::memory_order_relaxed);
    bytes_read_.fetch_add(std::exchange(added_bytes, 0), std::memory_order_relaxed);
    events_queued_.store(sendq_.Len(), std::memory_order_relaxed);
  };
  for (tail::Line& line : lines) {
    sendq_.Add(origin_, line.Text);
    ++added;
    added_bytes += line.Text.size();
    // Releases the tailer's read-ahead bound for this line's bytes.
    if (acknowledge) tail_->AddLineBytes(-static_cast<int64_t>(line.Text.size()));
    if (static_cast<int64_t>(sendq_.Len()) >= queue_size_ ||
        sendq_.MsgBytes() >= sendq_threshold_) {
      publish();
      FlushSendQueue();
    }
  }
  lines.clear();
  publish();
}

void LogFile::FlushSendQueue() {
  // A Kafka reporter keeps a body it accepted until the brokers have answered
  // and then returns it to the pool itself; any other reporter is done with it
  // when Write returns, and so is a Kafka reporter that refused it.
  const bool keeps_body = reporter_name_ == "kafka";
  std::string body = utils::JsonBufferPool().Get();
  sendq_.Serialize(body, reporter_name_, context_.now());
  // The stored offset must never lag behind what has been delivered, or a
  // crash before the next once-a-second save would deliver these lines twice.
  SaveOffset();
  const Status written = reporter_->Write(std::move(body));
  if (!written.ok()) {
    batches_failed_.fetch_add(1, std::memory_order_relaxed);
    static_cast<void>(log::Log().Error(fmt::format(
        "report failed, wait for retry. err: '{}', body: '{}'.", written.message(), body)));
  } else {
    batches_written_.fetch_add(1, std::memory_order_relaxed);
  }
  if (!keeps_body || !written.ok()) utils::JsonBufferPool().Put(std::move(body));
  sendq_.Clean();
  events_queued_.store(0, std::memory_order_relaxed);
}

void LogFile::Finish() {
  if (Status reason = tail_->Err(); !reason.ok()) {
    static_cast<void>(
        log::Log().Error(fmt::format("stopped following {}: {}", filename_, reason.message())));
  }
  {
    std::lock_guard lock(transfer_mu_);
    if (sendq_.Len() > 0) FlushSendQueue();
  }
  static_cast<void>(reporter_->Quit());
  context_.ticker->Remove(offset_task_);
  SaveOffset();
  context_.quit_wg->Done();
}

void LogFile::SaveOffset() {
  // Reading and writing under one lock keeps a save by the ticker from
  // overwriting a newer offset saved by the transfer thread in between.
  // Only this pipeline writes its key, so an offset it has already stored
  // is not written again: a quiet file costs no database write per tick.
  std::lock_guard lock(save_mu_);
  const int64_t offset = tail_->Offset();
  if (offset == saved_offset_) return;
  context_.store->PutInt(filename_, offset);
  saved_offset_ = offset;
}

LogFiles::LogFiles(PipelineContext context)
    : context_(std::move(context)), ticker_(context_.offset_period) {
  context_.ticker = &ticker_;
  context_.read_scheduler = &read_scheduler_;
  context_.quit_wg = &quit_wg_;
}

LogFiles::~LogFiles() { StopAll(); }

Status LogFiles::Create(const LogFileSet& set) {
  std::lock_guard lock(mu_);
  Status first_error;
  pipelines_.reserve(pipelines_.size() + set.size());
  for (const auto& [name, settings] : set.entries()) {
    auto pipeline = NewLogFile(settings->Get("file_name"), settings, context_);
    if (!pipeline.ok()) {
      if (first_error.ok()) first_error = pipeline.status();
      continue;
    }
    pipelines_.push_back(std::move(pipeline).value());
  }
  return first_error;
}

std::vector<LogFileStats> LogFiles::Stats() const {
  std::lock_guard lock(mu_);
  std::vector<LogFileStats> stats;
  stats.reserve(pipelines_.size());
  for (const auto& pipeline : pipelines_) stats.push_back(pipeline->Stats());
  return stats;
}

void LogFiles::StartAll() {
  std::lock_guard lock(mu_);
  ticker_.Start();
  read_scheduler_.Start();
  for (auto& pipeline : pipelines_) {
    quit_wg_.Add(1);
    if (Status started = pipeline->Tail(); !started.ok()) {
      static_cast<void>(log::Log().Error(
          fmt::format("can't follow {}: {}", pipeline->Filename(), started.message())));
    }
  }
}

void LogFiles::StopAll() {
  // Stats may still read the pipelines while they finish; they are only
  // destroyed, under the lock, once all are done.
  for (auto& pipeline : pipelines_) pipeline->AsyncClose();
  quit_wg_.Wait();
  std::vector<std::unique_ptr<LogFile>> finished;
  {
    std::lock_guard lock(mu_);
    finished.swap(pipelines_);
  }
  finished.clear();
  ticker_.Stop();
  read_scheduler_.Stop();
}

}  // namespace vorpel::core::logfile
