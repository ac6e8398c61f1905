// The state store: a LevelDB directory holding the last accepted log-file list,
// its checksum, and one 8-byte big-endian read offset per followed file. The
// offsets live under keys of their own (OffsetKey), so that no file name can
// reach the keys of the list; a store written before that layout is moved to
// it when it is opened.
// A failed write leaves LevelDB's handle unfit for more writes (later ones
// fail, or succeed in memory but are lost when the log is read back), so the
// next write closes the handle and opens the same directory again before it
// writes; nothing already written is lost by that.
// The store holds the clients' credentials of the list: its directory is kept
// 0700 and its files 0600, whatever the process's umask.
// DatabaseStruct is safe for concurrent use from any thread (LevelDB's own
// handle serialises gets and puts); it owns LevelDB's background thread, which
// Close (or destruction) stops. The reopen runs on the writing thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace leveldb {
class DB;
class Env;
class WriteBatch;
}  // namespace leveldb

namespace vorpel::core {

inline constexpr std::string_view kLogfilesConfigKey = "logfiles_config";
inline constexpr std::string_view kLogfileGlobalSumKey = "logfile_global_sum";
// Every offset key begins with this; neither fixed key does.
inline constexpr std::string_view kOffsetKeyPrefix = "offset:";
// Marks a store whose offsets are already under OffsetKey.
inline constexpr std::string_view kStoreLayoutKey = "store_layout";
inline constexpr std::string_view kStoreLayoutOffsetsApart = "offsets_apart";
// How many recovery losses a store keeps until they are taken; later ones are counted.
inline constexpr size_t kMaxRecoveryLosses = 16;

class StoreEnv;

// The key under which the read offset of `file_name` is stored.
std::string OffsetKey(std::string_view file_name);

// What a file's pipeline reads and writes in the store: its offset and the
// record of the file it belongs to. Kept this small so the pipeline's saving
// rules can be tried against a store that fails when told to.
class OffsetStore {
 public:
  virtual ~OffsetStore() = default;
  virtual std::string Get(std::string_view key) const = 0;
  virtual Result<std::optional<int64_t>> GetInt(std::string_view key) const = 0;
  virtual Status TryPutInt(std::string_view key, int64_t value) = 0;
  // Writes every entry or none.
  virtual Status PutAll(std::span<const std::pair<std::string, std::string>> entries) = 0;
};

class DatabaseStruct final : public OffsetStore {
 public:
  // Opens or creates the store in directory (created when missing). The error
  // is LevelDB's own text, e.g. the lock failure when another process holds it.
  // The directory is made 0700 and every regular file in it 0600 before
  // LevelDB opens it, and every file LevelDB creates later is made 0600.
  // A log of the store that was damaged (not merely cut short by a crash) is
  // read as far as it can be and the rest dropped, so that the agent still
  // starts; what was dropped is kept for TakeRecoveryLosses.
  // A store of the earlier layout, with offsets under the bare file names, has
  // them moved under OffsetKey in one atomic write before Open returns.
  // env replaces LevelDB's file system access (tests inject failures through
  // it); nullptr is the default. It must outlive the store.
  static Result<std::unique_ptr<DatabaseStruct>> Open(const std::string& directory,
                                                      leveldb::Env* env = nullptr);
  // Reads the store at `directory` without taking its lock and without
  // writing anything: the files are copied to a scratch directory first,
  // which is removed again. For looking at the store of a running agent;
  // the copy may miss writes made while it is taken.
  static Result<std::unique_ptr<DatabaseStruct>> OpenCopy(const std::string& directory);
  ~DatabaseStruct() override;
  DatabaseStruct(const DatabaseStruct&) = delete;
  DatabaseStruct& operator=(const DatabaseStruct&) = delete;

  // The stored bytes; "" when the key is missing, the read fails or the store
  // is closed (or not reopened yet after a failed write).
  std::string Get(std::string_view key) const override;
  std::string GetBytes(std::string_view key) const;
  // Put, PutBytes and PutInt drop a failure (a lost list write leaves the
  // previous list in place); TryPut, TryPutInt and PutAll return it. Every
  // write first reopens the store when the one before it failed, at most once.
  void Put(std::string_view key, std::string_view value);
  void PutBytes(std::string_view key, std::string_view value);
  // The error is LevelDB's text, or that of the reopen that had to come first.
  Status TryPut(std::string_view key, std::string_view value);
  // Writes every entry or none (one LevelDB write batch), later entries of
  // the same key winning.
  Status PutAll(std::span<const std::pair<std::string, std::string>> entries) override;
  // Removes every key or none; a missing key is no error.
  Status DeleteAll(std::span<const std::string> keys);

  // The first 8 bytes of the value as a big-endian two's-complement integer.
  // Missing key: success holding nullopt. Any other failure (read error, a
  // value shorter than 8 bytes, a closed store): an error.
  Result<std::optional<int64_t>> GetInt(std::string_view key) const override;
  void PutInt(std::string_view key, int64_t value);
  Status TryPutInt(std::string_view key, int64_t value) override;

  // LevelDB's own words for each part of the store's logs that its recovery
  // dropped since the last call, e.g. "<dir>/000005.log: dropping 321 bytes;
  // Corruption: checksum mismatch", oldest first. Values written there are
  // gone. At most kMaxRecoveryLosses, then "<n> more parts dropped".
  std::vector<std::string> TakeRecoveryLosses();

  // Releases the store and its directory lock. Later calls return OK; reads
  // after it yield empty values or errors and writes fail. Reads fail the same
  // way after a reopen that did not succeed, until a later write's reopen does.
  Status Close();

 private:
  DatabaseStruct(std::unique_ptr<StoreEnv> env, std::unique_ptr<leveldb::DB> db,
                 std::string directory);
  static Result<std::unique_ptr<leveldb::DB>> OpenDB(const std::string& directory,
                                                     bool create_if_missing, StoreEnv& env);
  static Result<std::unique_ptr<DatabaseStruct>> OpenAt(const std::string& directory,
                                                        bool create_if_missing, leveldb::Env* env);
  Status MoveOffsetsApart();
  Status Write(leveldb::WriteBatch& batch);
  // Both with close_mu_ held, exclusively for the reopen.
  Status ReopenLocked();
  Status NotOpen() const;

  // Shared by every operation, exclusive for Close and the reopen, so that a
  // late reader never touches a handle that is being deleted.
  mutable std::shared_mutex close_mu_;
  // Declared before the handle, which uses it until it is deleted.
  const std::unique_ptr<StoreEnv> env_;
  std::unique_ptr<leveldb::DB> db_obj_;
  const std::string directory_;
  bool closed_ = false;                     // under close_mu_
  std::atomic<bool> reopen_needed_{false};  // set by a failed write
  std::string scratch_;  // the copy's directory, removed by Close; empty otherwise
};

// The store directory: data_store_path when that configuration key is present
// (even when empty, which then fails to open), else home_path + "/datas".
std::string StoreDirectory(const std::optional<std::string>& data_store_path,
                           std::string_view home_path);

// Opens the store in StoreDirectory(...). On failure the caller shows the
// error text and ends the process with status 127.
Result<std::unique_ptr<DatabaseStruct>> LoadLevelDB(
    const std::optional<std::string>& data_store_path, std::string_view home_path);

// The 8-byte big-endian form in which integers are stored.
std::string EncodeInt64(int64_t value);

}  // namespace vorpel::core
