#include "utils/interruptible_output.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <string>

#include <unistd.h>

#include "utils/output_lock.h"

namespace vorpel::utils {
namespace {

// A signal would land just before the writer enters write(2) and interrupt
// nothing, so Abandon sends it again at this interval while the write lasts.
constexpr std::chrono::milliseconds kResignalInterval(5);
// A writer that never takes the signal (its thread blocked it again) must not
// hold the stopping thread in Abandon for ever: it gives up after a second.
constexpr int kMaxSignals = 200;

int InterruptSignal() { return SIGRTMIN + 1; }

void IgnoreInterrupt(int) {}

// False when the handler could not be installed: the default action of a
// real-time signal ends the process, so then no signal is ever sent.
bool InstallInterruptHandler() {
  static std::once_flag once;
  static bool installed = false;
  std::call_once(once, [] {
    struct sigaction action {};
    action.sa_handler = IgnoreInterrupt;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the interrupted write(2) must return, not resume.
    action.sa_flags = 0;
    installed = ::sigaction(InterruptSignal(), &action, nullptr) == 0;
  });
  return installed;
}

// The agent blocks nearly every signal in all its threads so that only its
// signal watcher receives them; a thread that writes takes this one back, once.
void UnblockInterruptSignal() {
  thread_local bool unblocked = false;
  if (unblocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, InterruptSignal());
  unblocked = ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr) == 0;
}

Status AbandonedError() {
  return Status::Error("standard output is blocked; the batch was abandoned at the stop");
}

}  // namespace

InterruptibleOutput::InterruptibleOutput() { InstallInterruptHandler(); }

Status InterruptibleOutput::Write(int fd, std::vector<iovec>& parts) {
  if (abandoned()) return AbandonedError();
  UnblockInterruptSignal();
  writer_.store(::pthread_self(), std::memory_order_relaxed);
  // Sequentially consistent with Abandon's store of `abandoned_`: either this
  // write sees the flag below or Abandon sees this one and signals.
  writing_.store(true);
  Status status;
  std::size_t first = 0;
  while (first < parts.size()) {
    if (abandoned_.load()) {
      status = AbandonedError();
      break;
    }
    const std::size_t count = std::min<std::size_t>(parts.size() - first, IOV_MAX);
    const ssize_t written = ::writev(fd, &parts[first], static_cast<int>(count));
    if (written < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto left = static_cast<std::size_t>(written);
    while (first < parts.size() && left >= parts[first].iov_len) {
      left -= parts[first].iov_len;
      ++first;
    }
    if (first < parts.size()) {
      parts[first].iov_base = static_cast<char*>(parts[first].iov_base) + left;
      parts[first].iov_len -= left;
    }
  }
  writing_.store(false);
  if (abandoned_.load()) {
    // Waits out a signal Abandon is sending this thread, and wakes Abandon.
    std::lock_guard lock(leave_mu_);
    left_.notify_all();
  }
  return status;
}

void InterruptibleOutput::Abandon() {
  abandoned_.store(true);
  if (!InstallInterruptHandler()) return;
  std::unique_lock lock(leave_mu_);
  for (int sent = 0; sent < kMaxSignals && writing_.load(); ++sent) {
    ::pthread_kill(writer_.load(std::memory_order_relaxed), InterruptSignal());
    left_.wait_for(lock, kResignalInterval, [this] { return !writing_.load(); });
  }
}

InterruptibleOutput& StandardOutput() {
  static InterruptibleOutput output;
  return output;
}

void PrintStandardOutput(std::string_view text) {
  std::vector<iovec> parts{{const_cast<char*>(text.data()), text.size()}};
  std::lock_guard lock(StandardOutputMutex());
  static_cast<void>(StandardOutput().Write(STDOUT_FILENO, parts));
}

}  // namespace vorpel::utils
