// Test support for end-to-end tests: runs the built `vorpel` binary as a child
// process in a scratch directory, collects its standard output and standard
// error as they arrive, sends it signals and waits for its exit status.
// Each AgentProcess owns one reader thread (started by Start, joined by the
// destructor); a child still running at destruction is killed and reaped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "utils/status.h"

namespace vorpel::testing {

using namespace std::chrono_literals;

// A fresh directory under $TMPDIR (or /tmp), removed with its contents on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Path of an entry inside the directory.
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes a file, creating its parent directories; fails the calling test on error.
void WriteFile(const std::filesystem::path& path, std::string_view content);
// The whole content of a file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Configuration lines "key = value", one per entry, in the map's order.
using ConfigValues = std::map<std::string, std::string>;
// A configuration that keeps everything inside `dir`: the store, the log file,
// a free control port, and fixed product type and ZooKeeper hosts so that no
// configuration service is asked. Callers change or erase entries as needed.
ConfigValues DefaultConfig(const std::filesystem::path& dir);
// Writes the values as a configuration file.
void WriteConfig(const std::filesystem::path& path, const ConfigValues& values);

// The path of the built agent: $VORPEL_BINARY_DIR/src/main/vorpel.
std::filesystem::path AgentBinary();

enum class Stream { kStdout, kStderr };

struct StartOptions {
  std::vector<std::string> args = {};      // arguments after the program name
  std::filesystem::path working_dir = {};  // empty: the test's working directory
  std::filesystem::path program = {};      // empty: AgentBinary()
  std::optional<std::string> argv0 = {};   // default: the program path
  // Environment changes on top of the test's own: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env = {};
};

class AgentProcess {
 public:
  AgentProcess() = default;
  ~AgentProcess();
  AgentProcess(const AgentProcess&) = delete;
  AgentProcess& operator=(const AgentProcess&) = delete;

  // Starts the child with an empty signal mask and default signal actions.
  Status Start(const StartOptions& options);
  pid_t pid() const { return pid_; }

  // Everything the child has written so far to that stream.
  std::string Output(Stream stream) const;
  // Waits until the stream holds `text`; true when it appeared before the deadline.
  bool WaitForOutput(std::string_view text, Stream stream = Stream::kStdout,
                     std::chrono::milliseconds deadline = 20s) const;
  // How many times `text` occurs in the stream so far.
  size_t CountOutput(std::string_view text, Stream stream = Stream::kStdout) const;

  Status Signal(int signo) const;
  // The exit status once the child has ended: its exit code, or 128 plus the
  // number of the signal that killed it. nullopt when still running at the deadline.
  std::optional<int> WaitForExit(std::chrono::milliseconds deadline = 20s);

 private:
  void ReadOutput(int out_fd, int err_fd);
  void StopReader();

  pid_t pid_ = -1;
  std::optional<int> exit_status_;
  int wake_fd_[2] = {-1, -1};  // closing the write end stops the reader
  std::thread reader_;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool output_closed_ = false;  // both streams ended, or the reader was stopped
};

}  // namespace vorpel::testing
