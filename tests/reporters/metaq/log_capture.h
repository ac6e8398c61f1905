// Captures the messages given to the process-wide logger, so tests can check
// what the MetaQ code logs. One capture per test binary (the logger has no way
// to remove a writer); Clear it between tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "log/log.h"

namespace vorpel::reporters::metaq::testing {

class LogCapture {
 public:
  struct Line {
    log::Level level;
    std::string message;
  };

  static LogCapture& Get() {
    static LogCapture* capture = [] {
      auto* c = new LogCapture();
      log::Log().AddFilter("capture", log::Level::kDebug, std::make_unique<Writer>(c));
      return c;
    }();
    return *capture;
  }

  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }

  std::vector<Line> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

  // Lines at `level` whose message contains `part`.
  int Count(log::Level level, const std::string& part) const {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
      return l.level == level && l.message.find(part) != std::string::npos;
    }));
  }

  bool WaitFor(log::Level level, const std::string& part, int count,
               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
      return std::count_if(lines_.begin(), lines_.end(), [&](const Line& l) {
               return l.level == level && l.message.find(part) != std::string::npos;
             }) >= count;
    });
  }

 private:
  class Writer : public log::LogWriter {
   public:
    explicit Writer(LogCapture* capture) : capture_(capture) {}
    void Close() override {}
    void LogWrite(const log::LogRecord& record) override {
      std::lock_guard lock(capture_->mu_);
      capture_->lines_.push_back({record.level, record.message});
      capture_->changed_.notify_all();
    }

   private:
    LogCapture* capture_;
  };

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Line> lines_;
};

}  // namespace vorpel::reporters::metaq::testing
