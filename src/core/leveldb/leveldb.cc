#include "core/leveldb/leveldb.h"

#include <leveldb/db.h>

#include <mutex>

namespace vorpel::core {
namespace {

leveldb::Slice ToSlice(std::string_view text) { return leveldb::Slice(text.data(), text.size()); }

int64_t DecodeInt64(std::string_view bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  return static_cast<int64_t>(value);
}

}  // namespace

std::string EncodeInt64(int64_t value) {
  uint64_t bits = static_cast<uint64_t>(value);
  std::string bytes(8, '\0');
  for (int i = 7; i >= 0; --i) {
    bytes[i] = static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
  return bytes;
}

Result<std::unique_ptr<DatabaseStruct>> DatabaseStruct::Open(const std::string& directory) {
  // LevelDB's default cache, compaction and compression suit a store of a few
  // small keys; only creation of a missing store is asked for.
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* db = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, directory, &db);
  if (!status.ok()) return Status::Error(status.ToString());
  return std::unique_ptr<DatabaseStruct>(new DatabaseStruct(std::unique_ptr<leveldb::DB>(db)));
}

DatabaseStruct::DatabaseStruct(std::unique_ptr<leveldb::DB> db) : db_obj_(std::move(db)) {}

DatabaseStruct::~DatabaseStruct() { (void)Close(); }

std::string DatabaseStruct::Get(std::string_view key) const { return GetBytes(key); }

std::string DatabaseStruct::GetBytes(std::string_view key) const {
  std::shared_lock lock(close_mu_);
  std::string value;
  if (!db_obj_ || !db_obj_->Get(leveldb::ReadOptions(), ToSlice(key), &value).ok()) return "";
  return value;
}

void DatabaseStruct::Put(std::string_view key, std::string_view value) { PutBytes(key, value); }

void DatabaseStruct::PutBytes(std::string_view key, std::string_view value) {
  std::shared_lock lock(close_mu_);
  if (db_obj_) (void)db_obj_->Put(leveldb::WriteOptions(), ToSlice(key), ToSlice(value));
}

Result<std::optional<int64_t>> DatabaseStruct::GetInt(std::string_view key) const {
  std::shared_lock lock(close_mu_);
  if (!db_obj_) return Status::Error("state store is closed");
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

void DatabaseStruct::PutInt(std::string_view key, int64_t value) {
  PutBytes(key, EncodeInt64(value));
}

Status DatabaseStruct::Close() {
  std::unique_lock lock(close_mu_);
  db_obj_.reset();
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
