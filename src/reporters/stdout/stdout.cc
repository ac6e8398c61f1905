#include "reporters/stdout/stdout.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <utility>

#include "utils/output_lock.h"

namespace vorpel::reporters {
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

// Cuts the template at every "%s" and turns "%%" into "%". Other directives
// are printed as written: there is only ever the one argument.
std::vector<std::string> SplitTemplate(std::string_view format) {
  std::vector<std::string> pieces(1);
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's') {
        pieces.emplace_back();
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        pieces.back().push_back('%');
        ++i;
        continue;
      }
    }
    pieces.back().push_back(format[i]);
  }
  return pieces;
}

}  // namespace

StdoutClient::StdoutClient(std::shared_ptr<const utils::HashTable> config, std::string_view format,
                           int fd)
    : config_(std::move(config)),
      format_(format.empty() ? std::string("%s\n") : std::string(format) + "\n"),
      pieces_(SplitTemplate(format_)),
      fd_(fd) {
  InstallInterruptHandler();
}

Status StdoutClient::Write(std::string&& body) {
  if (abandoned_.load(std::memory_order_acquire)) return AbandonedError();
  UnblockInterruptSignal();
  std::vector<iovec> parts;
  parts.reserve(pieces_.size() * 2);
  for (std::size_t i = 0; i < pieces_.size(); ++i) {
    if (i > 0 && !body.empty()) parts.push_back({body.data(), body.size()});
    if (!pieces_[i].empty()) {
      parts.push_back({const_cast<char*>(pieces_[i].data()), pieces_[i].size()});
    }
  }
  // Several files print at once from the engine's workers, beside the console
  // log; a batch goes out whole even when the kernel accepts it in parts.
  std::lock_guard lock(utils::StandardOutputMutex());
  return WriteLocked(parts);
}

Status StdoutClient::WriteLocked(std::vector<iovec>& parts) {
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
    const ssize_t written = ::writev(fd_, &parts[first], static_cast<int>(count));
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

void StdoutClient::Abandon() {
  abandoned_.store(true);
  if (!InstallInterruptHandler()) return;
  std::unique_lock lock(leave_mu_);
  for (int sent = 0; sent < kMaxSignals && writing_.load(); ++sent) {
    ::pthread_kill(writer_.load(std::memory_order_relaxed), InterruptSignal());
    left_.wait_for(lock, kResignalInterval, [this] { return !writing_.load(); });
  }
}

std::unique_ptr<StdoutClient> NewStdoutClient(std::shared_ptr<const utils::HashTable> config,
                                              int fd) {
  const std::string format = config ? config->Get("format") : std::string();
  return std::make_unique<StdoutClient>(std::move(config), format, fd);
}

}  // namespace vorpel::reporters
