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
constexpr std::string_view kRotatedKeyPrefix = "rotated:";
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

bool SamePositions(const std::vector<tail::Position>& a, const std::vector<tail::Position>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.offset == y.offset && SameIdentity(x.identity, y.identity);
  });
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

std::string RotatedKey(std::string_view file_name) {
  std::string key(kRotatedKeyPrefix);
  key.append(file_name);
  return key;
}

std::string EncodeRotated(const std::vector<tail::Position>& rotated) {
  std::string text;
  for (const tail::Position& position : rotated) {
    // The offset stands where the identity record keeps the size.
    text += EncodeIdentity({position.identity, position.offset});
    text += '\n';
  }
  return text;
}

std::optional<std::vector<tail::Position>> DecodeRotated(std::string_view text) {
  std::vector<tail::Position> rotated;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    const auto stored = DecodeIdentity(text.substr(0, end));
    if (!stored) return std::nullopt;
    rotated.push_back({stored->identity, stored->size});
    text.remove_prefix(end + 1);
  }
  return rotated;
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

StartPoint Checkpoint::Start() const {
  StartPoint start;
  start.stored = StoredOffset();
  start.offset = start.stored;
  if (start.stored) FindPrevious(start);
  FindRotated(start);
  return start;
}

// Each is looked for by its identity; a copy of it with the same head, at
// least as long as it was read, stands for it.
void Checkpoint::FindRotated(StartPoint& start) const {
  const std::string text = store_.Get(RotatedKey(file_name_));
  const auto rotated = DecodeRotated(text);
  if (!rotated) {
    static_cast<void>(log::Log().Warn(fmt::format(
        "the renamed generations stored for {} cannot be read; they are not read again", file_name_)));
    return;
  }
  for (const tail::Position& old : *rotated) {
    std::string path = tail::FindPrevious(file_name_, old.identity, old.offset);
    if (path.empty()) {
      static_cast<void>(log::Log().Warn(fmt::format(
          "{}: a renamed generation (device {}, inode {}) was gone when the agent started: its "
          "bytes from offset {} on were not read",
          file_name_, old.identity.device, old.identity.inode, old.offset)));
      continue;
    }
    static_cast<void>(log::Log().Info(fmt::format(
        "{}: reading the rest of the renamed generation {} from offset {}", file_name_, path,
        old.offset)));
    start.rotated.push_back({std::move(path), old.offset});
  }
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
        "{} was replaced and the file read before (device {}, inode {}) was gone when the agent "
        "started: its bytes from offset {} on were not read (it held {} bytes when last saved)",
        file_name_, was.device, was.inode, offset, stored->size)));
    start.offset = 0;
    return;
  }
  static_cast<void>(log::Log().Info(fmt::format(
      "{} was replaced since its offset was saved: reading the rest of {} from offset {}, and the "
      "new file from its start",
      file_name_, start.previous, offset)));
}

bool Checkpoint::Holds(const SavePoint& point) const {
  return point.live.offset == saved_.live.offset &&
         SameIdentity(point.live.identity, saved_.live.identity) &&
         SamePositions(point.rotated, saved_.rotated);
}

Status Checkpoint::Save(const SavePoint& point, int64_t file_size) {
  if (Holds(point)) return Status::OK();
  Status saved = Write(point, file_size);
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
  saved_ = point;
  return Status::OK();
}

// The identity is written again only for another file or content, or a
// head that grew, and the renamed generations only when they moved: most
// saves write the offset alone.
Status Checkpoint::Write(const SavePoint& point, int64_t file_size) {
  const tail::Position& live = point.live;
  const bool same_file =
      saved_.live.offset >= 0 && StoredIdentityHolds(saved_.live.identity, live.identity);
  // A file never rotated has no key for it: the first save writes the
  // list only when there is one, here or in the store.
  const bool same_rotated =
      saved_.live.offset >= 0
          ? SamePositions(point.rotated, saved_.rotated)
          : point.rotated.empty() && store_.Get(RotatedKey(file_name_)).empty();
  if (same_file && same_rotated) return store_.TryPutInt(OffsetKey(file_name_), live.offset);
  std::vector<std::pair<std::string, std::string>> entries{
      {OffsetKey(file_name_), EncodeInt64(live.offset)}};
  if (!same_file) {
    const StoredIdentity identity{live.identity, std::max<int64_t>(file_size, live.offset)};
    entries.emplace_back(IdentityKey(file_name_), EncodeIdentity(identity));
  }
  if (!same_rotated) entries.emplace_back(RotatedKey(file_name_), EncodeRotated(point.rotated));
  return store_.PutAll(entries);
}

}  // namespace vorpel::core::logfile
