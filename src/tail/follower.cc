#include "tail/follower.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>

#include "tail/open_file.h"

namespace vorpel::tail {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
// With a rate limit the file is read in small steps, so the limit is paid
// evenly rather than a whole buffer at a time.
constexpr size_t kLimitedReadSize = 4096;


ssize_t ReadRetrying(int fd, char* buffer, size_t size) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

// FNV-1a: identities are stored across restarts and builds, so the hash must
// not depend on the standard library's choice.
uint64_t StableHash(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// The first `length` bytes of the file into `head`; false when it no longer
// has that many.
bool ReadHead(int fd, char* head, uint32_t length) {
  ssize_t n;
  do {
    n = ::pread(fd, head, length, 0);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(length);
}

// The hash of the first `length` bytes of the file, or nothing when it no
// longer has that many. An empty head is hashed as 0, as the follower keeps
// it before it has seen a byte, and as identities of empty files are stored.
std::optional<uint64_t> HeadHash(int fd, uint32_t length) {
  if (length == 0) return 0;
  char head[kFingerprintLength];
  if (!ReadHead(fd, head, length)) return std::nullopt;
  return StableHash(std::string_view(head, length));
}

std::optional<uint64_t> HeadHashAt(const std::string& path, uint32_t length) {
  const int fd = OpenFile(path).fd;
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<uint64_t> hash;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) hash = HeadHash(fd, length);
  ::close(fd);
  return hash;
}

std::filesystem::path ParentOf(const std::string& path) {
  const std::filesystem::path file(path);
  return file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
}

// Opening a FIFO for reading waits for a writer, and a device or a procfs or
// sysfs file reads without end or without a size: none of them is a log.
std::string NotALogFile(int fd, const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "is a directory";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  struct statfs fs {};
  if (::fstatfs(fd, &fs) == 0 &&
      (fs.f_type == PROC_SUPER_MAGIC || fs.f_type == SYSFS_MAGIC)) {
    return "is a kernel pseudo-file";
  }
  return {};
}

}  // namespace

std::optional<FileIdentity> IdentityAt(const std::string& path, uint32_t head_length) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const uint32_t length = std::min(head_length, kFingerprintLength);
  const auto hash = HeadHashAt(path, length);
  if (!hash) return std::nullopt;
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), *hash,
                      length};
}

bool StillAt(const std::string& path, const FileIdentity& stored) {
  const auto now = IdentityAt(path, stored.head_length);
  return now && now->SameFile(stored) && now->head_hash == stored.head_hash;
}

std::string FindPrevious(const std::string& path, const FileIdentity& identity, int64_t size) {
  const std::filesystem::path followed(path);
  std::error_code error;
  std::filesystem::directory_iterator entries(ParentOf(path), error);
  if (error) return {};
  std::string copy;
  for (const auto& entry : entries) {
    if (entry.path().filename() == followed.filename()) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < size) {
      continue;
    }
    const auto hash = HeadHashAt(entry.path(), identity.head_length);
    if (!hash || *hash != identity.head_hash) continue;
    if (static_cast<uint64_t>(st.st_dev) == identity.device &&
        static_cast<uint64_t>(st.st_ino) == identity.inode) {
      return entry.path();
    }
    // An empty head matches every file: only the inode can tell then.
    if (copy.empty() && identity.head_length > 0) copy = entry.path();
  }
  return copy;
}

const char* FollowStateName(FollowState state) {
  switch (state) {
    case FollowState::kWaiting:
      return "waiting";
    case FollowState::kFollowing:
      return "following";
    case FollowState::kFailed:
      return "failed";
  }
  return "failed";
}

Follower::Follower(std::string path, FollowerOptions options)
    : path_(std::move(path)), options_(std::move(options)), clock_(*options_.clock) {
  if (!options_.regex.empty()) {
    regex_ = std::make_unique<RE2>(options_.regex, RE2::Quiet);
    if (!regex_->ok()) regex_.reset();
  }
  tokens_at_ = clock_.Now();
}

Follower::~Follower() {
  Close();
  for (const Generation& generation : later_) ::close(generation.fd);
}

FollowState Follower::State() const {
  std::lock_guard lock(status_mu_);
  return state_;
}

std::string Follower::Reason() const {
  std::lock_guard lock(status_mu_);
  return reason_;
}

void Follower::SetState(FollowState state, std::string reason) {
  std::lock_guard lock(status_mu_);
  state_ = state;
  reason_ = std::move(reason);
}

std::vector<std::string> Follower::WatchPaths() const {
  std::vector<std::string> paths{path_};
  char target[PATH_MAX];
  if (::realpath(path_.c_str(), target) != nullptr && path_ != target) paths.emplace_back(target);
  return paths;
}

void Follower::Start(std::optional<int64_t> offset) {
  started_ = true;
  if (!Open(path_, /*from_start=*/false)) {
    if (State() == FollowState::kWaiting) {
      options_.logger->Printf("Waiting for {} to appear...", path_);
    }
    return;
  }
  SeekTo(offset);
}

void Follower::SeekTo(std::optional<int64_t> offset) {
  const int64_t size = seen_size_;
  int64_t position = offset ? std::min(*offset, size) : size;
  offset_.store(std::max<int64_t>(position, 0));
  if (::lseek(fd_, offset_.load(), SEEK_SET) < 0) offset_.store(0);
  // Starting inside a line would hand over its end as a line of its own.
  if (position > 0) {
    char before = '\n';
    if (::pread(fd_, &before, 1, position - 1) == 1 && before != '\n') skip_broken_line_ = true;
  }
}

void Follower::StartFrom(const std::string& previous, int64_t offset) {
  started_ = true;
  if (!Open(previous, /*from_start=*/false)) {
    Start(0);
    return;
  }
  on_previous_ = true;
  SeekTo(offset);
}

// A file that cannot be followed now may be later (a link replaced by the
// file itself, or given to the right owner): every read tries again.
bool Follower::Open(const std::string& path, bool from_start) {
  OpenedFile opened = OpenFile(path, O_NOATIME);
  if (opened.fd < 0 && opened.error == EPERM) opened = OpenFile(path);
  if (opened.fd >= 0) return Adopt(opened.fd, path, from_start);
  if (!opened.refused.empty()) {
    Fail(std::move(opened.refused));
  } else if (opened.error == ENOENT) {
    SetState(FollowState::kWaiting, "no such file");
  } else {
    Fail(fmt::format("open {}: {}", path, std::strerror(opened.error)));
  }
  return false;
}

// Said once for as long as the same reason lasts, not at every try.
void Follower::Fail(std::string reason) {
  if (State() != FollowState::kFailed || Reason() != reason) {
    options_.logger->Warnf("Not following {}: {}", path_, reason);
  }
  SetState(FollowState::kFailed, std::move(reason));
}

bool Follower::Adopt(int fd, const std::string& path, bool from_start) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Fail(fmt::format("stat {}: {}", path, std::strerror(errno)));
    ::close(fd);
    return false;
  }
  if (std::string why = NotALogFile(fd, st); !why.empty()) {
    Fail(fmt::format("{} {}", path, why));
    ::close(fd);
    return false;
  }
  fd_ = fd;
  identity_ = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0, 0,
                           ++generation_};
  seen_size_ = st.st_size;
  seen_mtime_ = st.st_mtim;
  size_.store(st.st_size, std::memory_order_relaxed);
  UpdateFingerprint(st.st_size);
  partial_.clear();
  record_.clear();
  record_open_ = false;
  skip_broken_line_ = false;
  if (from_start) offset_.store(0);
  last_growth_ = clock_.Now();
  SetState(FollowState::kFollowing, {});
  return true;
}

void Follower::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  size_.store(-1, std::memory_order_relaxed);
}

void Follower::UpdateFingerprint(int64_t size) {
  const auto length = static_cast<uint32_t>(std::min<int64_t>(size, kFingerprintLength));
  if (length <= identity_.head_length) return;
  if (auto hash = HeadHash(fd_, length)) {
    identity_.head_hash = *hash;
    identity_.head_length = length;
  }
}

// The path is looked at by name for a rotation; the open file by its size
// and head for a truncation, including one written past the old position
// before this look.
// Whether the path still names the newest generation held open.
Follower::Look Follower::LookAtPath() const {
  struct stat at_path {};
  if (::stat(path_.c_str(), &at_path) != 0) return Look::kGone;
  const FileIdentity& newest = later_.empty() ? identity_ : later_.back().identity;
  if (static_cast<uint64_t>(at_path.st_dev) != newest.device ||
      static_cast<uint64_t>(at_path.st_ino) != newest.inode) {
    return Look::kReplaced;
  }
  return Look::kSame;
}

Follower::Look Follower::LookAtFile(bool look_at_path) {
  if (look_at_path) {
    if (const Look at_path = LookAtPath(); at_path != Look::kSame) return at_path;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Look::kGone;
  const int64_t read_to = Offset() + static_cast<int64_t>(partial_.size() + record_.size());
  size_.store(st.st_size, std::memory_order_relaxed);
  if (st.st_size < read_to) return Look::kTruncated;
  const bool changed = st.st_size != seen_size_ || st.st_mtim.tv_sec != seen_mtime_.tv_sec ||
                       st.st_mtim.tv_nsec != seen_mtime_.tv_nsec;
  seen_size_ = st.st_size;
  seen_mtime_ = st.st_mtim;
  if (changed && identity_.head_length > 0 && !HeadUnchanged()) return Look::kTruncated;
  if (changed) UpdateFingerprint(st.st_size);
  return Look::kSame;
}

// The stored hash is slow to compute byte by byte, and a busy file's head is
// checked at every look: once the head matched it, later looks compare a
// quicker hash of the same bytes.
bool Follower::HeadUnchanged() {
  char head[kFingerprintLength];
  if (!ReadHead(fd_, head, identity_.head_length)) return false;
  const std::string_view bytes(head, identity_.head_length);
  const uint64_t quick = std::hash<std::string_view>{}(bytes);
  if (quick_head_.stable_hash == identity_.head_hash &&
      quick_head_.length == identity_.head_length) {
    return quick == quick_head_.hash;
  }
  if (StableHash(bytes) != identity_.head_hash) return false;
  quick_head_ = {identity_.head_hash, identity_.head_length, quick};
  return true;
}

// What was read past the offset belonged to the old content: a line cut by
// the truncation is never handed over. What the old content held past the
// read position is read from its copy first, when one is beside the file.
void Follower::ReadFromStart(Units& units) {
  options_.logger->Printf("Re-opening truncated file {} ...", path_);
  const int64_t read_to = Offset() + static_cast<int64_t>(partial_.size() + record_.size());
  if (read_to > 0 && identity_.head_length > 0) ReadRestFromCopy(read_to, units);
  if (record_open_) EmitRecord(units);
  partial_.clear();
  record_.clear();
  record_open_ = false;
  skip_broken_line_ = false;
  offset_.store(0);
  identity_.head_length = 0;
  identity_.head_hash = 0;
  identity_.generation = ++generation_;
  ::lseek(fd_, 0, SEEK_SET);
  struct stat st {};
  if (::fstat(fd_, &st) == 0) {
    seen_size_ = st.st_size;
    seen_mtime_ = st.st_mtim;
    UpdateFingerprint(st.st_size);
  }
  options_.logger->Printf("Successfully reopened truncated {}", path_);
}

// A copy-and-truncate rotation leaves the old content, written up to the
// copy, in a file of the same directory whose head is the followed file's
// old head. Lines written after the last read and before the copy are only
// there.
void Follower::ReadRestFromCopy(int64_t read_to, Units& units) {
  const std::filesystem::path path(path_);
  std::error_code error;
  std::filesystem::directory_iterator entries(ParentOf(path_), error);
  if (error) return;
  // Older copies of the same generation may be there too: the newest holds most.
  std::filesystem::path copy;
  struct timespec newest {};
  for (const auto& entry : entries) {
    if (entry.path().filename() == path.filename()) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < read_to) continue;
    if (!copy.empty() && (st.st_mtim.tv_sec < newest.tv_sec ||
                          (st.st_mtim.tv_sec == newest.tv_sec && st.st_mtim.tv_nsec <= newest.tv_nsec))) {
      continue;
    }
    const int fd = OpenFile(entry.path()).fd;
    if (fd < 0) continue;
    const auto hash = HeadHash(fd, identity_.head_length);
    ::close(fd);
    if (hash && *hash == identity_.head_hash) {
      copy = entry.path();
      newest = st.st_mtim;
    }
  }
  if (copy.empty()) return;
  int fd = OpenFile(copy).fd;
  if (fd < 0) return;
  if (::lseek(fd, read_to, SEEK_SET) == read_to) {
    options_.logger->Printf("Reading the rest of {} from its copy {}", path_, copy.string());
    std::swap(fd, fd_);
    while (ReadBytes(kBufferSize * 16, units)) {
    }
    std::swap(fd, fd_);
  }
  ::close(fd);
}

Follower::Progress Follower::Read(size_t budget, Units& units, bool look_at_path) {
  Progress progress;
  if (!started_) Start(std::nullopt);
  if (fd_ < 0 && !later_.empty()) {
    MoveToNextGeneration(units);
    if (fd_ < 0) return progress;
  } else if (fd_ < 0) {
    if (!Open(path_, /*from_start=*/true)) return progress;
  } else {
    const Look look = LookAtFile(look_at_path || on_previous_);
    on_previous_ = false;
    switch (look) {
      case Look::kSame:
        break;
      case Look::kTruncated:
        ReadFromStart(units);
        break;
      case Look::kGone:
      case Look::kReplaced:
        // What the old file still holds comes first, read in turns like any
        // other, then the new one from its first byte.
        if (!draining_) options_.logger->Printf("Re-opening moved/deleted file {} ...", path_);
        draining_ = true;
        if (look == Look::kReplaced) HoldNextGeneration();
        break;
    }
  }
  const auto now = clock_.Now();
  const size_t allowed = Allowance(now, budget);
  if (allowed == 0) {
    progress.look_by = now + RefillTime();
    return progress;
  }
  progress.more = ReadBytes(allowed, units);
  if (draining_ && !progress.more && fd_ >= 0) {
    MoveToNextGeneration(units);
    progress.more = fd_ >= 0;
    return progress;
  }
  if (allowed < budget && progress.more) {
    progress.more = false;
    progress.look_by = now + RefillTime();
  }
  if (record_open_ && options_.record_timeout.count() > 0) {
    const auto quiet_until = last_growth_ + options_.record_timeout;
    if (now < quiet_until) {
      progress.look_by = std::min(progress.look_by, quiet_until);
    } else if (partial_.empty()) {
      EmitRecord(units);
    }
    // Past the quiet period with a line not yet ended, the record waits for
    // the rest of that line, which may still belong to it: only a change of
    // the file can end the wait, so no look is asked for. Asking for one at
    // the quiet period's end, long past, would run the file again at once,
    // over and over, until the line ends.
  }
  return progress;
}

// The bucket holds at most a second's worth, and starts empty, so the limit
// applies from the first byte.
size_t Follower::Allowance(engine::Clock::time_point now, size_t budget) {
  if (options_.read_limit <= 0) return budget;
  const double rate = static_cast<double>(options_.read_limit);
  tokens_ = std::min(rate, tokens_ + rate * std::chrono::duration<double>(now - tokens_at_).count());
  tokens_at_ = now;
  if (tokens_ < 1) return 0;
  const size_t allowed = std::min<size_t>(budget, static_cast<size_t>(tokens_));
  return std::min(allowed, kLimitedReadSize);
}

engine::Clock::duration Follower::RefillTime() const {
  const double rate = static_cast<double>(options_.read_limit);
  const double step = std::min(rate, static_cast<double>(kLimitedReadSize));
  const auto wait = std::chrono::duration_cast<engine::Clock::duration>(
      std::chrono::duration<double>(step / rate));
  return std::clamp<engine::Clock::duration>(wait, std::chrono::milliseconds(10),
                                             std::chrono::seconds(1));
}

bool Follower::ReadBytes(size_t budget, Units& units) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(kBufferSize);
  size_t left = budget;
  while (left > 0) {
    const size_t want = std::min(left, kBufferSize);
    const ssize_t n = ReadRetrying(fd_, buffer_.get(), want);
    if (n < 0) {
      if (errno == EAGAIN) return false;
      SetState(FollowState::kFailed, fmt::format("read {}: {}", path_, std::strerror(errno)));
      return false;
    }
    if (n == 0) return false;
    if (options_.read_limit > 0) tokens_ -= static_cast<double>(n);
    last_growth_ = clock_.Now();
    Take(buffer_.get(), static_cast<size_t>(n), units);
    left -= static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) return false;
  }
  return true;
}

void Follower::Finish(Units& units, bool with_record) {
  if (fd_ < 0) return;
  while (ReadBytes(kBufferSize * 16, units)) {
  }
  if (with_record && record_open_) EmitRecord(units);
}

// Only the path: the open file's own look is left to the next read, which
// tells a truncation by the change it sees since the last one.
void Follower::LookForRotation() {
  if (fd_ < 0 || !started_ || LookAtPath() != Look::kReplaced) return;
  draining_ = true;
  HoldNextGeneration();
}

void Follower::HoldNextGeneration() {
  if (later_.size() + 1 >= kMaxGenerations) {
    if (!warned_generations_) {
      warned_generations_ = true;
      options_.logger->Warnf(
          "{}: {} rotated generations wait to be read; newer ones are not held open and may be "
          "skipped",
          path_, later_.size() + 1);
    }
    return;
  }
  // A file that may not be followed is not held: the path is opened again
  // once the generations before it are read, and refused then, said why.
  const int fd = OpenFile(path_).fd;
  if (fd < 0) return;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !NotALogFile(fd, st).empty()) {
    ::close(fd);
    return;
  }
  later_.push_back(Generation{
      fd, path_,
      FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0, 0}});
}

void Follower::MoveToNextGeneration(Units& units) {
  if (record_open_) EmitRecord(units);
  Close();
  draining_ = false;
  if (later_.empty()) {
    if (!Open(path_, /*from_start=*/true)) return;
  } else {
    Generation next = later_.front();
    later_.erase(later_.begin());
    if (!Adopt(next.fd, next.path, /*from_start=*/true)) return;
    draining_ = !later_.empty();
  }
  options_.logger->Printf("Successfully reopened {}", path_);
}

void Follower::FlushRecord(Units& units) {
  if (record_open_) EmitRecord(units);
}

void Follower::Take(const char* data, size_t size, Units& units) {
  const size_t max_line = static_cast<size_t>(std::max<int64_t>(options_.max_line_size, 1));
  while (size > 0) {
    const void* newline = std::memchr(data, '\n', size);
    const size_t length = newline ? static_cast<const char*>(newline) - data + 1 : size;
    std::string_view piece(data, length);
    data += length;
    size -= length;
    if (skip_broken_line_) {
      Advance(piece.size());
      if (newline) skip_broken_line_ = false;
      continue;
    }
    if (!newline) {
      partial_.append(piece);
      // A line without its end is held in memory; past the bound it goes
      // out in pieces, so no file can make it grow without limit.
      while (partial_.size() >= max_line) {
        if (!warned_long_line_) {
          warned_long_line_ = true;
          options_.logger->Warnf("{}: a line longer than {} bytes is handed over in pieces",
                                 path_, max_line);
        }
        std::string head = partial_.substr(0, max_line);
        partial_.erase(0, max_line);
        TakeLine(head, /*complete=*/false, units);
      }
      continue;
    }
    if (partial_.empty()) {
      TakeLine(piece, /*complete=*/true, units);
    } else {
      partial_.append(piece);
      std::string line = std::move(partial_);
      partial_.clear();
      TakeLine(line, /*complete=*/true, units);
    }
  }
}

void Follower::TakeLine(std::string_view line, bool complete, Units& units) {
  if (!regex_) {
    Advance(line.size());
    units.emplace_back(line);
    MarkUnitEnd();
    return;
  }
  const bool starts = complete && RE2::PartialMatch(line, *regex_);
  if (starts) {
    if (record_open_) EmitRecord(units);
    record_open_ = true;
    record_.assign(line);
    return;
  }
  if (!record_open_) {
    Advance(line.size());  // lines before the first start line are dropped
    return;
  }
  record_.append(line);
  if (record_.size() >= static_cast<size_t>(std::max<int64_t>(options_.max_line_size, 1))) {
    EmitRecord(units);
  }
}

void Follower::EmitRecord(Units& units) {
  Advance(record_.size());
  std::string record = std::move(record_);
  record_.clear();
  record_open_ = false;
  units.push_back(std::move(record));
  MarkUnitEnd();
}

void Follower::MarkUnitEnd() {
  if (options_.track_positions) unit_ends_.push_back(Position{identity_, Offset()});
}


}  // namespace vorpel::tail
