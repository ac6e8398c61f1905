// Helpers shared by the Kafka reporter's tests: a log writer that keeps every
// record for inspection, a sink that records outcomes, a listener that never
// answers, a polling wait, settings tables and batches.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"
#include "reporters/client.h"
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

// Keeps every outcome a client gives. The sink only appends and returns.
class OutcomeRecorder {
 public:
  OutcomeSink Sink() {
    return [this](Outcome outcome) {
      std::lock_guard lock(mu_);
      outcomes_.push_back(std::move(outcome));
      arrived_.notify_all();
    };
  }
  // Waits until at least `count` outcomes have come; false at the deadline.
  bool WaitFor(size_t count, std::chrono::milliseconds deadline = 20s) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, deadline, [&] { return outcomes_.size() >= count; });
  }
  std::vector<Outcome> outcomes() const {
    std::lock_guard lock(mu_);
    return outcomes_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return outcomes_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<Outcome> outcomes_;
};

// What a client is given: outcomes to `recorder`, bodies to `pool`.
inline Environment Env(OutcomeRecorder& recorder,
                       utils::BufferPool* pool = &utils::JsonBufferPool()) {
  Environment environment;
  environment.outcomes = recorder.Sink();
  environment.pool = pool;
  return environment;
}

// A broker that takes connections and never says a word: a TCP listener on
// 127.0.0.1 whose connections the kernel completes from its backlog and
// nobody reads.
class SilentBroker {
 public:
  SilentBroker() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 128) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
  }
  SilentBroker(const SilentBroker&) = delete;
  SilentBroker& operator=(const SilentBroker&) = delete;
  ~SilentBroker() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return port_ != 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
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

// A batch as a pipeline hands it over: its number, body, event count and end.
inline Batch MakeBatch(uint64_t id, std::string body) {
  Batch batch;
  batch.id = id;
  batch.body = std::move(body);
  batch.events = 3;
  batch.end.offset = static_cast<int64_t>(id) * 100;
  return batch;
}

}  // namespace vorpel::reporters::kafka_testing
