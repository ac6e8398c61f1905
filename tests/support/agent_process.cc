/*
 * Runs a program as a child in its own process group and collects what it writes, next to helpers
 * that prepare the directories, files, ports and settings for such a run. Start spawns the child
 * and then one reader thread, which appends both pipes to out_ and err_ under mu_ and signals
 * changed_. The methods that search or copy output take the same lock. pid_ and exit_status_ stay
 * outside it because the reader does not touch them, so Start, Signal and WaitForExit belong on
 * one thread.
 */
#include "support/agent_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

extern char** environ;

namespace vorpel::testing {
namespace fs = std::filesystem;

namespace {

std::string Errno(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// The environment of this process with the requested changes applied.
std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  // Names to be changed are left out of the copy first, then those with a value are added, so a
  // new value does not stand beside the inherited one. With A=1 and B=2 inherited, changes of A to
  // 9 and B to nullopt leave just A=9.
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    std::string name(text.substr(0, text.find('=')));
    if (changes.count(name) == 0) result.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) result.push_back(name + "=" + *value);
  }
  return result;
}

// The pointers reach into the strings of `texts`, so that vector must stay alive and unchanged
// until the spawn call is done. The closing null ends the list, as exec expects.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ScratchDir::ScratchDir() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = fmt::format("{}/vorpel-test-XXXXXX", (tmp && *tmp) ? tmp : "/tmp");
  if (::mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << Errno("mkdtemp " + pattern);
  }
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void WriteFile(const fs::path& path, std::string_view content) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check below also catches write errors that show up only
  // then, as well as a failed open.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose, and getsockname reads the choice back. The socket is closed
  // before returning, so the port is not reserved for the caller.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = 0;
  if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) ::close(fd);
  if (port == 0) ADD_FAILURE() << Errno("no free port");
  return port;
}

ConfigValues DefaultConfig(const fs::path& dir) {
  return {
      {"log_level", "info"},
      {"log_file", (dir / "vorpel.log").string()},
      {"data_store_path", (dir / "datas").string()},
      {"listen", "127.0.0.1"},
      {"port", std::to_string(FreePort())},
      {"prod_type", "test"},
      {"zkhost", "127.0.0.1:2181"},
  };
}

void WriteConfig(const fs::path& path, const ConfigValues& values) {
  std::string text;
  for (const auto& [key, value] : values) text += fmt::format("{} = {}\n", key, value);
  WriteFile(path, text);
}

fs::path AgentBinary() {
  const char* dir = std::getenv("VORPEL_BINARY_DIR");
  if (dir == nullptr) {
    ADD_FAILURE() << "VORPEL_BINARY_DIR is not set; run the test through ctest";
    return {};
  }
  return fs::path(dir) / "src" / "main" / "vorpel";
}

AgentProcess::~AgentProcess() {
  // Once exit_status_ is set the child has been reaped and its id may name another process, so it
  // must not be signalled.
  if (pid_ > 0 && !exit_status_) {
    // The child leads its own process group, so this also ends anything it started.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  StopReader();
}

Status AgentProcess::Start(const StartOptions& options) {
  if (pid_ > 0) return Status::Error("already started");
  fs::path program = options.program.empty() ? AgentBinary() : options.program;
  int out_pipe[2], err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return Status::Error(Errno("pipe"));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return Status::Error(Errno("pipe"));
  if (::pipe2(wake_fd_, O_CLOEXEC) != 0) return Status::Error(Errno("pipe"));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], STDERR_FILENO);
  // File actions run in the order they were added: the pipe ends already sit on 1 and 2 here, and
  // the test's other descriptors are not passed on.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.working_dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Group 0 gives the child a new group whose id is its own pid, which is what lets the destructor
  // signal -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF |
                                      POSIX_SPAWN_SETPGROUP);

  std::vector<std::string> argv_texts{options.argv0.value_or(program.string())};
  argv_texts.insert(argv_texts.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_texts = ChildEnvironment(options.env);
  std::vector<char*> argv = Pointers(argv_texts);
  std::vector<char*> envp = Pointers(env_texts);

  int rc = ::posix_spawn(&pid_, program.c_str(), &actions, &attr, argv.data(), envp.data());
  // The parent's copies of the write ends are closed along with these: while one stayed open, the
  // reader would not see end of file after the child ended.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (rc != 0) {
    // posix_spawn leaves the pid unspecified on failure; -1 keeps Signal, WaitForExit and the
    // destructor from acting on it.
    pid_ = -1;
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return Status::Error(fmt::format("spawn {}: {}", program.string(), std::strerror(rc)));
  }
  reader_ = std::thread(&AgentProcess::ReadOutput, this, out_pipe[0], err_pipe[0]);
  return Status::OK();
}

void AgentProcess::ReadOutput(int out_fd, int err_fd) {
  std::array<pollfd, 3> fds{{{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {wake_fd_[0], POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&out_, &err_};
  char buf[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // No byte is written to the wake pipe; closing its write end raises a hangup, which poll
    // reports here.
    if (fds[2].revents != 0) break;  // asked to stop
    for (size_t i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      std::lock_guard lock(mu_);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<size_t>(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;  // poll ignores negative descriptors
      }
      changed_.notify_all();
    }
  }
  for (size_t i = 0; i < 2; ++i) {
    if (fds[i].fd >= 0) ::close(fds[i].fd);
  }
  std::lock_guard lock(mu_);
  output_closed_ = true;
  changed_.notify_all();
}

void AgentProcess::StopReader() {
  // The reader polls without a timeout, so the write end is closed before the join or the join
  // could block. The read end is closed after it, as the reader polls that descriptor until it
  // returns.
  if (wake_fd_[1] >= 0) ::close(wake_fd_[1]);
  if (reader_.joinable()) reader_.join();
  if (wake_fd_[0] >= 0) ::close(wake_fd_[0]);
  wake_fd_[0] = wake_fd_[1] = -1;
}

std::string AgentProcess::Output(Stream stream) const {
  std::lock_guard lock(mu_);
  return stream == Stream::kStdout ? out_ : err_;
}

bool AgentProcess::WaitForOutput(std::string_view text, Stream stream,
                                 std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mu_);
  const std::string& sink = stream == Stream::kStdout ? out_ : err_;
  // The wait also ends when the output is closed, since no more text can come; the second search
  // tells a match from a child that ended without one.
  return changed_.wait_for(lock, deadline, [&] {
    return sink.find(text) != std::string::npos || output_closed_;
  }) && sink.find(text) != std::string::npos;
}

size_t AgentProcess::CountOutput(std::string_view text, Stream stream) const {
  std::lock_guard lock(mu_);
  const std::string& sink = stream == Stream::kStdout ? out_ : err_;
  size_t count = 0;
  // The search resumes one character after each match, so overlapping ones count too: "aa" occurs
  // twice in "aaa".
  for (size_t at = sink.find(text); at != std::string::npos; at = sink.find(text, at + 1)) {
    ++count;
  }
  return count;
}

Status AgentProcess::Signal(int signo) const {
  if (pid_ <= 0 || exit_status_) return Status::Error("not running");
  if (::kill(pid_, signo) != 0) return Status::Error(Errno("kill"));
  return Status::OK();
}

std::optional<int> AgentProcess::WaitForExit(std::chrono::milliseconds deadline) {
  if (exit_status_ || pid_ <= 0) return exit_status_;
  auto until = std::chrono::steady_clock::now() + deadline;
  int status = 0;
  for (;;) {
    pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) return std::nullopt;
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
  // An exit code of 3 gives 3, and death by SIGKILL, signal 9, gives 128 + 9 = 137.
  exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Let the reader take what the child wrote just before it ended.
  std::unique_lock lock(mu_);
  // At least 5 s are allowed even if the deadline is nearly used up. The limit matters when a
  // process the child started still holds a pipe open, as the streams then do not end with the
  // child.
  changed_.wait_until(lock, std::max(until, std::chrono::steady_clock::now() + 5s),
                      [&] { return output_closed_; });
  return exit_status_;
}

}  // namespace vorpel::testing
