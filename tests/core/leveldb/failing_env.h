// A LevelDB environment for tests whose writes can be made to fail, as on a
// full or broken disk.
#pragma once

#include <leveldb/env.h>

#include <atomic>
#include <memory>
#include <string>

namespace vorpel::core::testing_support {

// LevelDB's own files, through which every write goes, fail while `failing`
// is set: no file can be made and the open ones refuse to append, flush or
// sync, as on a full or broken disk. Nothing reaches the disk meanwhile.
class FailingEnv : public leveldb::EnvWrapper {
 public:
  FailingEnv() : EnvWrapper(leveldb::Env::Default()) {}

  std::atomic<bool> failing{false};
  // When positive, `failing` is set after this many more flushes; LevelDB
  // flushes its log once per record it writes there.
  std::atomic<int> flushes_until_failing{0};

  leveldb::Status NewWritableFile(const std::string& name,
                                  leveldb::WritableFile** result) override {
    return Wrap(target()->NewWritableFile(name, result), result);
  }
  leveldb::Status NewAppendableFile(const std::string& name,
                                    leveldb::WritableFile** result) override {
    return Wrap(target()->NewAppendableFile(name, result), result);
  }

 private:
  class File : public leveldb::WritableFile {
   public:
    File(leveldb::WritableFile* file, FailingEnv& env) : file_(file), env_(env) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      return env_.failing ? Injected() : file_->Append(data);
    }
    leveldb::Status Close() override { return file_->Close(); }
    leveldb::Status Flush() override {
      if (env_.failing) return Injected();
      leveldb::Status flushed = file_->Flush();
      if (env_.flushes_until_failing > 0 && --env_.flushes_until_failing == 0) env_.failing = true;
      return flushed;
    }
    leveldb::Status Sync() override { return env_.failing ? Injected() : file_->Sync(); }

   private:
    std::unique_ptr<leveldb::WritableFile> file_;
    FailingEnv& env_;
  };

  static leveldb::Status Injected() { return leveldb::Status::IOError("injected write failure"); }

  leveldb::Status Wrap(leveldb::Status opened, leveldb::WritableFile** result) {
    if (!opened.ok()) return opened;
    if (failing) {
      delete *result;
      *result = nullptr;
      return Injected();
    }
    *result = new File(*result, *this);
    return opened;
  }
};

}  // namespace vorpel::core::testing_support
