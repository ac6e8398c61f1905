// Helpers shared by the Kafka reporter's tests: a log writer that keeps every
// record for inspection, a polling wait, settings tables and batch bodies.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "utils/hashtable.h"

namespace vorpel::reporters::kafka_testing {

using namespace std::chrono_literals;

// Keeps every log record of the process for the test to inspect.
class CapturedLog : public log::LogWriter {
 public:
  static CapturedLog& Get() {
    static CapturedLog* captured = [] {
      auto writer = std::make_unique<CapturedLog>();
      CapturedLog* raw = writer.get();
      log::Log().AddFilter("kafka-test", log::Level::kDebug, std::move(writer));
      return raw;
    }();
    return *captured;
  }
  void Close() override {}
  void LogWrite(const log::LogRecord& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // Messages at `level` that begin with `prefix`.
  std::vector<std::string> Lines(log::Level level, const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    for (const auto& record : records_) {
      if (record.level == level && record.message.starts_with(prefix)) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }
  // Every message at any level, one per line.
  std::string All() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const auto& record : records_) all += record.message + "\n";
    return all;
  }

 private:
  std::mutex mu_;
  std::vector<log::LogRecord> records_;
};

inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds deadline = 20s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

inline std::shared_ptr<const utils::HashTable> Settings(const nlohmann::json& object) {
  return std::make_shared<const utils::HashTable>(object);
}

// A body that looks like a batch: a JSON array of events, distinct per index.
inline std::string Body(int index, size_t events = 3) {
  nlohmann::json batch = nlohmann::json::array();
  for (size_t i = 0; i < events; ++i) {
    batch.push_back(
        {{"host", "h"},
         {"msg", "line " + std::to_string(index) + "/" + std::to_string(i) + " \xc3\xa9\t\"q\""}});
  }
  return batch.dump();
}

}  // namespace vorpel::reporters::kafka_testing
