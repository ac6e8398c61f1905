#include "core/logfile/pattern_entry.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "discovery/scan.h"
#include "log/log.h"
#include "tail/open_file.h"

namespace vorpel::core::logfile {

using engine::Clock;

namespace {

// A pipeline that was closed is looked at this often until it has finished.
constexpr auto kEndingLook = std::chrono::milliseconds(200);

std::chrono::seconds ScanIntervalOf(const FileSettings& settings) {
  const int64_t seconds = settings->GetInt("scan_interval");
  return std::chrono::seconds(seconds > 0 ? seconds : kDefaultScanIntervalSeconds);
}

size_t MaxFilesOf(const FileSettings& settings) {
  const int64_t files = settings->GetInt("max_files");
  return static_cast<size_t>(files > 0 ? files : kDefaultMaxFiles);
}

// The directory of names that appeared, opened by the rule on links, for
// each of its names in turn: its watch was set by its name, so a link
// planted on the way since the walk saw it may have led the watch into a
// directory only root may read, whose names must not be followed or shown.
class AppearedIn {
 public:
  AppearedIn() = default;
  ~AppearedIn() { Close(); }
  AppearedIn(const AppearedIn&) = delete;
  AppearedIn& operator=(const AppearedIn&) = delete;

  // A descriptor of `directory`, or -1 when it cannot be reached by the rule.
  int Open(std::string_view directory) {
    if (directory == path_) return fd_;
    Close();
    path_ = directory;
    fd_ = tail::OpenFile(path_, O_DIRECTORY).fd;
    return fd_;
  }

 private:
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  std::string path_;
  int fd_ = -1;
};

std::vector<std::string> ExcludesOf(const FileSettings& settings) {
  std::vector<std::string> entries;
  const nlohmann::json all = settings->Snapshot();
  auto it = all.find("exclude");
  if (it == all.end() || !it->is_array()) return entries;
  for (const auto& entry : *it) {
    if (entry.is_string()) entries.push_back(entry.get<std::string>());
  }
  return entries;
}

}  // namespace

std::chrono::seconds CleanRemovedOf(const FileSettings& settings) {
  if (!settings->HasNumber("clean_removed")) return std::chrono::seconds(kDefaultCleanRemovedSeconds);
  return std::chrono::seconds(std::max<int64_t>(settings->GetInt("clean_removed"), 0));
}

Result<std::unique_ptr<PatternEntry>> PatternEntry::Make(FileSettings settings,
                                                         const PipelineContext& context,
                                                         FileClaims& claims) {
  auto pattern = discovery::Pattern::Parse(settings->Get("file_name"));
  if (!pattern.ok()) return pattern.status();
  auto excludes = discovery::Excludes::Parse(ExcludesOf(settings));
  if (!excludes.ok()) return excludes.status();
  return std::unique_ptr<PatternEntry>(new PatternEntry(std::move(settings), std::move(pattern).value(),
                                                        std::move(excludes).value(), context, claims));
}

PatternEntry::PatternEntry(FileSettings settings, discovery::Pattern pattern,
                           discovery::Excludes excludes, const PipelineContext& context,
                           FileClaims& claims)
    : settings_(std::move(settings)),
      pattern_(std::move(pattern)),
      excludes_(std::move(excludes)),
      context_(context),
      claims_(claims),
      clock_(*context.clock),
      read_from_head_(settings_->GetBool("read_from_head")),
      scan_interval_(ScanIntervalOf(settings_)),
      clean_removed_(CleanRemovedOf(settings_)),
      max_files_(MaxFilesOf(settings_)) {}

PatternEntry::~PatternEntry() {
  for (auto& pipeline : Stop()) {
    pipeline->AsyncClose();
    pipeline->WaitFinished();
  }
}

void PatternEntry::Waker::Wake() {
  std::lock_guard lock(mu);
  if (handle != nullptr) engine->Schedule(handle);
}

void PatternEntry::Waker::Off() {
  std::lock_guard lock(mu);
  handle = nullptr;
}

void PatternEntry::Start() {
  if (handle_ != nullptr) return;
  handle_ = context_.engine->AddListener(this, {});
  {
    std::lock_guard lock(waker_->mu);
    waker_->engine = context_.engine;
    waker_->handle = handle_;
  }
  context_.engine->Schedule(handle_);
}

std::vector<std::unique_ptr<LogFile>> PatternEntry::Stop() {
  std::vector<std::unique_ptr<LogFile>> pipelines;
  if (handle_ == nullptr) return pipelines;
  waker_->Off();
  context_.engine->Remove(std::exchange(handle_, nullptr));
  for (auto& pipeline : ending_) claims_.Release(pipeline->Filename(), clean_removed_);
  pipelines = std::move(ending_);
  std::lock_guard lock(mu_);
  for (auto& [path, pipeline] : files_) {
    claims_.Release(path, clean_removed_);
    pipelines.push_back(std::move(pipeline));
  }
  files_.clear();
  return pipelines;
}

std::vector<LogFileStats> PatternEntry::Stats() const {
  std::lock_guard lock(mu_);
  std::vector<LogFileStats> stats;
  stats.reserve(files_.size());
  for (const auto& [path, pipeline] : files_) {
    stats.push_back(pipeline->Stats());
    stats.back().pattern = pattern_.text();
  }
  return stats;
}

PatternStats PatternEntry::Counts() const {
  std::lock_guard lock(mu_);
  return {pattern_.text(), files_.size(), max_files_, not_followed_};
}

Clock::time_point PatternEntry::Run(engine::Turn& turn) {
  const Clock::time_point now = clock_.Now();
  EndGone();
  if (!scanned_ || turn.path_changed || now >= next_scan_) {
    Rescan(now);
  } else {
    Appeared(turn.appeared, now);
  }
  return ending_.empty() ? next_scan_ : std::min(next_scan_, now + kEndingLook);
}

// The files there at the first scan started as named files do; every later
// match is new and read whole.
void PatternEntry::Rescan(Clock::time_point now) {
  discovery::ScanResult found = discovery::Scan(pattern_, excludes_, &scan_memory_);
  const bool from_head = scanned_ || read_from_head_;
  scanned_ = true;
  next_scan_ = now + scan_interval_;
  uint64_t left_out = 0;
  for (const std::string& path : found.files) left_out += Follow(path, from_head) ? 0 : 1;
  LeftOut(left_out, /*since_the_scan=*/false);
  // Also when they are the same: the engine watches those it could not
  // watch before, such as those past its cap when others have gone since.
  if (found.directories != directories_) directories_ = std::move(found.directories);
  context_.engine->Relisten(handle_, directories_);
  if (found.cut != cut_ && !found.cut.empty()) {
    static_cast<void>(log::Log().Warn(
        fmt::format("pattern {}: part of the tree is not looked at: {}", pattern_.text(), found.cut)));
  }
  cut_ = std::move(found.cut);
}

// A new directory may hold matches already, made before its watch was:
// the pattern is looked for again.
void PatternEntry::Appeared(const std::vector<std::string>& paths, Clock::time_point now) {
  AppearedIn directory;
  uint64_t left_out = 0;
  for (const std::string& path : paths) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) continue;
    const int fd = directory.Open(slash == 0 ? "/" : std::string_view(path).substr(0, slash));
    struct stat st {};
    // A link in the name's last part is the follower's to judge, as at a scan.
    if (fd < 0 || ::fstatat(fd, path.c_str() + slash + 1, &st, 0) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (pattern_.CanLeadToMatch(path)) {
        Rescan(now);
        return;
      }
      continue;
    }
    if (!S_ISREG(st.st_mode) || !pattern_.Matches(path) || excludes_.Excluded(path)) continue;
    left_out += Follow(path, /*from_head=*/true) ? 0 : 1;
  }
  LeftOut(left_out, /*since_the_scan=*/true);
}

// A scan counts the matches left out anew; a name that appears since adds
// to that count. The log says it once for the entry, not at every scan.
void PatternEntry::LeftOut(uint64_t matches, bool since_the_scan) {
  {
    std::lock_guard lock(mu_);
    not_followed_ = since_the_scan ? not_followed_ + matches : matches;
  }
  if (matches == 0 || std::exchange(said_full_, true)) return;
  static_cast<void>(log::Log().Warn(
      fmt::format("pattern {}: max_files of {} files is reached: further matches are not "
                  "followed until followed files are gone",
                  pattern_.text(), max_files_)));
}

bool PatternEntry::Follow(const std::string& path, bool from_head) {
  {
    std::lock_guard lock(mu_);
    if (files_.contains(path)) return true;
    if (files_.size() + ending_.size() >= max_files_) return false;
  }
  if (!claims_.Claim(path)) {
    if (unfollowable_.insert(path).second) {
      log::Log().Debugc([&] {
        return fmt::format("pattern {}: {} is followed already by another entry", pattern_.text(), path);
      });
    }
    return true;
  }
  auto pipeline = NewLogFile(path, settings_, context_);
  if (!pipeline.ok()) {
    claims_.Release(path, std::chrono::seconds(0));
    if (unfollowable_.insert(path).second) {
      static_cast<void>(log::Log().Error(fmt::format("pattern {}: can't follow {}: {}",
                                                     pattern_.text(), path,
                                                     pipeline.status().message())));
    }
    return true;
  }
  std::unique_ptr<LogFile> file = std::move(pipeline).value();
  file->FoundBy(pattern_.text(), from_head, [waker = waker_] { waker->Wake(); });
  context_.quit_wg->Add(1);
  if (Status started = file->Tail(); !started.ok()) {
    context_.quit_wg->Done();
    claims_.Release(path, std::chrono::seconds(0));
    static_cast<void>(log::Log().Error(
        fmt::format("pattern {}: can't follow {}: {}", pattern_.text(), path, started.message())));
    return true;
  }
  unfollowable_.erase(path);
  std::lock_guard lock(mu_);
  files_.emplace(path, std::move(file));
  return true;
}

// A gone file's pipeline is closed, and freed once it has finished, its
// last offset saved: only then is its path released, so that its stored
// keys go after "clean_removed". It is freed only while the engine does not
// hold a run of it: that run may be in this worker's own batch, after this
// one, and freeing waits for it.
void PatternEntry::EndGone() {
  std::erase_if(ending_, [&](const std::unique_ptr<LogFile>& pipeline) {
    if (!pipeline->Finished() || pipeline->Busy()) return false;
    claims_.Release(pipeline->Filename(), clean_removed_);
    return true;
  });
  std::lock_guard lock(mu_);
  for (auto it = files_.begin(); it != files_.end();) {
    if (!it->second->Gone()) {
      ++it;
      continue;
    }
    it->second->AsyncClose();
    ending_.push_back(std::move(it->second));
    it = files_.erase(it);
  }
}

}  // namespace vorpel::core::logfile
