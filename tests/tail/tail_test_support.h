// Helpers for the tailer's tests: scratch directories, file writes, a logger
// that remembers its messages, and a consumer thread that takes and
// acknowledges lines the way the pipeline does.
#pragma once

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tail/tail.h"

namespace vorpel::tail::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/vorpel-tail-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    path_ = ::mkdtemp(buffer.data());
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void WriteAt(const std::string& path, const std::string& text, int flags) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}
inline void Append(const std::string& path, const std::string& text) {
  WriteAt(path, text, O_APPEND);
}
inline void WriteFile(const std::string& path, const std::string& text) {
  WriteAt(path, text, O_TRUNC);
}

// Polls `condition` until it holds or `limit` passes; generous by default
// because the suite runs under sanitizers on a loaded machine.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class CapturingLogger : public Logger {
 public:
  void Print(std::string_view message) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(message);
  }
  int Count(const std::string& message) const {
    std::lock_guard lock(mu_);
    int count = 0;
    for (auto& m : messages_) count += m == message;
    return count;
  }
  std::vector<std::string> Messages() const {
    std::lock_guard lock(mu_);
    return messages_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// Takes every line from a tailer in batches and, unless told otherwise,
// acknowledges its bytes at once.
class Collector {
 public:
  explicit Collector(Tail& tail, bool acknowledge = true)
      : tail_(tail), acknowledge_(acknowledge), thread_([this] { Run(); }) {}
  // A test that ended early, on a failed assertion, would otherwise wait
  // here for ever for a tailer that follows on.
  ~Collector() {
    static_cast<void>(tail_.Stop());
    Join();
  }

  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }
  size_t Count() const {
    std::lock_guard lock(mu_);
    return lines_.size();
  }
  bool WaitForCount(size_t count) {
    return WaitUntil([&] { return Count() >= count; });
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  void Run() {
    std::vector<Line> batch;
    while (tail_.Lines().Take(batch)) {
      int64_t bytes = 0;
      {
        std::lock_guard lock(mu_);
        for (auto& line : batch) {
          EXPECT_TRUE(line.Err.ok());
          bytes += static_cast<int64_t>(line.Text.size());
          lines_.push_back(std::move(line.Text));
        }
      }
      if (acknowledge_) tail_.AddLineBytes(-bytes);
      batch.clear();
    }
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  Tail& tail_;
  const bool acknowledge_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  bool closed_ = false;
  std::thread thread_;
};

// Builds a following configuration that reports to `logger`.
inline Config FollowConfig(std::shared_ptr<Logger> logger) {
  Config config;
  config.Follow = true;
  config.ReOpen = true;
  config.LinesChannelLength = 64;
  config.MaxLineSize = 1 << 20;
  config.Logger = std::move(logger);
  return config;
}

}  // namespace vorpel::tail::testing
