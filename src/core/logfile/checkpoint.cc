#include "core/logfile/checkpoint.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/leveldb/leveldb.h"
#include "log/log.h"
#include "tail/follower.h"

namespace vorpel::core::logfile {
namespace {

constexpr std::string_view kIdentityKeyPrefix = "identity:";
// The first field of an identity record; a record of another layout is not read.
constexpr std::string_view kIdentityLayout = "1";

template <typename Number>
bool ParseField(std::string_view& text, Number& value) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  return true;
}

bool SameIdentity(const tail::FileIdentity& a, const tail::FileIdentity& b) {
  return a.SameFile(b) && a.head_length == b.head_length && a.head_hash == b.head_hash;
}

// The stored identity still describes the file `now`: the same file and
// content, its head hashed over as many bytes. A head that grew is stored
// again, so that a restart can tell the file rewritten meanwhile from the
// same one grown; past its full length the head grows no more.
bool StoredIdentityHolds(const tail::FileIdentity& stored, const tail::FileIdentity& now) {
  return stored.generation == now.generation && SameIdentity(stored, now);
}

}  // namespace

std::string IdentityKey(std::string_view file_name) {
  std::string key(kIdentityKeyPrefix);
  key.append(file_name);
  return key;
}

std::string EncodeIdentity(const StoredIdentity& stored) {
  const tail::FileIdentity& id = stored.identity;
  return fmt::format("{} {} {} {} {} {}", kIdentityLayout, id.device, id.inode, id.head_length,
                     id.head_hash, stored.size);
}

std::optional<StoredIdentity> DecodeIdentity(std::string_view text) {
  if (!text.starts_with(kIdentityLayout) || text.size() == kIdentityLayout.size() ||
      text[kIdentityLayout.size()] != ' ') {
    return std::nullopt;
  }
  text.remove_prefix(kIdentityLayout.size());
  StoredIdentity stored;
  tail::FileIdentity& id = stored.identity;
  if (!ParseField(text, id.device) || !ParseField(text, id.inode) ||
      !ParseField(text, id.head_length) || !ParseField(text, id.head_hash) ||
      !ParseField(text, stored.size) || !text.empty()) {
    return std::nullopt;
  }
  if (id.head_length > tail::kFingerprintLength || stored.size < 0) return std::nullopt;
  return stored;
}

Checkpoint::Checkpoint(OffsetStore& store, std::string file_name)
    : store_(store), file_name_(std::move(file_name)) {}

std::optional<int64_t> Checkpoint::StoredOffset() const {
  const auto stored = store_.GetInt(OffsetKey(file_name_));
  if (!stored.ok()) return 0;  // unreadable: read the file from its start
  return *stored;              // none: never seen, follow from the end
}

StartPoint Checkpoint::Start(bool find_previous) const {
  StartPoint start;
  start.stored = StoredOffset();
  start.offset = start.stored;
  if (!start.stored) return start;
  if (find_previous) {
    FindPrevious(start);
  } else {
    WarnIfReplaced(*start.stored);
  }
  return start;
}

// Without looking for the file read before, the stored offset applies to
// whatever file is at the path now; when that is another one, what this
// skips is said.
void Checkpoint::WarnIfReplaced(int64_t offset) const {
  const auto stored = DecodeIdentity(store_.Get(IdentityKey(file_name_)));
  if (!stored || stored->identity.inode == 0 || tail::StillAt(file_name_, stored->identity)) return;
  struct stat st {};
  const int64_t size_now = ::stat(file_name_.c_str(), &st) == 0 ? st.st_size : 0;
  const int64_t new_skipped = std::min(offset, size_now);
  const int64_t old_skipped = std::max<int64_t>(stored->size - offset, 0);
  if (new_skipped + old_skipped == 0) return;
  static_cast<void>(log::Log().Warn(fmt::format(
      "{} was replaced while the agent was stopped (its offset was saved for device {}, inode "
      "{}): the saved offset {} applies to the new file, whose first {} bytes are skipped, and the "
      "{} bytes the old file held past it when last saved are not read",
      file_name_, stored->identity.device, stored->identity.inode, offset, new_skipped,
      old_skipped)));
}

// The stored offset belongs to the file whose identity is stored beside it.
// Nothing changes when the path still names that file, or nothing says which
// file the offset belongs to.
void Checkpoint::FindPrevious(StartPoint& start) const {
  const int64_t offset = *start.stored;
  const auto stored = DecodeIdentity(store_.Get(IdentityKey(file_name_)));
  if (!stored) return;
  const tail::FileIdentity& was = stored->identity;
  if (was.inode == 0) return;  // saved while the file was not there yet
  if (tail::StillAt(file_name_, was)) return;
  start.previous = tail::FindPrevious(file_name_, was, offset);
  if (start.previous.empty()) {
    static_cast<void>(log::Log().Warn(fmt::format(
        "{} was replaced while the agent was stopped and the file read before is gone: its "
        "bytes from offset {} on were not read (it held {} bytes when last saved)",
        file_name_, offset, stored->size)));
    start.offset = 0;
    return;
  }
  static_cast<void>(log::Log().Info(fmt::format(
      "{} was replaced while the agent was stopped: reading the rest of {} from offset {} first",
      file_name_, start.previous, offset)));
}

bool Checkpoint::Holds(const tail::Position& position) const {
  return position.offset == saved_.offset && SameIdentity(position.identity, saved_.identity);
}

Status Checkpoint::Save(const tail::Position& position, int64_t file_size) {
  if (Holds(position)) return Status::OK();
  Status saved = Write(position, file_size);
  if (!saved.ok()) {
    if (failed_saves_++ == 0) {
      static_cast<void>(log::Log().Error(
          fmt::format("saving the offset of {} failed, trying again at each tick: {}", file_name_,
                      saved.message())));
    }
    return saved;
  }
  if (failed_saves_ > 0) {
    static_cast<void>(log::Log().Info(fmt::format(
        "saved the offset of {} again after {} failed attempts", file_name_, failed_saves_)));
    failed_saves_ = 0;
  }
  saved_ = position;
  return Status::OK();
}

// The identity is written again only for another file or content, or a
// head that grew: most saves write the offset alone.
Status Checkpoint::Write(const tail::Position& position, int64_t file_size) {
  if (saved_.offset >= 0 && StoredIdentityHolds(saved_.identity, position.identity)) {
    return store_.TryPutInt(OffsetKey(file_name_), position.offset);
  }
  const StoredIdentity identity{position.identity, std::max<int64_t>(file_size, position.offset)};
  const std::pair<std::string, std::string> entries[] = {
      {OffsetKey(file_name_), EncodeInt64(position.offset)},
      {IdentityKey(file_name_), EncodeIdentity(identity)}};
  return store_.PutAll(entries);
}

}  // namespace vorpel::core::logfile
