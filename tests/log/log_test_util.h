// Small helpers shared by the diagnostic log tests: scratch directories,
// capturing a standard stream, reading files, fixed clock and time zone.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "log/log.h"

namespace vorpel::log::testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vorpel-log-test-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    path_ = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Redirects a file descriptor (1 or 2) into a scratch file until Stop().
class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd), file_(dir_ / "captured") {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    int target = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(target, fd_);
    ::close(target);
  }
  ~CaptureFd() { Stop(); }
  // Restores the descriptor and returns everything written to it meanwhile.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
    }
    return Text();
  }
  // What has been written to the descriptor so far, while capturing goes on.
  std::string Text() const {
    std::ifstream in(file_, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  int fd_;
  TempDir dir_;
  std::string file_;
  int saved_ = -1;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A zone abbreviated CST, eight hours east of UTC, with no daylight saving.
inline void UseFixedTimeZone() {
  ::setenv("TZ", "CST-8", 1);
  ::tzset();
}

// 5 March 2017, 14:07:09 in the fixed zone.
inline std::chrono::system_clock::time_point ExampleTime() {
  std::tm utc{};
  utc.tm_year = 2017 - 1900;
  utc.tm_mon = 2;
  utc.tm_mday = 5;
  utc.tm_hour = 6;
  utc.tm_min = 7;
  utc.tm_sec = 9;
  return std::chrono::system_clock::from_time_t(::timegm(&utc));
}

// Runs fn on another thread and fails the test, ending the process, when it
// has not finished within the deadline: a hang must not stall the suite.
template <typename F>
void FinishesWithin(std::chrono::seconds deadline, F fn, const char* what) {
  auto done = std::async(std::launch::async, std::move(fn));
  if (done.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not finish within " << deadline.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  done.get();
}

// Keeps every record it is given, in order, on the calling thread.
class RecordingWriter : public LogWriter {
 public:
  struct Shared {
    std::mutex mu;
    std::vector<LogRecord> records;
    bool closed = false;
  };
  explicit RecordingWriter(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  void Close() override {
    std::lock_guard lock(shared_->mu);
    shared_->closed = true;
  }
  void LogWrite(const LogRecord& record) override {
    std::lock_guard lock(shared_->mu);
    shared_->records.push_back(record);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace vorpel::log::testing
