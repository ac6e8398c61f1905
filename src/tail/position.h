// Where a followed file's bytes are: which file (its identity, which
// survives renames and tells a rewritten file from a grown one) and the
// offset of a byte in it. Plain values, shared by the follower, the
// pipelines and the batches they hand to reporters; no threads.
#pragma once

#include <cstdint>

namespace vorpel::tail {

// How a file is recognised across looks. Two files with the same device and
// inode are the same file; the same file whose first head_length bytes no
// longer hash to head_hash was truncated and written again.
struct FileIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t head_hash = 0;
  uint32_t head_length = 0;
  // Counts the files the follower opened and the truncations it saw; not
  // stored. The same count is the same content, whatever the head's length.
  uint32_t generation = 0;

  bool SameFile(const FileIdentity& other) const {
    return device == other.device && inode == other.inode;
  }
  // The same file and the same content: one stream of lines, read in order.
  bool SameStream(const FileIdentity& other) const {
    return SameFile(other) && generation == other.generation;
  }
};

// A place in one file: the offset of a byte of the file of that identity.
struct Position {
  FileIdentity identity;
  int64_t offset = 0;
};

}  // namespace vorpel::tail
