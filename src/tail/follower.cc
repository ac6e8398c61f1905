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

#include "tail/descriptors.h"
#include "tail/open_file.h"

namespace vorpel::tail {
namespace {

constexpr size_t kBufferSize = 64 * 1024;
// With a rate limit the file is read in small steps, so the limit is paid
// evenly rather than a whole buffer at a time.
constexpr size_t kLimitedReadSize = 4096;
// How often a file rotated away is looked at while its writer may still
// write to it: its changes show under a name that is not watched.
constexpr auto kDrainLook = std::chrono::milliseconds(500);
// After a truncation or a copy the file is looked at this often, for this long.
constexpr auto kTruncationLook = std::chrono::milliseconds(100);
constexpr auto kTruncationWatch = std::chrono::seconds(2);
// While descriptors are short, a file unchanged this long gives its own
// back; one waiting for a descriptor tries again this often.
constexpr auto kReleaseAfter = std::chrono::seconds(5);
constexpr auto kDescriptorRetry = std::chrono::seconds(1);

std::chrono::system_clock::time_point ModifiedAt(const struct timespec& mtime) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(mtime.tv_sec) + std::chrono::nanoseconds(mtime.tv_nsec)));
}

// Without touching its access time where the owner allows it; root may not
// ask that of another user's file on some filesystems.
OpenedFile OpenForReading(const std::string& path) {
  OpenedFile opened = OpenFile(path, O_NOATIME);
  if (opened.fd < 0 && opened.error == EPERM) opened = OpenFile(path);
  return opened;
}

bool SameFile(const struct stat& st, const FileIdentity& identity) {
  return static_cast<uint64_t>(st.st_dev) == identity.device &&
         static_cast<uint64_t>(st.st_ino) == identity.inode;
}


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
  DropCopy();
}

FollowState Follower::State() const {
  std::lock_guard lock(status_mu_);
  return state_;
}

std::string Follower::Reason() const {
  std::lock_guard lock(status_mu_);
  return reason_;
}

bool Follower::DirectoryMissing() const {
  std::lock_guard lock(status_mu_);
  return directory_missing_;
}

void Follower::SetState(FollowState state, std::string reason, bool directory_missing) {
  std::lock_guard lock(status_mu_);
  state_ = state;
  reason_ = std::move(reason);
  directory_missing_ = directory_missing;
}

// Looked at again at each try to open the file, so the reason follows the
// directory as it comes and goes.
void Follower::WaitForFile(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR)) {
    SetState(FollowState::kWaiting, fmt::format("no such directory: {}", dir), true);
  } else {
    SetState(FollowState::kWaiting, "no such file");
  }
}

std::vector<std::string> Follower::WatchPaths() const {
  std::vector<std::string> paths{path_};
  char target[PATH_MAX];
  if (::realpath(path_.c_str(), target) != nullptr && path_ != target) paths.emplace_back(target);
  return paths;
}

// A file there now but without a descriptor to spare starts, once it has
// one, where it would have started now: lines written meanwhile are read.
void Follower::Start(std::optional<int64_t> offset) {
  started_ = true;
  if (!Open(path_, /*from_start=*/false)) {
    if (short_of_descriptors_ || read_elsewhere_) {
      struct stat st {};
      if (!offset && ::stat(path_.c_str(), &st) == 0) offset = st.st_size;
      awaiting_ = Awaited{path_, offset.value_or(0)};
      offset_.store(awaiting_->offset);
      return;
    }
    if (State() == FollowState::kWaiting) {
      options_.logger->Printf("Waiting for {} to appear...", path_);
    }
    return;
  }
  // What another follower read of this file is not read again.
  if (const auto left = LeftByOther()) offset = std::max(offset.value_or(seen_size_), *left);
  SeekTo(offset);
  if (options_.ignore_older.count() > 0 &&
      clock_.WallNow() - ModifiedAt(seen_mtime_) >= options_.ignore_older) {
    Release();
  }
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
  KeepReading(previous, offset);
  Start(0);
}

bool Follower::KeepReading(const std::string& previous, int64_t offset) {
  auto old = std::make_unique<Follower>(path_, options_);
  old->started_ = true;
  old->renamed_ = true;
  old->replaced_at_ = clock_.Now();
  old->owner_ = owner_;
  if (!old->Open(previous, /*from_start=*/false)) {
    options_.logger->Warnf(
        "{}: the renamed generation {} could not be opened: its bytes from offset {} on are not "
        "read",
        path_, previous, offset);
    return false;
  }
  old->SeekTo(offset);
  rotated_.push_back(std::move(old));
  return true;
}

std::vector<Position> Follower::Rotated() const {
  std::vector<Position> positions;
  positions.reserve(rotated_.size());
  for (const auto& old : rotated_) positions.push_back(Position{old->identity_, old->Offset()});
  return positions;
}

// A file that cannot be followed now may be later (a link replaced by the
// file itself, or given to the right owner): every read tries again.
bool Follower::Open(const std::string& path, bool from_start) {
  short_of_descriptors_ = false;
  read_elsewhere_ = false;
  if (!Descriptors().Take()) {
    WaitForDescriptor();
    return false;
  }
  OpenedFile opened = OpenForReading(path);
  missing_ = opened.fd < 0 && opened.error == ENOENT;
  if (opened.fd >= 0) return Adopt(opened.fd, path, from_start);
  Descriptors().Give();
  if (opened.error == EMFILE || opened.error == ENFILE) {
    WaitForDescriptor();
  } else if (!opened.refused.empty()) {
    Fail(std::move(opened.refused));
  } else if (opened.error == ENOENT) {
    WaitForFile(path);
  } else {
    Fail(fmt::format("open {}: {}", path, std::strerror(opened.error)));
  }
  return false;
}

void Follower::WaitForDescriptor() {
  short_of_descriptors_ = true;
  SetState(FollowState::kWaiting, "descriptors are short: waiting for a quiet file to give one back");
  if (Descriptors().FirstShortage()) {
    options_.logger->Warnf(
        "descriptors are short: followed files hold {} of the {} the agent leaves them; quiet files "
        "give theirs back and are opened again when they change, and files wait for one",
        Descriptors().held(), Descriptors().limit());
  }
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
    Descriptors().Give();
    return false;
  }
  if (std::string why = NotALogFile(fd, st); !why.empty()) {
    Fail(fmt::format("{} {}", path, why));
    ::close(fd);
    Descriptors().Give();
    return false;
  }
  fd_ = fd;
  identity_ = FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), 0, 0,
                           ++generation_};
  if (!ClaimOpenFile()) return false;
  seen_size_ = st.st_size;
  seen_mtime_ = st.st_mtim;
  size_.store(st.st_size, std::memory_order_relaxed);
  UpdateFingerprint(st.st_size);
  partial_.clear();
  record_.clear();
  record_open_ = false;
  skip_broken_line_ = false;
  if (from_start) {
    offset_.store(LeftByOther().value_or(0));
    ::lseek(fd_, Offset(), SEEK_SET);
  }
  last_growth_ = clock_.Now();
  SetState(FollowState::kFollowing, {});
  return true;
}

// Waits, like a file not there yet, and tries again at each read.
bool Follower::ClaimOpenFile() {
  std::string holder;
  if (options_.owners == nullptr || options_.owners->Claim(identity_, owner_, path_, holder)) {
    return true;
  }
  ::close(fd_);
  Descriptors().Give();
  fd_ = -1;
  read_elsewhere_ = true;
  SetState(FollowState::kWaiting, fmt::format("the same file is followed as {}", holder));
  return false;
}

// The head the other follower read must still be the file's: the same inode
// given to new content is read from its start.
std::optional<int64_t> Follower::LeftByOther() const {
  if (options_.owners == nullptr) return std::nullopt;
  const auto left = options_.owners->LeftAt(identity_);
  if (!left || left->offset > seen_size_) return std::nullopt;
  const auto hash = HeadHash(fd_, left->identity.head_length);
  if (!hash || *hash != left->identity.head_hash) return std::nullopt;
  return left->offset;
}

void Follower::Close() {
  if (fd_ >= 0) {
    if (options_.owners != nullptr) {
      // A deleted file's inode may be given to a new file, which another
      // follower must read from its start.
      struct stat st {};
      const bool linked = ::fstat(fd_, &st) == 0 && st.st_nlink > 0;
      options_.owners->Release(identity_, owner_, linked ? std::optional(Offset()) : std::nullopt);
    }
    ::close(fd_);
    Descriptors().Give();
  }
  fd_ = -1;
  released_ = false;
  size_.store(-1, std::memory_order_relaxed);
}

bool Follower::CanRelease(engine::Clock::time_point now, const Progress& progress) const {
  if (fd_ < 0 || renamed_ || progress.more || record_open_ || !partial_.empty()) {
    return false;
  }
  const auto quiet = now - last_growth_;
  return (quiet >= kReleaseAfter && Descriptors().Short()) ||
         (options_.close_inactive.count() > 0 && quiet >= options_.close_inactive);
}

// A file that may be closed when it stays quiet asks for a look then.
void Follower::AskForInactiveLook(engine::Clock::time_point now, Progress& progress) const {
  if (options_.close_inactive.count() <= 0 || fd_ < 0) return;
  const auto inactive_at = last_growth_ + options_.close_inactive;
  if (inactive_at > now) progress.look_by = std::min(progress.look_by, inactive_at);
}

// The file position and what was seen of the file stay, to tell at the next
// look whether it changed, and to read on from there.
void Follower::Release() {
  released_at_ = ::lseek(fd_, 0, SEEK_CUR);
  ::close(fd_);
  Descriptors().Give();
  fd_ = -1;
  released_ = true;
}

// Whether the file released may have something to read: looked at by name,
// without a descriptor.
bool Follower::ChangedSinceRelease() const {
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0 || !SameFile(st, identity_)) return true;
  return st.st_size != seen_size_ || st.st_mtim.tv_sec != seen_mtime_.tv_sec ||
         st.st_mtim.tv_nsec != seen_mtime_.tv_nsec;
}

// The released file is opened again only when it is still the same file, at
// the path or, rotated meanwhile, beside it; the next look then tells a
// truncation or a rotation as usual. False when it has to wait for a
// descriptor, or is gone: then the file at the path is read from its start.
bool Follower::Resume() {
  if (!Descriptors().Take()) {
    WaitForDescriptor();
    return false;
  }
  short_of_descriptors_ = false;
  released_ = false;
  int fd = OpenForReading(path_).fd;
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !SameFile(st, identity_))) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) fd = Reopen(identity_);
  if (fd < 0) {
    Descriptors().Give();
    size_.store(-1, std::memory_order_relaxed);
    if (seen_size_ > released_at_) {
      options_.logger->Warnf(
          "{} (device {}, inode {}) was rotated away or deleted while it held no descriptor and "
          "is gone: at least {} bytes past offset {} were not read",
          path_, identity_.device, identity_.inode, seen_size_ - released_at_, released_at_);
    }
    return false;
  }
  fd_ = fd;
  ::lseek(fd_, released_at_, SEEK_SET);
  SetState(FollowState::kFollowing, {});
  return true;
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
Follower::Look Follower::LookAtPath() const {
  struct stat at_path {};
  if (::stat(path_.c_str(), &at_path) != 0) return Look::kGone;
  return SameFile(at_path, identity_) ? Look::kSame : Look::kReplaced;
}

Follower::Look Follower::LookAtFile(bool look_at_path) {
  if (look_at_path) {
    if (const Look at_path = LookAtPath(); at_path != Look::kSame) return at_path;
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Look::kGone;
  const int64_t read_to = Offset() + static_cast<int64_t>(partial_.size() + record_.size());
  size_.store(st.st_size, std::memory_order_relaxed);
  size_before_truncation_ = seen_size_;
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
  const bool copied = read_to > 0 && identity_.head_length > 0 && ReadRestFromCopy(read_to, units);
  if (!copied && size_before_truncation_ > read_to) {
    options_.logger->Warnf(
        "{} (device {}, inode {}) was truncated with at least {} bytes past offset {} not read, "
        "and no copy of them was found beside it: they are skipped",
        path_, identity_.device, identity_.inode, size_before_truncation_ - read_to, read_to);
  }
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
bool Follower::ReadRestFromCopy(int64_t read_to, Units& units) {
  int fd = CopyFrom(read_to);
  if (fd < 0) return false;
  const bool positioned = ::lseek(fd, read_to, SEEK_SET) == read_to;
  if (positioned) {
    options_.logger->Printf("Reading the rest of {} from its copy", path_);
    std::swap(fd, fd_);
    while (ReadBytes(kBufferSize * 16, units)) {
    }
    std::swap(fd, fd_);
  }
  ::close(fd);
  return positioned;
}

// A copy holds the old head, and at least as many bytes as were read.
int Follower::CopyFrom(int64_t read_to) {
  if (copy_fd_ >= 0) {
    struct stat st {};
    const auto hash = HeadHash(copy_fd_, identity_.head_length);
    const bool fits = ::fstat(copy_fd_, &st) == 0 && st.st_size >= read_to && hash &&
                      *hash == identity_.head_hash && !SameFile(st, identity_);
    const int fd = fits ? ::dup(copy_fd_) : -1;
    DropCopy();
    if (fd >= 0) return fd;
  }
  const std::filesystem::path path(path_);
  std::error_code error;
  std::filesystem::directory_iterator entries(ParentOf(path_), error);
  if (error) return -1;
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
  if (copy.empty()) return -1;
  return OpenFile(copy).fd;
}

// Only while a truncation is awaited, and only a file with the head read so
// far: a copy still being written may not have it yet, and is looked for
// again at the next quick look.
void Follower::HoldCopy() {
  if (copy_fd_ >= 0 || fd_ < 0 || identity_.head_length == 0) return;
  for (const std::string& name : copy_candidates_) {
    struct stat st {};
    if (::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || SameFile(st, identity_) ||
        st.st_size < identity_.head_length) {
      continue;
    }
    const int fd = OpenFile(name).fd;
    if (fd < 0) continue;
    const auto hash = HeadHash(fd, identity_.head_length);
    if (hash && *hash == identity_.head_hash) {
      copy_fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

// A copy is named like the file with something after (app.log.1,
// app.log-20261218); a file renamed away is a generation already held, not
// a copy. Listed once, looked at by name at every quick look.
void Follower::FindCopyCandidates() {
  copy_candidates_.clear();
  const std::string name = std::filesystem::path(path_).filename();
  std::error_code error;
  std::filesystem::directory_iterator entries(ParentOf(path_), error);
  if (error) return;
  for (const auto& entry : entries) {
    const std::string other = entry.path().filename();
    if (other.size() <= name.size() || !other.starts_with(name)) continue;
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || SameFile(st, identity_)) continue;
    const bool held = std::any_of(rotated_.begin(), rotated_.end(), [&](const auto& old) {
      return SameFile(st, old->identity_);
    });
    if (!held) copy_candidates_.push_back(entry.path());
  }
}

void Follower::DropCopy() {
  if (copy_fd_ >= 0) ::close(copy_fd_);
  copy_fd_ = -1;
  copy_candidates_.clear();
}

// The file at the path is read first: a renamed generation found by this
// look is then read in the same turn. The budget bounds the whole read,
// however many generations are held: the file at the path takes its share,
// and the renamed ones share what it left.
Follower::Progress Follower::Read(size_t budget, Units& units, bool look_at_path) {
  Progress progress;
  if (!started_) Start(std::nullopt);
  last_read_ = 0;
  ReadLive(std::max<size_t>(budget / (rotated_.size() + 1), 1), units, look_at_path, progress);
  ReadRotated(budget - std::min(budget, last_read_), units, progress);
  return progress;
}

void Follower::ReadLive(size_t budget, Units& units, bool look_at_path, Progress& progress) {
  if (!HasFileToRead(units, look_at_path)) {
    if (short_of_descriptors_ || read_elsewhere_ || awaiting_) {
      progress.look_by = clock_.Now() + kDescriptorRetry;
    }
    return;
  }
  const auto now = clock_.Now();
  const size_t allowed = Allowance(now, budget);
  if (allowed == 0) {
    progress.look_by = now + RefillTime();
    return;
  }
  progress.more = ReadBytes(allowed, units);
  if (now < closely_until_) {
    progress.look_by = std::min(progress.look_by, now + kTruncationLook);
    HoldCopy();
  } else {
    DropCopy();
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
  if (CanRelease(now, progress)) {
    Release();
  } else {
    AskForInactiveLook(now, progress);
  }
}

// Each generation's lines go out in its own order; where each ends is kept
// beside the lines, in the order they were handed over.
void Follower::ReadRotated(size_t budget, Units& units, Progress& progress) {
  size_t left = budget;
  for (auto it = rotated_.begin(); it != rotated_.end();) {
    const size_t share = left / static_cast<size_t>(rotated_.end() - it);
    // Nothing left this turn: they are read at the next one, asked for now.
    if (share == 0) {
      progress.more = true;
      return;
    }
    Follower& old = **it;
    const bool done = old.ReadRenamed(share, units, progress);
    left -= std::min(left, old.last_read_);
    unit_ends_.insert(unit_ends_.end(), old.unit_ends_.begin(), old.unit_ends_.end());
    old.unit_ends_.clear();
    it = done ? rotated_.erase(it) : it + 1;
  }
}

// A renamed file is never looked at by its name; a truncation of it is
// still told by its size and head.
bool Follower::ReadRenamed(size_t budget, Units& units, Progress& progress) {
  if (fd_ < 0) return true;
  if (LookAtFile(/*look_at_path=*/false) == Look::kTruncated) ReadFromStart(units);
  const auto now = clock_.Now();
  if (ReadBytes(budget, units)) {
    progress.more = true;
    return false;
  }
  if (!LeftAlone(now, progress)) return false;
  if (record_open_) EmitRecord(units);
  Close();
  options_.logger->Printf("Finished the renamed generation of {} (device {}, inode {}) at offset {}",
                          path_, identity_.device, identity_.inode, Offset());
  return true;
}

// Holding the copy at once matters when the copy is compressed and deleted
// right after the truncation.
void Follower::WatchForTruncation() {
  closely_until_ = clock_.Now() + kTruncationWatch;
  if (copy_fd_ >= 0) return;
  FindCopyCandidates();
  HoldCopy();
}

// Unchanged for the wait: as its modification time says (a generation
// rotated long ago is not held up again), or as seen since its rotation (a
// time stamp in the future does not hold it up for ever); and whatever its
// writer does, not past the longest wait from the rename. A deleted file
// that did not grow at this read has no writer left that matters.
bool Follower::LeftAlone(engine::Clock::time_point now, Progress& progress) const {
  struct stat st {};
  const bool stat_ok = ::fstat(fd_, &st) == 0;
  if (stat_ok && st.st_nlink == 0 && last_read_ == 0) return true;
  const auto quiet_until = std::min(std::max(replaced_at_, last_growth_) + options_.rotate_wait,
                                    replaced_at_ + options_.rotate_wait_max);
  if (now >= quiet_until) return true;
  if (stat_ok && clock_.WallNow() - ModifiedAt(st.st_mtim) >= options_.rotate_wait) return true;
  progress.look_by = std::min({progress.look_by, quiet_until, now + kDrainLook});
  return false;
}

// Brings the file to read to hand: a start or a descriptor given back that
// waits for one, the next generation, the file at the path, and the look at
// the open file that tells a truncation or a rotation. False when there is
// nothing to read now.
bool Follower::HasFileToRead(Units& units, bool look_at_path) {
  short_of_descriptors_ = false;
  if (awaiting_) {
    Start(std::exchange(awaiting_, std::nullopt)->offset);
    if (awaiting_) return false;
  }
  if (released_ && (!ChangedSinceRelease() || !Resume()) && (released_ || short_of_descriptors_)) {
    return false;
  }
  if (fd_ < 0) return Open(path_, /*from_start=*/true);
  LookAndAct(units, look_at_path);
  return fd_ >= 0;
}

void Follower::LookAndAct(Units& units, bool look_at_path) {
  const Look look = LookAtFile(look_at_path);
  switch (look) {
    case Look::kSame:
      break;
    case Look::kTruncated:
      ReadFromStart(units);
      WatchForTruncation();
      break;
    case Look::kGone:
    case Look::kReplaced:
      TakeRotation();
      break;
  }
}

// The old file is read on as a stream of its own, and the new one from its
// first byte at once: neither waits for the other.
void Follower::TakeRotation() {
  options_.logger->Printf("Re-opening moved/deleted file {} ...", path_);
  rotated_.push_back(Detach());
  if (Open(path_, /*from_start=*/true)) options_.logger->Printf("Successfully reopened {}", path_);
}

std::unique_ptr<Follower> Follower::Detach() {
  auto old = std::make_unique<Follower>(path_, options_);
  old->started_ = true;
  old->renamed_ = true;
  old->replaced_at_ = clock_.Now();
  old->owner_ = owner_;
  old->fd_ = std::exchange(fd_, -1);
  old->identity_ = identity_;
  old->quick_head_ = quick_head_;
  old->seen_mtime_ = seen_mtime_;
  old->seen_size_ = seen_size_;
  old->generation_ = generation_;
  old->offset_.store(Offset());
  old->size_.store(Size(), std::memory_order_relaxed);
  old->partial_ = std::move(partial_);
  old->record_ = std::move(record_);
  old->record_open_ = std::exchange(record_open_, false);
  old->skip_broken_line_ = std::exchange(skip_broken_line_, false);
  old->warned_long_line_ = warned_long_line_;
  old->last_growth_ = last_growth_;
  old->tokens_ = tokens_;
  old->tokens_at_ = tokens_at_;
  old->SetState(FollowState::kFollowing, {});
  // Until a file is opened at the path, nothing is read there.
  identity_ = FileIdentity{0, 0, 0, 0, generation_};
  offset_.store(0);
  partial_.clear();
  record_.clear();
  released_ = false;
  size_.store(-1, std::memory_order_relaxed);
  DropCopy();
  return old;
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
  // What is read is copied out before the read returns, so one buffer per
  // reading thread serves every file it reads: a quiet file keeps none.
  thread_local const std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(kBufferSize);
  last_read_ = 0;
  size_t left = budget;
  while (left > 0) {
    const size_t want = std::min(left, kBufferSize);
    const ssize_t n = ReadRetrying(fd_, buffer.get(), want);
    if (n < 0) {
      if (errno == EAGAIN) return false;
      SetState(FollowState::kFailed, fmt::format("read {}: {}", path_, std::strerror(errno)));
      return false;
    }
    if (n == 0) return false;
    if (options_.read_limit > 0) tokens_ -= static_cast<double>(n);
    last_growth_ = clock_.Now();
    Take(buffer.get(), static_cast<size_t>(n), units);
    last_read_ += static_cast<size_t>(n);
    left -= static_cast<size_t>(n);
    if (static_cast<size_t>(n) < want) return false;
  }
  return true;
}

void Follower::Finish(Units& units, bool with_record) {
  if (fd_ >= 0) {
    while (ReadBytes(kBufferSize * 16, units)) {
    }
    if (with_record && record_open_) EmitRecord(units);
  }
  for (const auto& old : rotated_) {
    old->Finish(units, with_record);
    unit_ends_.insert(unit_ends_.end(), old->unit_ends_.begin(), old->unit_ends_.end());
    old->unit_ends_.clear();
  }
}

// Only the path: the open file's own look is left to the next read, which
// tells a truncation by the change it sees since the last one.
void Follower::LookForRotation() {
  if (fd_ < 0 || !started_ || renamed_ || LookAtPath() != Look::kReplaced) return;
  TakeRotation();
}

int Follower::Reopen(const FileIdentity& identity) const {
  auto open_if_same = [&](const std::string& name) {
    if (!StillAt(name, identity)) return -1;
    const int fd = OpenFile(name).fd;
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && SameFile(st, identity)) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  };
  if (const int fd = open_if_same(path_); fd >= 0) return fd;
  std::error_code error;
  std::filesystem::directory_iterator entries(ParentOf(path_), error);
  if (error) return -1;
  for (const auto& entry : entries) {
    struct stat st {};
    if (::stat(entry.path().c_str(), &st) != 0 || !SameFile(st, identity)) continue;
    if (const int fd = open_if_same(entry.path()); fd >= 0) return fd;
  }
  return -1;
}

void Follower::FlushRecord(Units& units) {
  if (record_open_) EmitRecord(units);
  for (const auto& old : rotated_) {
    old->FlushRecord(units);
    unit_ends_.insert(unit_ends_.end(), old->unit_ends_.begin(), old->unit_ends_.end());
    old->unit_ends_.clear();
  }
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
        WarnLongLine(max_line);
        std::string head = partial_.substr(0, max_line);
        partial_.erase(0, max_line);
        TakeLine(head, /*complete=*/false, units);
      }
      continue;
    }
    if (partial_.empty()) {
      TakeBounded(piece, max_line, units);
    } else {
      partial_.append(piece);
      std::string line = std::move(partial_);
      partial_.clear();
      TakeBounded(line, max_line, units);
    }
  }
}

// A line that came whole within one read is cut like one that did not: its
// bytes past the bound go out in pieces, its line feed with the last.
void Follower::TakeBounded(std::string_view line, size_t max_line, Units& units) {
  while (line.size() - 1 > max_line) {
    WarnLongLine(max_line);
    TakeLine(line.substr(0, max_line), /*complete=*/false, units);
    line.remove_prefix(max_line);
  }
  TakeLine(line, /*complete=*/true, units);
}

void Follower::WarnLongLine(size_t max_line) {
  if (warned_long_line_) return;
  warned_long_line_ = true;
  options_.logger->Warnf("{}: a line longer than {} bytes is handed over in pieces", path_,
                         max_line);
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
