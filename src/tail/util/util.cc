#include "tail/util/util.h"

#include <execinfo.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace vorpel::tail {
namespace {

// One write per message so that lines of concurrent writers never interleave.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class StderrLogger : public Logger {
 public:
  void Print(std::string_view message) override {
    std::string line = LinePrefix(std::time(nullptr));
    line.append(message);
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    WriteStderr(line);
  }
};

class DiscardLogger : public Logger {
 public:
  void Print(std::string_view) override {}
};

std::string StackDump() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string dump;
  for (int i = 0; i < count; ++i) {
    dump += symbols ? symbols[i] : fmt::format("{}", frames[i]);
    dump += '\n';
  }
  std::free(symbols);
  return dump;
}

}  // namespace

std::string LinePrefix(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::shared_ptr<Logger> NewStderrLogger() { return std::make_shared<StderrLogger>(); }

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> logger = NewStderrLogger();
  return logger;
}

std::shared_ptr<Logger> DiscardingLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<DiscardLogger>();
  return logger;
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

// _Exit rather than exit: the routine may run on a tailer or tracker thread,
// and static destructors joining those threads would never return.
void Fatal(std::string_view message) {
  std::string text = fmt::format("FATAL -- {}\n{}", message, StackDump());
  NewStderrLogger()->Print(text);
  std::fflush(nullptr);
  std::_Exit(1);
}

Status Lifecycle::ErrDying() { return Status::Error("lifecycle: dying"); }

void Lifecycle::Kill(Status reason) {
  {
    std::lock_guard lock(mu_);
    if (reason_.ok() && !reason.ok()) reason_ = std::move(reason);
  }
  dying_.request_stop();
}

void Lifecycle::Done() {
  Kill(Status::OK());
  std::lock_guard lock(mu_);
  dead_ = true;
  dead_cv_.notify_all();
}

bool Lifecycle::Dead() const {
  std::lock_guard lock(mu_);
  return dead_;
}

Status Lifecycle::Wait() const {
  std::unique_lock lock(mu_);
  dead_cv_.wait(lock, [this] { return dead_; });
  return reason_;
}

Status Lifecycle::Err() const {
  std::lock_guard lock(mu_);
  return reason_;
}

// steady_clock is CLOCK_MONOTONIC, the clock FUTEX_WAIT_BITSET measures an
// absolute time-out against.
void WakeWord::SleepUntil(uint32_t epoch, std::chrono::steady_clock::time_point deadline) {
  timespec until{};
  const timespec* timeout = nullptr;
  if (deadline != std::chrono::steady_clock::time_point::max()) {
    const auto since_epoch = deadline.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
    until.tv_sec = static_cast<time_t>(seconds.count());
    until.tv_nsec = static_cast<long>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds).count());
    timeout = &until;
  }
  ::syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET_PRIVATE, epoch, timeout, nullptr,
            FUTEX_BITSET_MATCH_ANY);
}

void WakeWord::Wake() {
  word_.fetch_add(1, std::memory_order_release);
  ::syscall(SYS_futex, &word_, FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace vorpel::tail
