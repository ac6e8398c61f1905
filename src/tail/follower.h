// The follower: one followed file as a passive state machine. It knows the
// file by its identity (device, inode and a fingerprint of its first bytes),
// keeps the read cursor and the resume offset, assembles lines or multi-line
// records, and on every look tells growth from truncation and rotation.
// Nothing here waits or owns a thread: the file engine calls Read on one of
// its workers whenever the file may have changed, and never on two threads
// at once; Offset, Size and Status may be read from any thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/clock.h"
#include "tail/file_owners.h"
#include "tail/position.h"
#include "tail/util/util.h"

namespace re2 {
class RE2;
}

namespace vorpel::tail {

// The bytes of the head that identify a file; more would cost more per look.
inline constexpr uint32_t kFingerprintLength = 1024;

// The identity of the file at `path` with its head hashed over `head_length`
// bytes (at most kFingerprintLength); nothing when there is no such file or it
// is shorter than that.
std::optional<FileIdentity> IdentityAt(const std::string& path, uint32_t head_length);

// Whether the file at `path` is still the file of `stored`: the same device
// and inode, whose first stored.head_length bytes are still those hashed
// then. The head stored while the file was shorter is a prefix of its head
// now, and the empty head of a file stored while it was empty holds once it
// has grown; a file rewritten from its start, or now shorter than the
// stored head, is not the same.
bool StillAt(const std::string& path, const FileIdentity& stored);

// A file beside `path` (in its directory, the path itself excluded) that is
// the file of `identity`, renamed by a rotation, or failing that a copy of it:
// a regular file of at least `size` bytes with the same head. Empty when
// there is none.
std::string FindPrevious(const std::string& path, const FileIdentity& identity, int64_t size);

enum class FollowState { kWaiting, kFollowing, kFailed };
const char* FollowStateName(FollowState state);

struct FollowerOptions {
  // Start-line pattern (RE2 syntax); empty selects single-line mode.
  std::string regex;
  // A line (or record) that reaches this size without its end is handed
  // over in pieces of this size.
  int64_t max_line_size = 1 << 20;
  // Bytes per second; 0 or less means unlimited.
  int64_t read_limit = 0;
  // A pending record with no new bytes for this long is handed over; zero
  // keeps it until the next start line.
  std::chrono::milliseconds record_timeout{0};
  engine::Clock* clock = &engine::RealClock();
  // Keep the end position of every unit handed over (UnitEnds).
  bool track_positions = false;
  // A file renamed away is read on, beside the new file at the path, until
  // it has been unchanged this long: its writer goes on writing to it until
  // it reopens its log. Zero lets it go as soon as it is read to its end.
  std::chrono::milliseconds rotate_wait{0};
  // However its writer goes on, a renamed file is let go this long after
  // its rename, once read to its end.
  std::chrono::milliseconds rotate_wait_max{std::chrono::seconds(60)};
  // A file unchanged this long gives its descriptor back, and is opened
  // again when it changes; zero keeps it open.
  std::chrono::seconds close_inactive{0};
  // A file whose last change is older than this when following starts is
  // not kept open until it changes; zero opens every file.
  std::chrono::seconds ignore_older{0};
  // Where the follower says that a file was truncated, replaced or is awaited.
  std::shared_ptr<Logger> logger = DefaultLogger();
  // Which files other followers read; null: none is shared with another.
  FileOwners* owners = nullptr;
};

class Follower {
 public:
  // One hand-over of the follower: the lines or records found, each with its
  // line feeds.
  using Units = std::vector<std::string>;

  struct Progress {
    // The read stopped at its byte budget with more to read.
    bool more = false;
    // The follower wants a look by then without a change (rate limit, the
    // quiet period of a pending record); max when it does not.
    engine::Clock::time_point look_by = engine::Clock::time_point::max();
  };

  Follower(std::string path, FollowerOptions options);
  ~Follower();
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Where reading starts: a stored offset (its end when the file is shorter
  // now), or the end of the file as it is now. A file that is not there yet
  // is read from its first byte once it appears.
  void Start(std::optional<int64_t> offset);
  // Starts on `previous`, an earlier generation of the followed file under
  // another name, at `offset`, and on the followed path from its first byte,
  // as after a rotation: each read as a stream of its own.
  void StartFrom(const std::string& previous, int64_t offset);
  // Reads `previous`, a generation renamed away whose reading a stop left
  // unfinished, from `offset` on, beside the file at the path. False, said
  // in the log, when it cannot be opened.
  bool KeepReading(const std::string& previous, int64_t offset);
  // Looks at the open file, and with `look_at_path` at what the path now
  // names, and reads at most `budget` bytes. Only a change of the directory
  // entry (a rename, a deletion, a new file) needs the look at the path.
  Progress Read(size_t budget, Units& units, bool look_at_path = true);
  // A new file named like this one appeared beside it: a rotation that
  // copies the file before truncating it is under way, so the file is looked
  // at often for a while.
  void WatchForTruncation();
  // Reads everything up to the end of the file, and hands over a record
  // still being assembled when `with_record` is set.
  void Finish(Units& units, bool with_record);
  // Hands over a record still being assembled, without reading.
  void FlushRecord(Units& units);
  // Looks at the path only: a new file there is held open, and the one it
  // replaced kept as a renamed generation, without reading anything now.
  // For a reader that pauses, so that files rotated meanwhile are not
  // skipped.
  void LookForRotation();

  // With track_positions, the position after each unit handed over since the
  // caller last cleared it, in the order of the units.
  std::vector<Position>& UnitEnds() { return unit_ends_; }
  const std::vector<Position>& UnitEnds() const { return unit_ends_; }
  // The open file's identity, as far as its head has been seen; only for the
  // thread that reads.
  const FileIdentity& Identity() const { return identity_; }
  // Where the renamed generations still read stand: their identity and the
  // first byte of each not yet handed over. Only for the thread that reads.
  std::vector<Position> Rotated() const;

  const std::string& path() const { return path_; }
  const FollowerOptions& options() const { return options_; }
  // The first byte not yet handed over (in multi-line mode, the start of the
  // record being assembled).
  int64_t Offset() const { return offset_.load(std::memory_order_acquire); }
  // The size of the followed file at the last look; -1 when none is open.
  int64_t Size() const { return size_.load(std::memory_order_relaxed); }
  FollowState State() const;
  // Why the follower is waiting or failed; empty while following.
  std::string Reason() const;
  // Every generation was read to its end and nothing is at the path: the
  // file was deleted, or rotated away with nothing put in its place.
  bool Gone() const { return fd_ < 0 && rotated_.empty() && missing_; }
  // Waiting, and the directory the file would appear in does not exist.
  bool DirectoryMissing() const;
  // Where a change of the followed file shows: the path, and the target of
  // the symbolic link it is, if any.
  std::vector<std::string> WatchPaths() const;

 private:
  enum class Look { kSame, kGone, kReplaced, kTruncated };

  // False also when no descriptor is free (short_of_descriptors_).
  bool Open(const std::string& path, bool from_start);
  void WaitForDescriptor();
  // While descriptors are short, a quiet file gives its own back, and takes
  // one again when it changed.
  bool CanRelease(engine::Clock::time_point now, const Progress& progress) const;
  void AskForInactiveLook(engine::Clock::time_point now, Progress& progress) const;
  void Release();
  bool ChangedSinceRelease() const;
  bool Resume();
  Look LookAtPath() const;
  // Takes `fd`, opened from `path`, as the file read from now on; false
  // when it may not be followed, or another follower reads it.
  bool Adopt(int fd, const std::string& path, bool from_start);
  // Whether the open file is this follower's to read: another that reads
  // it under another name keeps it.
  bool ClaimOpenFile();
  // Where another follower that read the open file let it go; nothing when
  // none did, or the content is not what it read.
  std::optional<int64_t> LeftByOther() const;
  // The open file was renamed away or deleted: it goes on as a renamed
  // generation of its own, and the file at the path (if any) is opened and
  // read from its first byte.
  void TakeRotation();
  // Hands the open file, with where its reading stands, to a follower of its
  // own that reads it as a renamed generation.
  std::unique_ptr<Follower> Detach();
  // Opens the file of `identity`, at the path or renamed beside it; -1 when
  // it is gone.
  int Reopen(const FileIdentity& identity) const;
  void ReadRotated(size_t budget, Units& units, Progress& progress);
  // One read of a renamed generation; true when it is done with.
  bool ReadRenamed(size_t budget, Units& units, Progress& progress);
  // Whether the renamed file, read to its end, has been left alone long
  // enough; else when to look at it again.
  bool LeftAlone(engine::Clock::time_point now, Progress& progress) const;
  void ReadLive(size_t budget, Units& units, bool look_at_path, Progress& progress);
  // A copy of the file made beside it (a copy-and-truncate rotation under
  // way) is held open at once, before it can be compressed or deleted.
  void HoldCopy();
  void FindCopyCandidates();
  void DropCopy();
  // Places the cursor at `offset` (the end when nothing or past the end).
  void SeekTo(std::optional<int64_t> offset);
  void Close();
  Look LookAtFile(bool look_at_path);
  bool HasFileToRead(Units& units, bool look_at_path);
  // Acts on what a look at the open file found.
  void LookAndAct(Units& units, bool look_at_path);
  void ReadFromStart(Units& units);
  // True when a copy was found and read.
  bool ReadRestFromCopy(int64_t read_to, Units& units);
  // The copy of the old content to read from `read_to` on: the one held
  // since it appeared, else the newest found now; -1 when there is none.
  int CopyFrom(int64_t read_to);
  // Reads what the open file holds, at most `budget` bytes; true when the
  // budget ran out first.
  bool ReadBytes(size_t budget, Units& units);
  void Take(const char* data, size_t size, Units& units);
  void TakeLine(std::string_view line, bool complete, Units& units);
  // `line` ends with its line feed.
  void TakeBounded(std::string_view line, size_t max_line, Units& units);
  // Said once per follower.
  void WarnLongLine(size_t max_line);
  void EmitRecord(Units& units);
  void Advance(size_t bytes) { offset_.fetch_add(static_cast<int64_t>(bytes), std::memory_order_release); }
  void MarkUnitEnd();
  void SetState(FollowState state, std::string reason, bool directory_missing = false);
  // The file at `path` is not there: waits for it, saying whether its
  // directory is missing too.
  void WaitForFile(const std::string& path);
  void Fail(std::string reason);
  void UpdateFingerprint(int64_t size);
  bool HeadUnchanged();
  size_t Allowance(engine::Clock::time_point now, size_t budget);
  // How long the token bucket takes to pay for one limited read.
  engine::Clock::duration RefillTime() const;

  const std::string path_;
  const FollowerOptions options_;
  std::unique_ptr<re2::RE2> regex_;
  engine::Clock& clock_;

  int fd_ = -1;
  FileIdentity identity_;
  // A quicker hash of the head that identity_ was last found to match.
  struct QuickHead {
    uint64_t stable_hash = 0;
    uint32_t length = 0;
    uint64_t hash = 0;
  } quick_head_;
  struct timespec seen_mtime_ {};
  int64_t seen_size_ = -1;
  // The size seen before the look that found the file truncated.
  int64_t size_before_truncation_ = 0;
  bool started_ = false;
  // The last open found no descriptor free.
  bool short_of_descriptors_ = false;
  // The last open found the file read by another follower.
  bool read_elsewhere_ = false;
  // The follower of the file at the path, shared by the renamed generations
  // it hands over: the owner of their files among followers.
  const void* owner_ = this;
  // The descriptor was given back while the file was quiet; reading goes on
  // from released_at_.
  bool released_ = false;
  // The last open found nothing at the path.
  bool missing_ = false;
  off_t released_at_ = 0;
  // A start that waits for a descriptor: where it is to begin.
  struct Awaited {
    std::string path;
    int64_t offset;
  };
  std::optional<Awaited> awaiting_;
  // This follower reads a generation renamed away; it never looks at the
  // path, and is done with once read to its end and left alone.
  bool renamed_ = false;
  // When it was renamed away (seen to be), for a renamed generation.
  engine::Clock::time_point replaced_at_{};
  // Bytes the last ReadBytes took from the file.
  size_t last_read_ = 0;
  // Renamed generations still read, each a stream of its own, oldest first.
  std::vector<std::unique_ptr<Follower>> rotated_;
  // A copy of the file found beside it while a truncation is awaited, and
  // the names that may be one.
  int copy_fd_ = -1;
  std::vector<std::string> copy_candidates_;
  // After a truncation, or a copy made beside the file, the file is looked
  // at often until then: a second truncation soon after would otherwise hide
  // the head of the content between the two, and with it the copy that
  // content is found by.
  engine::Clock::time_point closely_until_{};
  uint32_t generation_ = 0;
  std::vector<Position> unit_ends_;
  std::atomic<int64_t> offset_{0};
  std::atomic<int64_t> size_{-1};

  // Bytes after the offset already read: the line not yet ended, and in
  // multi-line mode the complete lines of the record being assembled.
  std::string partial_;
  std::string record_;
  bool record_open_ = false;
  // Bytes up to the next line feed are dropped: reading started inside a line.
  bool skip_broken_line_ = false;
  bool warned_long_line_ = false;
  engine::Clock::time_point last_growth_{};

  // The read-rate token bucket.
  double tokens_ = 0;
  engine::Clock::time_point tokens_at_{};

  mutable std::mutex status_mu_;
  FollowState state_ = FollowState::kWaiting;
  std::string reason_;
  bool directory_missing_ = false;
};

}  // namespace vorpel::tail
