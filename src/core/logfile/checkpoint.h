// The checkpoint of one followed file: where its reading resumes after a
// restart. It keeps the file's offset in the state store, beside a record of
// which file (and which content) that offset was read in, and decides where
// the next start reads from.
//
// Threads: none. A Checkpoint belongs to its pipeline and is used only by the
// engine worker running that pipeline; the store is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tail/position.h"
#include "utils/status.h"

namespace vorpel::core {
class OffsetStore;
}

namespace vorpel::core::logfile {

// The key under which the identity of the file an offset belongs to is
// stored, beside the offset's own key.
std::string IdentityKey(std::string_view file_name);
// The key under which the generations of a file renamed away and not yet
// read to their end are stored: which files, and where each was read to.
std::string RotatedKey(std::string_view file_name);

// A file's stored identity: which file the offset was read in, and its size
// when the offset was saved.
struct StoredIdentity {
  tail::FileIdentity identity;
  int64_t size = 0;
};
std::string EncodeIdentity(const StoredIdentity& stored);
// Nothing when `text` is not a record EncodeIdentity wrote.
std::optional<StoredIdentity> DecodeIdentity(std::string_view text);
// One line per generation: its identity and the offset it was read to.
std::string EncodeRotated(const std::vector<tail::Position>& rotated);
// Nothing when `text` is not a list EncodeRotated wrote.
std::optional<std::vector<tail::Position>> DecodeRotated(std::string_view text);

// What a save stores: where the file at the path was read to, and where
// each generation renamed away and still read was.
struct SavePoint {
  tail::Position live;
  std::vector<tail::Position> rotated;
};

// A generation renamed away that the last run had not read to its end.
struct RotatedStart {
  std::string path;  // where it is now
  int64_t offset = 0;
};

// Where the reading of a file starts.
struct StartPoint {
  // The offset stored: nothing when none was, 0 when it cannot be read.
  std::optional<int64_t> stored;
  // The file read first from `offset`, to its end, when the path names
  // another file than the one the offset was read in; empty otherwise.
  std::string previous;
  // Where reading starts (in `previous` when set); nothing: at the end of
  // the file at the path.
  std::optional<int64_t> offset;
  // Generations renamed away and not read to their end, found again.
  std::vector<RotatedStart> rotated;
};

class Checkpoint {
 public:
  // `store` outlives the checkpoint.
  Checkpoint(OffsetStore& store, std::string file_name);

  // Where the reading starts. A path that names another file than the
  // stored identity (it was rotated, replaced or truncated while the agent
  // was stopped) sends the reading to that file too, under its new name,
  // and the file at the path is read from its first byte; so are the
  // renamed generations stored, each from where it was read to. One that
  // is gone is said, with the bytes it held past its offset.
  StartPoint Start() const;

  // Stores `point`, unless it is the one saved last: only this pipeline
  // writes its keys, so a quiet file costs no write per tick. `file_size`
  // goes into the identity record. A failed write is tried again at the
  // next save, and said once per run of failures. The error is the failed
  // write's.
  Status Save(const SavePoint& point, int64_t file_size);
  // Whether `point` is the one saved last.
  bool Holds(const SavePoint& point) const;

 private:
  std::optional<int64_t> StoredOffset() const;
  void FindPrevious(StartPoint& start) const;
  void FindRotated(StartPoint& start) const;
  Status Write(const SavePoint& point, int64_t file_size);

  OffsetStore& store_;
  const std::string file_name_;
  // What this run saved last; live offset -1 before its first save.
  SavePoint saved_{{{}, -1}, {}};
  uint64_t failed_saves_ = 0;
};

}  // namespace vorpel::core::logfile
