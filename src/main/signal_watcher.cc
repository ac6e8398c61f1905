/*
 * Turns signals sent to the process into requests that a thread can wait for, instead of running
 * handlers. BlockWatchedSignals has to run before other threads are created, because they inherit
 * its mask; a thread without it could still take a signal's default action. Start opens a signalfd
 * and an eventfd and runs Watch on a thread of its own. Watch sets stop_signal_ or
 * reload_requested_ under mu_, and WaitForRequest sleeps on requested_ until one is set. Stop ends
 * the thread through the eventfd.
 */
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "log/log.h"
#include "main/agent.h"

namespace vorpel::agent {

// The mask and the signalfd both use this set and must agree: an unblocked signal would bypass the
// descriptor.
sigset_t WatchedSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int signo = 1; signo <= SIGRTMAX; ++signo) {
    switch (signo) {
      // Cannot be caught.
      case SIGKILL:
      case SIGSTOP:
      // Raised by a fault of the thread itself; blocking them would hide the fault.
      case SIGSEGV:
      case SIGBUS:
      case SIGFPE:
      case SIGILL:
      case SIGTRAP:
      case SIGSYS:
      // The CPU profiler's timer: it must reach the profiler's handler in every thread.
      case SIGPROF:
        continue;
      default:
        // The C library refuses the few real-time signals it keeps for itself.
        sigaddset(&set, signo);
    }
  }
  return set;
}

void BlockWatchedSignals() {
  sigset_t set = WatchedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Real-time signals have no text, so 40 gives "signal 40".
std::string SignalDescription(int signo) {
  const char* text = ::sigdescr_np(signo);
  if (text == nullptr) return fmt::format("signal {}", signo);
  std::string description(text);
  // "Hangup" -> "hangup", but "CPU time limit exceeded" and "I/O possible" keep their capitals.
  std::string_view first_word = std::string_view(description).substr(0, description.find(' '));
  bool has_lower = false;
  for (char c : first_word) has_lower = has_lower || std::islower(static_cast<unsigned char>(c));
  if (has_lower) description[0] = static_cast<char>(std::tolower(description[0]));
  return description;
}

// Unlisted signals are only logged, even one like SIGQUIT whose default action ends the process.
SignalAction ActionFor(int signo) {
  switch (signo) {
    case SIGINT:
    case SIGTERM:
      return SignalAction::kStop;
    case SIGHUP:
      return SignalAction::kReload;
    case SIGCHLD:
    case SIGUSR1:
    case SIGUSR2:
      return SignalAction::kIgnore;
    default:
      return SignalAction::kLog;
  }
}

Status SignalWatcher::Start() {
  sigset_t set = WatchedSignals();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (signal_fd_ < 0) return Status::Error(fmt::format("signalfd: {}", std::strerror(errno)));
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (wake_fd_ < 0) {
    // The message is built before close, which may change errno.
    Status error = Status::Error(fmt::format("eventfd: {}", std::strerror(errno)));
    ::close(signal_fd_);
    signal_fd_ = -1;
    return error;
  }
  thread_ = std::thread(&SignalWatcher::Watch, this, signal_fd_);
  return Status::OK();
}

void SignalWatcher::Watch(int signal_fd) {
  pollfd fds[2] = {{signal_fd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Checked first, so Stop wins over signals that are still pending.
    if (fds[1].revents != 0) return;
    signalfd_siginfo info;
    ssize_t n = ::read(signal_fd, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    int signo = static_cast<int>(info.ssi_signo);
    switch (ActionFor(signo)) {
      case SignalAction::kStop: {
        std::lock_guard lock(mu_);
        stop_signal_ = signo;
        requested_.notify_all();
        // Later signals stay pending: the orderly stop is not interrupted.
        return;
      }
      case SignalAction::kReload: {
        std::lock_guard lock(mu_);
        // A flag, not a count: two SIGHUPs before the next wait cause one reload.
        reload_requested_ = true;
        requested_.notify_all();
        break;
      }
      case SignalAction::kIgnore:
        break;
      case SignalAction::kLog:
        log::Log().Warningc(
            [signo] { return fmt::format("receive system signal: {}", SignalDescription(signo)); });
        break;
    }
  }
}

// A stop takes precedence over a reload and is not cleared, so later calls return kStop at once.
SignalRequest SignalWatcher::WaitForRequest() {
  std::unique_lock lock(mu_);
  requested_.wait(lock, [this] { return stop_signal_.has_value() || reload_requested_; });
  if (stop_signal_) return SignalRequest::kStop;
  reload_requested_ = false;
  return SignalRequest::kReload;
}

int SignalWatcher::stop_signal() {
  std::lock_guard lock(mu_);
  return stop_signal_.value_or(0);
}

// The thread is joined before the descriptors are closed, since Watch still polls them. A second
// call finds nothing to join or close.
void SignalWatcher::Stop() {
  if (thread_.joinable()) {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
    thread_.join();
  }
  for (int* fd : {&signal_fd_, &wake_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace vorpel::agent
