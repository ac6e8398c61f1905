// Shared pieces of the pipeline tests: a scratch directory with a real state
// store, an in-memory reporter that records what it is given, and a capture
// of the diagnostic log.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/leveldb/leveldb.h"
#include "core/logfile/logfile.h"
#include "log/log.h"

namespace vorpel::core::logfile::testing_support {

// What a RecordingClient saw, shared with the test after the pipeline owns the client.
struct Recording {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> bodies;
  std::vector<std::string> calls;  // "Start", "Send", "Abandon", "Quit" in order
  std::string write_error;         // when set, every batch fails with it
  std::string start_error;         // when set, Start fails with it
  std::string fault;               // set before Start: what Fault tells
  // Runs inside every Send, before it returns.
  std::function<void()> on_write;
  // When set, batches are kept without an outcome until Release or Abandon,
  // as a destination that does not answer keeps them.
  bool hold = false;
  std::vector<reporters::Batch> held;
  reporters::OutcomeSink outcomes;

  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu);
    return bodies;
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  size_t Held() {
    std::lock_guard lock(mu);
    return held.size();
  }
  // The held batches come back with `status`.
  void Release(const Status& status = Status::OK()) {
    std::vector<reporters::Batch> released;
    {
      std::lock_guard lock(mu);
      released.swap(held);
    }
    for (auto& batch : released) outcomes({std::move(batch), status});
  }
  // The held batches `pick` chooses come back with `status`; the others stay held.
  void ReleaseIf(const std::function<bool(const reporters::Batch&)>& pick,
                 const Status& status = Status::OK()) {
    std::vector<reporters::Batch> released;
    {
      std::lock_guard lock(mu);
      auto kept = std::stable_partition(
          held.begin(), held.end(), [&](const reporters::Batch& batch) { return !pick(batch); });
      std::move(kept, held.end(), std::back_inserter(released));
      held.erase(kept, held.end());
    }
    for (auto& batch : released) outcomes({std::move(batch), status});
  }
  std::vector<std::string> HeldBodies() {
    std::lock_guard lock(mu);
    std::vector<std::string> bodies;
    for (const auto& batch : held) bodies.push_back(batch.body);
    return bodies;
  }
  // Waits (up to a generous deadline) until `pred` holds over the bodies.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& pred,
               std::chrono::seconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, deadline, [&] { return pred(bodies); });
  }
};

class RecordingClient : public reporters::Client {
 public:
  RecordingClient(std::shared_ptr<Recording> recording, reporters::Environment environment)
      : r_(std::move(recording)) {
    std::lock_guard lock(r_->mu);
    r_->outcomes = std::move(environment.outcomes);
  }
  void Quit() override { Record("Quit", nullptr); }
  Status Start() override {
    Record("Start", nullptr);
    std::lock_guard lock(r_->mu);
    return r_->start_error.empty() ? Status::OK() : Status::Error(r_->start_error);
  }
  std::string Fault() const override { return r_->fault; }
  void Send(reporters::Batch batch) override {
    if (r_->on_write) r_->on_write();
    Record("Send", &batch.body);
    std::unique_lock lock(r_->mu);
    if (r_->hold) {
      r_->held.push_back(std::move(batch));
      return;
    }
    const Status status = r_->write_error.empty() ? Status::OK() : Status::Error(r_->write_error);
    lock.unlock();
    r_->outcomes({std::move(batch), status});
  }
  void Abandon() override {
    Record("Abandon", nullptr);
    r_->Release(Status::Error(StatusCode::kAbandoned, "abandoned"));
  }

 private:
  void Record(const char* call, const std::string* body) {
    {
      std::lock_guard lock(r_->mu);
      r_->calls.push_back(call);
      if (body) r_->bodies.push_back(*body);
    }
    r_->changed.notify_all();
  }
  std::shared_ptr<Recording> r_;
};

// Polls until the condition holds, up to a generous deadline.
inline bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Keeps every diagnostic record, at every level, while it is installed.
class LogCapture {
 public:
  static LogCapture& Instance() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture;
      log::Log().AddFilter("test-capture", log::Level::kFinest, std::make_unique<Writer>(c));
      return c;
    }();
    return *capture;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  std::vector<log::LogRecord> Records() {
    std::lock_guard lock(mu_);
    return records_;
  }
  bool Contains(log::Level level, const std::string& message) {
    for (const auto& r : Records()) {
      if (r.level == level && r.message == message) return true;
    }
    return false;
  }

 private:
  struct Writer : log::LogWriter {
    explicit Writer(LogCapture* c) : capture(c) {}
    void Close() override {}
    void LogWrite(const log::LogRecord& record) override {
      std::lock_guard lock(capture->mu_);
      capture->records_.push_back(record);
    }
    LogCapture* capture;
  };
  std::mutex mu_;
  std::vector<log::LogRecord> records_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Instance().Clear();
    char pattern[] = "/tmp/vorpel_pipeline_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    file_ = dir_ + "/app.log";
    auto store = DatabaseStruct::Open(dir_ + "/datas");
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(store).value();
  }
  void TearDown() override {
    logfiles_.reset();
    if (store_) static_cast<void>(store_->Close());
    std::filesystem::remove_all(dir_);
  }

  PipelineContext Context() {
    PipelineContext context;
    context.host = "web-01";
    context.zarn_ip = "10.1.2.3";
    context.prod_type = "shop";
    context.store = store_.get();
    if (clock_ != nullptr) context.clock = clock_;
    context.tick_period = tick_period_;
    context.offset_period = offset_period_;
    context.make_reporter = [r = recording_](const std::string&, const FileSettings&,
                                             reporters::Environment environment)
        -> Result<std::unique_ptr<reporters::Client>> {
      return std::unique_ptr<reporters::Client>(
          std::make_unique<RecordingClient>(r, std::move(environment)));
    };
    return context;
  }

  static FileSettings Settings(nlohmann::json object) {
    return std::make_shared<const utils::HashTable>(object);
  }
  nlohmann::json BaseSettings() const {
    return {{"file_name", file_}, {"reporter", "stdout"}, {"type", "app"}};
  }

  // Creates and starts one pipeline over file_ with these settings.
  void Start(nlohmann::json settings) {
    LogFileSet set;
    set.Set(file_, Settings(std::move(settings)));
    logfiles_ = std::make_unique<LogFiles>(Context());
    Status created = logfiles_->Create(set);
    ASSERT_TRUE(created.ok()) << created.message();
    logfiles_->StartAll();
  }
  void Stop() { logfiles_->StopAll(); }

  void Append(const std::string& text) {
    std::ofstream out(file_, std::ios::app | std::ios::binary);
    out << text;
  }
  int64_t FileSize() const { return static_cast<int64_t>(std::filesystem::file_size(file_)); }
  std::optional<int64_t> StoredOffset() const {
    auto stored = store_->GetInt(OffsetKey(file_));
    return stored.ok() ? *stored : std::nullopt;
  }
  bool WaitForOffset(int64_t expected) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (StoredOffset() == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Waits until the tailer of the only pipeline has read up to `offset`.
  void WaitForReadOffset(int64_t offset) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (logfiles_->pipelines()[0]->Offset() != offset &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(logfiles_->pipelines()[0]->Offset(), offset);
  }

  // Messages of every event of every body, in order.
  static std::vector<std::string> Messages(const std::vector<std::string>& bodies) {
    std::vector<std::string> messages;
    for (const auto& body : bodies) {
      for (const auto& event : nlohmann::json::parse(body)) messages.push_back(event["message"]);
    }
    return messages;
  }
  static std::size_t EventCount(const std::vector<std::string>& bodies) {
    std::size_t count = 0;
    for (const auto& body : bodies) count += nlohmann::json::parse(body).size();
    return count;
  }

  std::string dir_;
  std::string file_;
  std::unique_ptr<DatabaseStruct> store_;
  std::shared_ptr<Recording> recording_ = std::make_shared<Recording>();
  // The pipelines' clock when set; the real one otherwise.
  engine::Clock* clock_ = nullptr;
  std::chrono::milliseconds tick_period_{1000};
  std::chrono::milliseconds offset_period_{1000};
  std::unique_ptr<LogFiles> logfiles_;
};

}  // namespace vorpel::core::logfile::testing_support
