/*
 * Runs a command line in a shell and returns its trimmed output with how it ended. Sysexec opens a
 * pipe, lets SpawnSetup describe the child's signals and descriptors, spawns the shell, reads
 * until end of file and then reaps the child. The order matters: the parent closes its write end
 * before reading, and reads before waiting.
 */
#include "utils/utils.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace vorpel::utils {
namespace {

constexpr const char* kShell = "/bin/bash";

std::string SystemError(std::string_view what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// Nothing is quoted, so the shell splits and expands the result: the argument "a b" reaches the
// command as two words.
std::string JoinCommand(std::string_view command, const std::vector<std::string>& args) {
  std::string text(command);
  for (const std::string& arg : args) {
    text += ' ';
    text += arg;
  }
  return text;
}

// Owns the spawn attributes and file actions so every exit path releases them.
class SpawnSetup {
 public:
  SpawnSetup() {
    attr_ok_ = posix_spawnattr_init(&attr_) == 0;
    actions_ok_ = posix_spawn_file_actions_init(&actions_) == 0;
  }
  ~SpawnSetup() {
    if (attr_ok_) posix_spawnattr_destroy(&attr_);
    if (actions_ok_) posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child's stdin reads /dev/null; stdout and stderr both go to write_fd.
  int Prepare(int read_fd, int write_fd) {
    // The constructor kept only whether each init succeeded, so ENOMEM is reported for either
    // failure.
    if (!attr_ok_ || !actions_ok_) return ENOMEM;
    // The agent blocks signals in its threads to receive them synchronously;
    // the shell must not inherit that mask or any ignored disposition.
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    int err = posix_spawnattr_setsigmask(&attr_, &empty);
    if (err == 0) err = posix_spawnattr_setsigdefault(&attr_, &all);
    // The mask and the default set take effect only with these flags.
    if (err == 0)
      err = posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (err == 0)
      err = posix_spawn_file_actions_addopen(&actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The child performs these actions in the order added, so both copies of write_fd exist before
    // it is closed. A descriptor made by dup2 does not inherit close-on-exec and stays open in the
    // shell.
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, write_fd, STDOUT_FILENO);
    if (err == 0) err = posix_spawn_file_actions_adddup2(&actions_, write_fd, STDERR_FILENO);
    if (err == 0) err = posix_spawn_file_actions_addclose(&actions_, read_fd);
    if (err == 0) err = posix_spawn_file_actions_addclose(&actions_, write_fd);
    return err;
  }

  const posix_spawnattr_t* attr() const { return &attr_; }
  const posix_spawn_file_actions_t* actions() const { return &actions_; }

 private:
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
  bool attr_ok_ = false;
  bool actions_ok_ = false;
};

// End of file comes once every copy of the write end is closed, so a background process that keeps
// the shell's output open prolongs the read. A read error other than EINTR ends it too, with what
// was collected so far.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      return out;
    }
  }
}

Status WaitFor(pid_t pid) {
  int wstatus = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &wstatus, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return Status::Error(SystemError("wait for " + std::string(kShell), errno));
  if (WIFEXITED(wstatus)) {
    int code = WEXITSTATUS(wstatus);
    return code == 0 ? Status::OK() : Status::Error("exit status " + std::to_string(code));
  }
  if (WIFSIGNALED(wstatus)) {
    return Status::Error(std::string("signal: ") + strsignal(WTERMSIG(wstatus)));
  }
  return Status::Error("unknown wait status " + std::to_string(wstatus));
}

}  // namespace

std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(kSpace);
  // For "  a b " begin is 2 and end is 4, so three characters remain. The result points into the
  // caller's text and must not outlive it.
  return text.substr(begin, end - begin + 1);
}

ExecOutput Sysexec(std::string_view command, const std::vector<std::string>& args) {
  std::string text = JoinCommand(command, args);
  int fds[2];
  // Close-on-exec keeps a concurrent spawn in another thread from inheriting
  // the write end, which would hold our read open until that child exits.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {"", Status::Error(SystemError("pipe", errno))};

  SpawnSetup setup;
  int err = setup.Prepare(fds[0], fds[1]);
  pid_t pid = -1;
  if (err == 0) {
    char arg0[] = "bash", login[] = "-l", cflag[] = "-c";
    char* argv[] = {arg0, login, cflag, text.data(), nullptr};
    // posix_spawn returns the error number instead of setting errno, which lets err carry a
    // failure of either step.
    err = posix_spawn(&pid, kShell, setup.actions(), setup.attr(), argv, environ);
  }
  ::close(fds[1]);
  if (err != 0) {
    ::close(fds[0]);
    return {"", Status::Error(SystemError(std::string("start ") + kShell, err))};
  }
  // Waiting first could hang: a shell that fills the pipe blocks until someone reads.
  std::string raw = ReadAll(fds[0]);
  ::close(fds[0]);
  Status status = WaitFor(pid);
  return {std::string(TrimSpace(raw)), std::move(status)};
}

}  // namespace vorpel::utils
