#include "core/leveldb/leveldb.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

namespace vorpel::core {
namespace {

constexpr mode_t kStoreDirectoryMode = 0700;
constexpr mode_t kStoreFileMode = 0600;

leveldb::Slice ToSlice(std::string_view text) { return leveldb::Slice(text.data(), text.size()); }

int64_t DecodeInt64(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<int64_t>(value);
}

std::string CopyError(const std::filesystem::path& path, const std::error_code& ec) {
  return "copy " + path.string() + ": " + ec.message();
}

bool IsFixedKey(std::string_view key) {
  return key == kLogfilesConfigKey || key == kLogfileGlobalSumKey || key == kStoreLayoutKey;
}

// Copies the store's files, all but its lock, into `to`. A file that the
// owner deletes meanwhile (a finished compaction) fails the copy.
Status CopyStoreFiles(const std::filesystem::path& from, const std::filesystem::path& to) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (const fs::directory_entry& entry : fs::directory_iterator(from, ec)) {
    if (!entry.is_regular_file(ec) || entry.path().filename() == "LOCK") continue;
    fs::copy_file(entry.path(), to / entry.path().filename(), fs::copy_options::overwrite_existing,
                  ec);
    if (ec) return Status::Error(CopyError(entry.path(), ec));
  }
  if (ec) return Status::Error(CopyError(from, ec));
  return Status::OK();
}

bool AllDigits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The names LevelDB gives the files of a store.
bool IsStoreFileName(std::string_view name) {
  if (name == "CURRENT" || name == "LOCK" || name == "LOG" || name == "LOG.old") return true;
  if (name.starts_with("MANIFEST-")) return AllDigits(name.substr(9));
  for (std::string_view suffix : {".log", ".ldb", ".sst", ".dbtmp"}) {
    if (name.ends_with(suffix)) return AllDigits(name.substr(0, name.size() - suffix.size()));
  }
  return false;
}

// Makes the store's files 0600 and, when it holds nothing else (a directory
// shared with other files, which an operator may have named by mistake, is
// not the agent's to close), the directory 0700. A store of an earlier
// version or one made under a loose umask is tightened this way before it is
// read. A directory missing and asked for is made here, owner-only from the
// start; one that cannot be made or changed is left to LevelDB's open to
// report.
void MakeOwnerOnly(const std::string& directory, bool create_if_missing) {
  namespace fs = std::filesystem;
  if (create_if_missing) ::mkdir(directory.c_str(), kStoreDirectoryMode);
  std::error_code ec;
  bool store_only = true;
  for (const fs::directory_entry& entry : fs::directory_iterator(directory, ec)) {
    const bool own = IsStoreFileName(entry.path().filename().string());
    store_only = store_only && own;
    if (own && entry.symlink_status(ec).type() == fs::file_type::regular) {
      ::chmod(entry.path().c_str(), kStoreFileMode);
    }
  }
  if (!ec && store_only) ::chmod(directory.c_str(), kStoreDirectoryMode);
}

// LevelDB's texts for a part of a log that its recovery skipped: a damaged
// record ("<file>: dropping <n> bytes; <why>") or a log it could not read at
// all ("Ignoring error <why>"). A log merely cut short by a crash is not
// reported by LevelDB, and is no loss: its last write never completed.
bool IsRecoveryLoss(std::string_view text) {
  return text.find(": dropping ") != std::string_view::npos || text.starts_with("Ignoring error ");
}

std::string Format(const char* format, std::va_list ap) {
  std::va_list sizing;
  va_copy(sizing, ap);
  const int size = std::vsnprintf(nullptr, 0, format, sizing);
  va_end(sizing);
  if (size <= 0) return "";
  std::string text(static_cast<size_t>(size) + 1, '\0');
  std::va_list filling;
  va_copy(filling, ap);
  std::vsnprintf(text.data(), text.size(), format, filling);
  va_end(filling);
  text.pop_back();
  return text;
}

}  // namespace

// What LevelDB reaches the disk and reports through for one store: its file
// system access with every file it creates made owner-only, and a logger that
// keeps what recovery dropped and passes every line on to the store's own LOG
// file. Made once per store and shared by every handle opened on it; it
// outlives them, since LevelDB's background thread writes to the logger.
class StoreEnv : public leveldb::EnvWrapper {
 public:
  StoreEnv(leveldb::Env* target, const std::string& directory) : EnvWrapper(target) {
    // Kept as LevelDB keeps it when it makes the file itself.
    const std::string file = directory + "/LOG";
    static_cast<void>(RenameFile(file, file + ".old"));
    leveldb::Logger* opened = nullptr;
    if (NewLogger(file, &opened).ok()) logger_.file.reset(opened);
  }

  leveldb::Logger* logger() { return &logger_; }
  std::vector<std::string> TakeLosses() { return logger_.TakeLosses(); }

  // The directory is owner-only already, so no one else can open a file in
  // the moment before its mode is changed; a failed change leaves it at that.
  leveldb::Status NewWritableFile(const std::string& name,
                                  leveldb::WritableFile** result) override {
    return OwnerOnly(name, target()->NewWritableFile(name, result));
  }
  leveldb::Status NewAppendableFile(const std::string& name,
                                    leveldb::WritableFile** result) override {
    return OwnerOnly(name, target()->NewAppendableFile(name, result));
  }
  leveldb::Status LockFile(const std::string& name, leveldb::FileLock** lock) override {
    return OwnerOnly(name, target()->LockFile(name, lock));
  }
  leveldb::Status NewLogger(const std::string& name, leveldb::Logger** result) override {
    return OwnerOnly(name, target()->NewLogger(name, result));
  }

 private:
  static leveldb::Status OwnerOnly(const std::string& name, leveldb::Status created) {
    if (created.ok()) ::chmod(name.c_str(), kStoreFileMode);
    return created;
  }

  class RecoveryLogger : public leveldb::Logger {
   public:
    void Logv(const char* format, std::va_list ap) override {
      std::string text = Format(format, ap);
      if (file) file->Logv(format, ap);
      if (!IsRecoveryLoss(text)) return;
      constexpr std::string_view kIgnoring = "(ignoring error) ";
      if (text.starts_with(kIgnoring)) text.erase(0, kIgnoring.size());
      std::lock_guard lock(mu_);
      if (losses_.size() < kMaxRecoveryLosses) {
        losses_.push_back(std::move(text));
      } else {
        ++more_;
      }
    }

    std::vector<std::string> TakeLosses() {
      std::lock_guard lock(mu_);
      std::vector<std::string> taken = std::move(losses_);
      losses_.clear();
      if (more_ > 0) taken.push_back(std::to_string(more_) + " more parts dropped");
      more_ = 0;
      return taken;
    }

    std::unique_ptr<leveldb::Logger> file;  // set before the first handle opens

   private:
    std::mutex mu_;
    std::vector<std::string> losses_;  // under mu_
    size_t more_ = 0;                  // under mu_
  };

  RecoveryLogger logger_;
};

std::string OffsetKey(std::string_view file_name) {
  std::string key(kOffsetKeyPrefix);
  key += file_name;
  return key;
}

std::string EncodeInt64(int64_t value) {
  uint64_t bits = static_cast<uint64_t>(value);
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
  return bytes;
}

Result<std::unique_ptr<leveldb::DB>> DatabaseStruct::OpenDB(const std::string& directory,
                                                            bool create_if_missing, StoreEnv& env) {
  // LevelDB's default cache, compaction and compression suit a store of a few
  // small keys; only creation of a missing store is asked for. Without
  // paranoid checks a damaged log does not keep the agent from starting: the
  // logger hears what was dropped instead.
  leveldb::Options options;
  options.create_if_missing = create_if_missing;
  options.paranoid_checks = false;
  options.env = &env;
  options.info_log = env.logger();
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, directory, &db);
  if (!status.ok()) return Status::Error(status.ToString());
  return std::unique_ptr<leveldb::DB>(db);
}

Result<std::unique_ptr<DatabaseStruct>> DatabaseStruct::OpenAt(const std::string& directory,
                                                               bool create_if_missing,
                                                               leveldb::Env* env) {
  MakeOwnerOnly(directory, create_if_missing);
  auto store_env =
      std::make_unique<StoreEnv>(env != nullptr ? env : leveldb::Env::Default(), directory);
  auto db = OpenDB(directory, create_if_missing, *store_env);
  if (!db.ok()) return db.status();
  return std::unique_ptr<DatabaseStruct>(
      new DatabaseStruct(std::move(store_env), std::move(db).value(), directory));
}

Result<std::unique_ptr<DatabaseStruct>> DatabaseStruct::Open(const std::string& directory,
                                                             leveldb::Env* env) {
  auto store = OpenAt(directory, /*create_if_missing=*/true, env);
  if (!store.ok()) return store;
  if (Status moved = (*store)->MoveOffsetsApart(); !moved.ok()) return moved;
  return store;
}

Result<std::unique_ptr<DatabaseStruct>> DatabaseStruct::OpenCopy(const std::string& directory) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::is_directory(directory, ec)) {
    return Status::Error(directory + ": no state store (" +
                         (ec ? ec.message() : std::string("not a directory")) + ")");
  }
  std::string scratch = (fs::temp_directory_path(ec) / "vorpel-store-copy-XXXXXX").string();
  if (ec || ::mkdtemp(scratch.data()) == nullptr) {
    return Status::Error("cannot make a directory for a copy of the state store");
  }
  // A compaction of the owner may delete a file between listing and copying;
  // a second try then sees the new set.
  Status copied;
  for (int attempt = 0; attempt < 3; ++attempt) {
    copied = CopyStoreFiles(directory, scratch);
    if (copied.ok()) break;
  }
  Result<std::unique_ptr<DatabaseStruct>> store =
      copied.ok() ? OpenAt(scratch, /*create_if_missing=*/false, nullptr)
                  : Result<std::unique_ptr<DatabaseStruct>>(copied);
  if (!store.ok()) {
    fs::remove_all(scratch, ec);
    return Status::Error(directory + ": " + store.message());
  }
  (*store)->scratch_ = scratch;
  return store;
}

Status DatabaseStruct::MoveOffsetsApart() {
  std::string layout;
  leveldb::Status read = db_obj_->Get(leveldb::ReadOptions(), ToSlice(kStoreLayoutKey), &layout);
  if (read.ok() && layout == kStoreLayoutOffsetsApart) return Status::OK();
  if (!read.ok() && !read.IsNotFound()) return Status::Error(read.ToString());
  // Every other key of the earlier layout was a file name holding its offset.
  // Values of another length were never written by the agent and stay put.
  leveldb::WriteBatch batch;
  std::unique_ptr<leveldb::Iterator> it(db_obj_->NewIterator(leveldb::ReadOptions()));
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    std::string_view key(it->key().data(), it->key().size());
    if (IsFixedKey(key) || key.starts_with(kOffsetKeyPrefix) || it->value().size() != 8) continue;
    batch.Put(OffsetKey(key), it->value());
    batch.Delete(it->key());
  }
  if (!it->status().ok()) return Status::Error(it->status().ToString());
  batch.Put(ToSlice(kStoreLayoutKey), ToSlice(kStoreLayoutOffsetsApart));
  leveldb::WriteOptions sync;
  sync.sync = true;
  leveldb::Status written = db_obj_->Write(sync, &batch);
  if (!written.ok()) return Status::Error(written.ToString());
  return Status::OK();
}

DatabaseStruct::DatabaseStruct(std::unique_ptr<StoreEnv> env, std::unique_ptr<leveldb::DB> db,
                               std::string directory)
    : env_(std::move(env)), db_obj_(std::move(db)), directory_(std::move(directory)) {}

DatabaseStruct::~DatabaseStruct() { (void)Close(); }

std::vector<std::string> DatabaseStruct::TakeRecoveryLosses() { return env_->TakeLosses(); }

std::string DatabaseStruct::Get(std::string_view key) const { return GetBytes(key); }

std::string DatabaseStruct::GetBytes(std::string_view key) const {
  std::shared_lock lock(close_mu_);
  std::string value;
  if (!db_obj_ || !db_obj_->Get(leveldb::ReadOptions(), ToSlice(key), &value).ok()) return "";
  return value;
}

void DatabaseStruct::Put(std::string_view key, std::string_view value) { (void)TryPut(key, value); }

void DatabaseStruct::PutBytes(std::string_view key, std::string_view value) {
  (void)TryPut(key, value);
}

Status DatabaseStruct::TryPut(std::string_view key, std::string_view value) {
  leveldb::WriteBatch batch;
  batch.Put(ToSlice(key), ToSlice(value));
  return Write(batch);
}

Status DatabaseStruct::PutAll(std::span<const std::pair<std::string, std::string>> entries) {
  leveldb::WriteBatch batch;
  for (const auto& [key, value] : entries) batch.Put(key, value);
  return Write(batch);
}

Status DatabaseStruct::DeleteAll(std::span<const std::string> keys) {
  leveldb::WriteBatch batch;
  for (const std::string& key : keys) batch.Delete(key);
  return Write(batch);
}

Status DatabaseStruct::Write(leveldb::WriteBatch& batch) {
  if (reopen_needed_.load()) {
    std::unique_lock lock(close_mu_);
    if (Status reopened = ReopenLocked(); !reopened.ok()) return reopened;
  }
  std::shared_lock lock(close_mu_);
  if (!db_obj_) return NotOpen();
  leveldb::Status written = db_obj_->Write(leveldb::WriteOptions(), &batch);
  if (written.ok()) return Status::OK();
  // Set while the shared lock is held, so no reopen of this handle has
  // happened yet and the flag cannot outlive the handle it is about.
  reopen_needed_.store(true);
  return Status::Error(written.ToString());
}

Status DatabaseStruct::ReopenLocked() {
  if (closed_) return NotOpen();
  if (!reopen_needed_.load()) return Status::OK();  // another writer got here first
  // The handle holds the directory's lock until it is deleted, so it goes
  // first. A directory that vanished meanwhile is not silently recreated empty.
  db_obj_.reset();
  auto db = OpenDB(directory_, /*create_if_missing=*/false, *env_);
  if (!db.ok()) {
    return Status::Error("reopening the state store after a failed write: " + db.message());
  }
  db_obj_ = std::move(db).value();
  reopen_needed_.store(false);
  return Status::OK();
}

Status DatabaseStruct::NotOpen() const {
  return Status::Error(
      closed_ ? "state store is closed"
              : "state store is not open: reopening it after a failed write did not succeed");
}

Result<std::optional<int64_t>> DatabaseStruct::GetInt(std::string_view key) const {
  std::shared_lock lock(close_mu_);
  if (!db_obj_) return NotOpen();
  std::string value;
  leveldb::Status status = db_obj_->Get(leveldb::ReadOptions(), ToSlice(key), &value);
  if (status.IsNotFound()) return std::optional<int64_t>();
  if (!status.ok()) return Status::Error(status.ToString());
  // Never written by the agent; a shorter value means the key holds something else.
  if (value.size() < 8) {
    return Status::Error("value of key \"" + std::string(key) + "\" has " +
                         std::to_string(value.size()) + " bytes, not an 8-byte integer");
  }
  return std::optional<int64_t>(DecodeInt64(value));
}

void DatabaseStruct::PutInt(std::string_view key, int64_t value) { (void)TryPutInt(key, value); }

Status DatabaseStruct::TryPutInt(std::string_view key, int64_t value) {
  return TryPut(key, EncodeInt64(value));
}

Status DatabaseStruct::Close() {
  std::unique_lock lock(close_mu_);
  closed_ = true;
  db_obj_.reset();
  if (!scratch_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch_, ec);
    scratch_.clear();
  }
  return Status::OK();
}

std::string StoreDirectory(const std::optional<std::string>& data_store_path,
                           std::string_view home_path) {
  if (data_store_path) return *data_store_path;
  return std::string(home_path) + "/datas";
}

Result<std::unique_ptr<DatabaseStruct>> LoadLevelDB(
    const std::optional<std::string>& data_store_path, std::string_view home_path) {
  return DatabaseStruct::Open(StoreDirectory(data_store_path, home_path));
}

}  // namespace vorpel::core
