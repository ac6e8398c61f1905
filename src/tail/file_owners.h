// Which follower reads which file, by the file's identity, across every
// pipeline of the process. A file goes by many names: renamed by a rotation
// to a name a pattern also matches, given a dated name, linked under a
// second name, or listed by two entries. It is still one stream of lines,
// read once: the first follower to open it owns it, the others wait, and one
// that opens it after the owner let it go starts where the owner stopped.
//
// Threads: safe from any thread. Owned by the pipelines' shared context; it
// outlives every follower that uses it.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "tail/position.h"

namespace vorpel::tail {

class FileOwners {
 public:
  // Files let go whose offsets are kept for a later reader; older ones are
  // forgotten first.
  static constexpr size_t kRemembered = 16384;

  // Takes the file of `identity` (its device and inode) for `owner`, who
  // reads it as `path`. False when another owner reads it; `holder` then
  // names the path it is read as. Taking it again is no error.
  bool Claim(const FileIdentity& identity, const void* owner, const std::string& path,
             std::string& holder);
  // The owner is done with the file, read up to `offset` in its content of
  // `identity` (head included); nothing when no later reader is to start
  // there (the file was deleted: its inode may go to another file).
  void Release(const FileIdentity& identity, const void* owner, std::optional<int64_t> offset);
  // What a reader that let the file of `identity` go reached: the content
  // it read (its head) and the offset. Nothing when none did.
  std::optional<Position> LeftAt(const FileIdentity& identity) const;

 private:
  using Key = std::pair<uint64_t, uint64_t>;
  struct Reader {
    const void* owner;
    std::string path;
  };

  mutable std::mutex mu_;
  std::map<Key, Reader> read_;
  std::map<Key, Position> left_;
  // The order in which files were let go, to forget the oldest.
  std::deque<Key> left_order_;
};

}  // namespace vorpel::tail
