#include "tail/tail.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "tail/watch/watch.h"

namespace vorpel::tail {
namespace {

// Without a rate limit the reader fills a larger buffer: fewer system calls
// per line. With one, every read of the file is at most this many bytes so
// that the limit is paid in small steps.
constexpr size_t kLimitedReadSize = 4096;
constexpr size_t kBufferSize = 64 * 1024;
constexpr double kBucketCapacity = 1e9;
constexpr auto kHoldbackRecheck = std::chrono::seconds(1);
// A bound on the lines of one hand-over, for buffers full of very short lines.
constexpr size_t kMaxBatch = 8192;

std::string ErrnoText(int error) { return std::strerror(error); }

}  // namespace

Status ErrStop() { return Status::Error("tail should now stop"); }
Status ErrStopAtEOF() { return Status::Error("tail: stop at eof"); }

// A token bucket of bytes: ReadLimit tokens a second, at most kBucketCapacity
// held, empty when built so the limit applies from the first byte. A read
// first takes its bytes from the file and then waits until the bucket has
// paid for them. A stop interrupts the wait: with a low limit it could
// otherwise hold Stop for a long time, and the bytes already read are handed
// over or re-read from the offset later either way.
class RateLimiter {
 public:
  explicit RateLimiter(int bytes_per_second)
      : rate_(bytes_per_second), last_(std::chrono::steady_clock::now()) {}

  void Pay(size_t bytes, std::stop_token stop) {
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(kBucketCapacity,
                       tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
    last_ = now;
    tokens_ -= static_cast<double>(bytes);
    if (tokens_ >= 0) return;
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, std::chrono::duration<double>(-tokens_ / rate_), [] { return false; });
  }

 private:
  const double rate_;
  double tokens_ = 0;
  std::chrono::steady_clock::time_point last_;
};

// The line readers. They turn the file's bytes into the units handed over
// and advance the tailer's offset by exactly the bytes those units, and the
// bytes they drop, occupy in the file.
//
// At the end of the file they keep nothing in memory: whatever was read past
// the offset (a partial line, or a record still missing its end) is read
// again from the offset after the next change. So no partial line is ever
// tested or counted, a record is delivered once and whole, and the offset is
// always where reading must start again.
class TailReader {
 public:
  enum class Got { kUnit, kEof, kError };
  // kFollow: at the end of the file nothing pending is delivered.
  // kFinishRecords: the file will not grow (it was deleted or moved away):
  //   a pending record is complete and delivered; a partial line is not.
  // kFinal: the last read without Follow: a partial last line is delivered
  //   as well (as its own line, or as the end of the pending record).
  enum class Mode { kFollow, kFinishRecords, kFinal };

  TailReader(Tail& tail, std::unique_ptr<RE2> regex) : tail_(tail), regex_(std::move(regex)) {}

  void Reset(int fd, int read_limit, std::stop_token stop) {
    fd_ = fd;
    begin_ = end_ = 0;
    short_read_ = false;
    pos_ = tail_.Offset();
    pre_read_.clear();
    // Not zero-filled: only the pages reads have touched become resident,
    // so a file that grows by a few short lines keeps little of it.
    if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
    limiter_.reset();
    read_size_ = kBufferSize;
    if (read_limit > 0) {
      limiter_.emplace(read_limit);
      read_size_ = kLimitedReadSize;
    }
    stop_ = std::move(stop);
  }

  Got Read(Mode mode, std::string& unit) {
    mode_ = mode;
    return regex_ ? ReadRecord(mode, unit) : ReadSingle(mode, unit);
  }

  Status DropBrokenLine();

  // Moves the file back to the offset when bytes past it were consumed.
  Status Rewind() {
    int64_t offset = tail_.Offset();
    if (pos_ == offset && begin_ == end_) return Status::OK();
    if (::lseek(fd_, offset, SEEK_SET) < 0) return Status::Error(ErrnoText(errno));
    begin_ = end_ = 0;
    short_read_ = false;
    pos_ = offset;
    return Status::OK();
  }

  const std::string& error() const { return error_; }

 private:
  enum class LineGot { kLine, kEof, kError };

  void Advance(size_t bytes) { tail_.offset_.fetch_add(static_cast<int64_t>(bytes)); }
  bool IsStart(const std::string& line) const { return RE2::PartialMatch(line, *regex_); }

  // Appends the bytes up to and including the next newline to `out`.
  LineGot ReadLine(std::string& out);
  bool Fill();

  Got ReadSingle(Mode mode, std::string& unit);
  Got ReadRecord(Mode mode, std::string& unit);
  // Drops lines up to the next start line, which becomes the lookahead.
  LineGot SearchStart(std::string& partial);

  Tail& tail_;
  std::unique_ptr<RE2> regex_;
  int fd_ = -1;
  std::unique_ptr<char[]> buffer_;
  size_t begin_ = 0, end_ = 0;
  size_t read_size_ = kBufferSize;
  // The buffer came from a read that stopped short of it, and has not been
  // used up since.
  bool short_read_ = false;
  Mode mode_ = Mode::kFollow;
  int64_t pos_ = 0;  // file position of buffer_[begin_]
  std::optional<RateLimiter> limiter_;
  std::stop_token stop_;
  std::string pre_read_;  // the lookahead line of multi-line mode
  std::string line_;      // scratch for lines read while collecting a record
  std::string error_;
};

bool TailReader::Fill() {
  // Everything split out of the previous buffer goes to the consumer as one
  // hand-over before the next read, which may find the end of the file or
  // wait out the rate limit.
  tail_.Publish();
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.get(), read_size_);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    error_ = ErrnoText(errno);
    return false;
  }
  begin_ = 0;
  end_ = static_cast<size_t>(n);
  short_read_ = n > 0 && end_ < read_size_;
  tail_.read_to_end_ = end_ < read_size_;
  if (limiter_ && n > 0) limiter_->Pay(static_cast<size_t>(n), stop_);
  return true;
}

TailReader::LineGot TailReader::ReadLine(std::string& out) {
  while (true) {
    const char* start = buffer_.get() + begin_;
    const size_t available = end_ - begin_;
    const void* newline = std::memchr(start, '\n', available);
    if (newline != nullptr) {
      size_t length = static_cast<const char*>(newline) - start + 1;
      out.append(start, length);
      begin_ += length;
      pos_ += static_cast<int64_t>(length);
      return LineGot::kLine;
    }
    out.append(start, available);
    begin_ = end_;
    pos_ += static_cast<int64_t>(available);
    // A read that stopped short reached the end the file had then. While
    // following, whatever is written later brings a change notification of
    // its own, so asking again now would nearly always read nothing and only
    // cost a system call per wake.
    if (std::exchange(short_read_, false) && mode_ == Mode::kFollow) return LineGot::kEof;
    if (!Fill()) return LineGot::kError;
    if (end_ == 0) return LineGot::kEof;
  }
}

TailReader::Got TailReader::ReadSingle(Mode mode, std::string& unit) {
  unit.clear();
  switch (ReadLine(unit)) {
    case LineGot::kLine:
      Advance(unit.size());
      return Got::kUnit;
    case LineGot::kError:
      return Got::kError;
    case LineGot::kEof:
      break;
  }
  // A partial last line is handed over only by the last read without
  // Follow, and never counted: the offset stays a line boundary.
  if (mode == Mode::kFinal && !unit.empty()) return Got::kUnit;
  return Got::kEof;
}

TailReader::LineGot TailReader::SearchStart(std::string& partial) {
  while (true) {
    partial.clear();
    LineGot got = ReadLine(partial);
    if (got != LineGot::kLine) return got;
    if (IsStart(partial)) {
      pre_read_.swap(partial);
      return LineGot::kLine;
    }
    Advance(partial.size());
  }
}

TailReader::Got TailReader::ReadRecord(Mode mode, std::string& unit) {
  unit.clear();
  if (pre_read_.empty()) {
    LineGot got = SearchStart(line_);
    if (got == LineGot::kError) return Got::kError;
    if (got == LineGot::kEof) {
      // Without Follow a partial last line that starts a record is a
      // record of its own; before any start line it is dropped like the
      // complete lines before it.
      if (mode == Mode::kFinal && !line_.empty() && IsStart(line_)) {
        unit.swap(line_);
        return Got::kUnit;
      }
      return Got::kEof;
    }
  }
  unit.swap(pre_read_);
  while (true) {
    line_.clear();
    LineGot got = ReadLine(line_);
    if (got == LineGot::kLine) {
      if (IsStart(line_)) {
        pre_read_.swap(line_);
        Advance(unit.size());
        return Got::kUnit;
      }
      unit += line_;
      continue;
    }
    if (got == LineGot::kEof && mode == Mode::kFinal) {
      Advance(unit.size());
      unit += line_;
      return Got::kUnit;
    }
    if (got == LineGot::kEof && mode == Mode::kFinishRecords) {
      // The partial line after the record is read again from its start.
      Advance(unit.size());
      if (Status rewound = Rewind(); !rewound.ok()) {
        error_ = rewound.message();
        return Got::kError;
      }
      return Got::kUnit;
    }
    // The record is read again from its start line after the next change.
    unit.clear();
    return got == LineGot::kEof ? Got::kEof : Got::kError;
  }
}

Status TailReader::DropBrokenLine() {
  if (!pre_read_.empty()) return Status::OK();
  if (regex_) {
    LineGot got = SearchStart(line_);
    if (got == LineGot::kError) return Status::Error(error_);
    return got == LineGot::kEof ? Rewind() : Status::OK();
  }
  int64_t offset = tail_.Offset();
  if (offset <= 0) return Status::OK();
  char before;
  ssize_t n = ::pread(fd_, &before, 1, offset - 1);
  if (n < 0) return Status::Error(ErrnoText(errno));
  if (n == 0 || before == '\n') return Status::OK();
  line_.clear();
  LineGot got = ReadLine(line_);
  if (got == LineGot::kError) return Status::Error(error_);
  Advance(line_.size());
  return Status::OK();
}

Tail::Tail(std::string filename, Config config)
    : filename_(std::move(filename)),
      config_(std::move(config)),
      logger_(config_.Logger ? config_.Logger : NewStderrLogger()),
      lines_(config_.LinesChannelLength) {
  if (config_.Location && config_.Location->Whence == 0) offset_ = config_.Location->Offset;
  // Without room in the queue every line waits for the consumer on its own.
  outbox_limit_ = config_.LinesChannelLength > 0 ? kMaxBatch : 1;
}

Tail::~Tail() {
  Kill(Status::OK());
  lines_.Abandon();
  {
    std::lock_guard lock(holdback_mu_);
    abandoned_ = true;
    holdback_cv_.notify_all();
  }
  JoinThreads();
}

void Tail::JoinThreads() {
  std::lock_guard lock(stop_mu_);
  if (thread_.joinable()) thread_.join();
}

void Tail::AddLineBytes(int64_t count) {
  line_bytes_.fetch_add(count);
  if (count < 0 && holdback_waiting_.load()) {
    std::lock_guard lock(holdback_mu_);
    holdback_cv_.notify_all();
  }
}

Status Tail::Stop() {
  Kill(Status::OK());
  JoinThreads();
  return Wait();
}

Status Tail::StopAtEOF() {
  Kill(ErrStopAtEOF());
  JoinThreads();
  return Wait();
}

void Tail::Cleanup() { (void)tail::Cleanup(filename_); }

// The hold-back and the queue do not look at the dying signal: the offset
// already counts this line, so dropping it here would lose it.
void Tail::SendLine(std::string text) {
  const int64_t size = static_cast<int64_t>(text.size());
  if (line_bytes_.load() > config_.MaxLineSize) {
    Publish();
    holdback_waiting_ = true;
    std::unique_lock lock(holdback_mu_);
    while (line_bytes_.load() > config_.MaxLineSize && !abandoned_) {
      holdback_cv_.wait_for(lock, kHoldbackRecheck);
    }
    holdback_waiting_ = false;
  }
  line_bytes_.fetch_add(size);
  outbox_bytes_ += size;
  outbox_.push_back(Line{std::move(text), Status::OK()});
  if (outbox_.size() >= outbox_limit_) Publish();
}

void Tail::Publish() {
  if (outbox_.empty()) return;
  const bool taken_inline = OfferInline();
  outbox_bytes_ = 0;
  if (taken_inline) {
    outbox_.clear();
  } else if (config_.LinesChannelLength > 0) {
    lines_.PushBatch(outbox_);
  } else {
    for (Line& line : outbox_) lines_.Push(std::move(line));
    outbox_.clear();
  }
}

// Only lines that reach the file's end go inline: a reader that is behind
// keeps queueing, so reading and consuming a busy file still overlap. And
// only once everything queued before has been acknowledged, which the
// consumer does after taking it, so no line can overtake an earlier one.
bool Tail::OfferInline() {
  if (!config_.InlineConsumer || !read_to_end_) return false;
  if (line_bytes_.load() != outbox_bytes_) return false;
  if (!config_.InlineConsumer(outbox_)) return false;
  line_bytes_.fetch_sub(outbox_bytes_);
  return true;
}

void Tail::Run() {
  Status reason = Follow();
  if (!reason.ok() && reason != ErrStop() && reason != Lifecycle::ErrDying()) Kill(reason);
  Publish();
  lines_.Close();
  // The watch may look at the file through fd_, so it ends first.
  watcher_->Stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  lifecycle_.Done();
}

Status Tail::Follow() {
  bool appeared_later = false;
  if (!config_.MustExist) {
    Status opened = Reopen(&appeared_later);
    if (!opened.ok()) return opened;
  }
  if (Status positioned = PositionAtStart(appeared_later); !positioned.ok()) return positioned;
  OpenReader();

  const auto mode = config_.Follow ? TailReader::Mode::kFollow : TailReader::Mode::kFinal;
  std::string unit;
  while (true) {
    switch (reader_->Read(mode, unit)) {
      case TailReader::Got::kUnit:
        SendLine(std::move(unit));
        break;
      case TailReader::Got::kError:
        return ReadFailed();
      case TailReader::Got::kEof: {
        Publish();
        if (!config_.Follow) return Status::OK();
        if (Status rewound = RewindAtEnd(); !rewound.ok()) return rewound;
        if (Status waited = WaitForChanges(); !waited.ok()) return waited;
        break;
      }
    }
    if (Dying() && Err() != ErrStopAtEOF()) return Status::OK();
  }
}

// A file the tailer had to wait for is read from its first byte whatever
// Location says: everything in it was written after the tailer started, and
// a position meant for an earlier file (or its end) would skip new lines.
Status Tail::PositionAtStart(bool appeared_later) {
  if (!config_.Location) return Status::OK();
  if (appeared_later) {
    offset_ = 0;
    return Status::OK();
  }
  const SeekInfo& location = *config_.Location;
  if (location.Whence == SEEK_END && location.Offset == 0) {
    off_t end = ::lseek(fd_, 0, SEEK_END);
    if (end >= 0) offset_ = end;
    return Status::OK();
  }
  off_t size = ::lseek(fd_, 0, SEEK_END);
  off_t position = ::lseek(fd_, location.Offset, location.Whence);
  if (position < 0) {
    return Status::Error(fmt::format("Seek error on {}: {}", filename_, ErrnoText(errno)));
  }
  // A stored position beyond the end belongs to a file that was replaced or
  // truncated meanwhile: resume at the end rather than re-read from the start.
  if (size >= 0 && position > size) position = ::lseek(fd_, 0, SEEK_END);
  offset_ = position;
  return Status::OK();
}

// A failed drop leaves the position and the offset as they were; reading
// then starts there, which is all that can be done.
void Tail::OpenReader() {
  reader_->Reset(fd_, config_.ReadLimit, lifecycle_.DyingToken());
  (void)reader_->DropBrokenLine();
}

Status Tail::Reopen(bool* appeared_later) {
  Publish();
  watcher_->Stop();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  while (true) {
    Result<int> opened = OpenFile(filename_);
    if (opened.ok()) {
      fd_ = *opened;
      return Status::OK();
    }
    if (errno != ENOENT) {
      return Status::Error(fmt::format("Unable to open file {}: {}", filename_, opened.message()));
    }
    if (appeared_later) *appeared_later = true;
    logger_->Printf("Waiting for {} to appear...", filename_);
    Status exists = watcher_->BlockUntilExists(lifecycle_);
    if (exists == Lifecycle::ErrDying()) return exists;
    if (!exists.ok()) {
      return Status::Error(
          fmt::format("Failed to detect creation of {}: {}", filename_, exists.message()));
    }
  }
}

// A stop that finds the reader caught up with the file reads once more to
// the end the file has at that moment: lines written just before the stop,
// whose change the reader has not taken yet (it may be pausing between
// reads), go out with this run instead of waiting for the next one.
Status Tail::WaitForChanges() {
  if (Dying()) return ReadToEndAndStop();
  if (!changes_) {
    off_t position = ::lseek(fd_, 0, SEEK_CUR);
    if (position < 0) return Status::Error(ErrnoText(errno));
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Status::Error(ErrnoText(errno));
    auto changes = watcher_->ChangeEvents(lifecycle_, position, FileIdentity{st.st_dev, st.st_ino}, fd_);
    if (!changes.ok()) return changes.status();
    changes_ = *changes;
  }
  if (Parkable()) {
    FileChanges::Change handed_back = FileChanges::Change::kNone;
    if (Status parked = ParkUntilNeeded(&handed_back); !parked.ok()) return parked;
    if (Dying()) return ReadToEndAndStop();
    if (handed_back != FileChanges::Change::kNone) return TakeChange(handed_back);
  }
  if (!PausedUntilNextRead()) return ReadToEndAndStop();
  const FileChanges::Change change = changes_->Wait(lifecycle_.DyingToken());
  change_taken_ = std::chrono::steady_clock::now();
  next_read_ = NextPacedRead(change_taken_, config_.ReadInterval, config_.ReadOrigin);
  if (Dying()) return ReadToEndAndStop();
  return TakeChange(change);
}

Status Tail::TakeChange(FileChanges::Change change) {
  switch (change) {
    case FileChanges::Change::kModified:
      return Status::OK();
    case FileChanges::Change::kTruncated:
      return ReopenTruncated();
    case FileChanges::Change::kDeleted:
      return ReopenDeleted();
    case FileChanges::Change::kNone:
      break;
  }
  return ErrStop();
}

bool Tail::Parkable() const {
  return config_.Scheduler != nullptr && config_.InlineConsumer && config_.Follow &&
         config_.ReadInterval > std::chrono::milliseconds::zero();
}

Status Tail::ParkUntilNeeded(FileChanges::Change* change) {
  if (!config_.Scheduler->Park(*this, next_read_)) return Status::OK();
  {
    std::stop_callback hand_back(lifecycle_.DyingToken(),
                                 [this] { config_.Scheduler->HandBack(*this); });
    config_.Scheduler->WaitUntilHandedBack(*this);
  }
  *change = std::exchange(handed_back_, FileChanges::Change::kNone);
  return std::exchange(park_error_, Status::OK());
}

// A parked file is read here only when one read takes all that is new and
// nothing waits for an acknowledgement, so that neither the hold-back nor a
// full queue can make this thread wait; anything else is handed back.
bool Tail::ServeParked() {
  if (Dying() || line_bytes_.load() != 0) return false;
  const FileChanges::Change change = changes_->Take();
  const auto now = std::chrono::steady_clock::now();
  // A file that stayed quiet for a whole pause goes back to its own thread,
  // which waits for its next change and reads that at once, as an unparked
  // tailer does: kept here, a burst after a quiet spell would wait for the
  // next paced read, and an idle file would cost a look every pause. A paced
  // read may come sooner than a whole pause after the last change taken, and
  // finding nothing then says little.
  if (change == FileChanges::Change::kNone && now - change_taken_ >= config_.ReadInterval) {
    return false;
  }
  next_read_ = NextPacedRead(now, config_.ReadInterval, config_.ReadOrigin);
  if (change == FileChanges::Change::kNone) return true;
  change_taken_ = now;
  const int64_t unread = watcher_->Size() - Offset();
  const int64_t one_read = std::min<int64_t>(kBufferSize / 2, config_.MaxLineSize);
  if (change != FileChanges::Change::kModified || unread > one_read) {
    handed_back_ = change;
    return false;
  }
  Status read = SendUntilEnd(/*file_ended=*/false);
  Publish();
  if (read.ok()) read = RewindAtEnd();
  if (read.ok()) return true;
  park_error_ = std::move(read);
  return false;
}

// The pause comes before the change is taken, so that a truncation or a
// deletion that arrives meanwhile is still taken before a modification.
// False when the tailer is stopped first.
bool Tail::PausedUntilNextRead() {
  const std::stop_token dying = lifecycle_.DyingToken();
  if (std::chrono::steady_clock::now() < next_read_) {
    std::stop_callback wake(dying, [this] { pace_wake_.Wake(); });
    while (!dying.stop_requested() && std::chrono::steady_clock::now() < next_read_) {
      const uint32_t epoch = pace_wake_.Epoch();
      if (dying.stop_requested()) break;
      pace_wake_.SleepUntil(epoch, next_read_);
    }
  }
  return !dying.stop_requested();
}

std::chrono::steady_clock::time_point NextPacedRead(
    std::chrono::steady_clock::time_point taken, std::chrono::milliseconds interval,
    std::optional<std::chrono::steady_clock::time_point> origin) {
  if (!origin || interval <= std::chrono::milliseconds::zero()) return taken + interval;
  // The instants before the origin count as well: the pause never exceeds
  // one interval, wherever the origin lies.
  auto into_interval = (taken - *origin) % interval;
  if (into_interval < into_interval.zero()) into_interval += interval;
  return taken - into_interval + interval;
}

Status Tail::ReadToEndAndStop() {
  if (Status sent = SendUntilEnd(/*file_ended=*/false); !sent.ok()) return sent;
  if (Status rewound = RewindAtEnd(); !rewound.ok()) return rewound;
  return ErrStop();
}

Status Tail::SendUntilEnd(bool file_ended) {
  const auto mode = file_ended ? TailReader::Mode::kFinishRecords : TailReader::Mode::kFollow;
  std::string unit;
  while (true) {
    switch (reader_->Read(mode, unit)) {
      case TailReader::Got::kUnit:
        SendLine(std::move(unit));
        break;
      case TailReader::Got::kError:
        return ReadFailed();
      case TailReader::Got::kEof:
        return Status::OK();
    }
  }
}

// A partial last line is read again from its start once the file grows.
Status Tail::RewindAtEnd() {
  if (Status rewound = reader_->Rewind(); !rewound.ok()) {
    return Status::Error(fmt::format("Seek error on {}: {}", filename_, rewound.message()));
  }
  return Status::OK();
}

Status Tail::ReadFailed() const {
  return Status::Error(fmt::format("Error reading {}: {}", filename_, reader_->error()));
}

// The truncated content is gone, and with it a record still being assembled
// (the reader keeps none in memory while waiting): it is dropped. The watch
// is renewed because the path may name another file by now.
Status Tail::ReopenTruncated() {
  logger_->Printf("Re-opening truncated file {} ...", filename_);
  changes_.reset();
  offset_ = 0;
  if (Status opened = Reopen(nullptr); !opened.ok()) return opened;
  logger_->Printf("Successfully reopened truncated {}", filename_);
  OpenReader();
  return Status::OK();
}

// The old file is still open and can no longer grow through its path: read
// it to its end first, so that lines written just before it was moved away
// and a record still being assembled are delivered, not lost.
Status Tail::ReopenDeleted() {
  changes_.reset();
  if (Status sent = SendUntilEnd(/*file_ended=*/true); !sent.ok()) return sent;
  if (!config_.ReOpen) {
    logger_->Printf("Stopping tail as file no longer exists: {}", filename_);
    return ErrStop();
  }
  logger_->Printf("Re-opening moved/deleted file {} ...", filename_);
  if (Status opened = Reopen(nullptr); !opened.ok()) return opened;
  logger_->Printf("Successfully reopened {}", filename_);
  offset_ = 0;
  OpenReader();
  return Status::OK();
}

Result<std::unique_ptr<Tail>> TailFile(std::string filename, Config config) {
  if (config.ReOpen && !config.Follow) Fatal("cannot set ReOpen without Follow.");
  std::unique_ptr<Tail> tail(new Tail(std::move(filename), std::move(config)));
  tail->watcher_ = tail->config_.Poll ? NewPollingFileWatcher(tail->filename_)
                                      : NewInotifyFileWatcher(tail->filename_);
  if (tail->config_.MustExist) {
    Result<int> opened = OpenFile(tail->filename_);
    if (!opened.ok()) return opened.status();
    tail->fd_ = *opened;
  }
  std::unique_ptr<RE2> regex;
  if (!tail->config_.Regex.empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    regex = std::make_unique<RE2>(tail->config_.Regex, options);
    // A pattern that does not compile makes every line a record of its own.
    if (!regex->ok()) regex = std::make_unique<RE2>("");
  }
  tail->reader_ = std::make_unique<TailReader>(*tail, std::move(regex));
  tail->thread_ = std::thread([t = tail.get()] { t->Run(); });
  return tail;
}

}  // namespace vorpel::tail
