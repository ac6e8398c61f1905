// The agent process: command line, home directory, start-up in its fixed order,
// the signal watcher and the orderly stop, with the exit status of every way
// the process can end. Agent::Run runs on the main thread and owns every
// process-wide thread it starts (the signal watcher); it joins them before it
// returns the exit status.
#pragma once

#include <sched.h>
#include <signal.h>

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/logfile/logfile.h"
#include "reporters/stdout/writer.h"
#include "utils/status.h"

namespace vorpel::core {
class DatabaseStruct;
namespace http {
class ControlPlane;
}
}  // namespace vorpel::core

namespace vorpel::agent {

// Exit statuses.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;  // executable path, configuration file, log-file list
inline constexpr int kExitStop = 2;     // undefined option, and every stop with a message
inline constexpr int kExitStore = 127;  // the state store cannot be opened

struct CommandLine {
  std::string conf_path;      // value of -c; empty when not given
  bool help = false;          // -h or -help: print the usage and exit successfully
  bool version = false;       // -version: print the version and the build, and exit
  bool check_config = false;  // -t or -check-config: check the settings, and exit
  bool strict = false;        // -strict: with -t, warnings fail the check too
};

// Reads the arguments after the program name. "-c" takes a value as the next
// argument or joined with "="; one or two leading dashes. The error is the line
// to print before the usage text.
Result<CommandLine> ParseCommandLine(const std::vector<std::string>& args);
// The usage text, listing every option with its help text.
std::string Usage(std::string_view program);
// "vorpel <version> (commit <commit>, <build type>)".
std::string VersionLine();

struct CheckOptions {
  std::string conf_path;  // empty: the agent's own default
  bool strict = false;    // warnings fail the check as errors do
};

// The configuration check: reads the configuration file and the log-file list
// (the standalone list file, or else a copy of the stored list, so that no
// lock of a running agent's store is taken), prints every problem of every
// entry to `out` and returns kExitFailure when one is an error (or, strict,
// any at all), kExitOk otherwise. Opens no listener and asks no service.
int CheckConfig(const CheckOptions& options, const std::string& home_path, std::FILE* out);

// The executable the process was started as: a name with a "/" must be an
// executable file; a bare name is looked up along PATH.
Result<std::string> LookPath(std::string_view name);
// The path made absolute against the working directory and cleaned lexically;
// symbolic links are not followed.
Result<std::string> AbsolutePath(std::string_view path);

// The first `count` processors of the allowed set (all of them when it has no more).
cpu_set_t FirstProcessors(const cpu_set_t& allowed, int count);
// Confines the calling thread, and every thread it starts afterwards, to
// FirstProcessors(current affinity, count). A failure leaves it unconfined.
void LimitProcessors(int count);

// Writes the message and a line feed on standard error and ends the process at
// once with kExitStop: no pipeline flushes, no store or log close.
[[noreturn]] void StopWithMessage(std::string_view message);

// Signals.
// The signals the watcher takes: every catchable one except those raised by
// faults in the process itself and the CPU profiler's timer.
sigset_t WatchedSignals();
// Blocks the watched signals in the calling thread. Called on the main thread
// before any other thread exists, so that every thread inherits the mask and
// only the watcher receives them.
void BlockWatchedSignals();
// The conventional description of a signal: "hangup", "interrupt", "broken pipe".
std::string SignalDescription(int signo);

enum class SignalAction { kStop, kReload, kIgnore, kLog };
// SIGINT and SIGTERM stop the agent; SIGHUP reloads its log-file list, as a
// service manager's reload expects; SIGCHLD, SIGUSR1 and SIGUSR2 are ignored;
// any other signal is logged and the agent runs on.
SignalAction ActionFor(int signo);

// What the watcher asks of the main thread.
enum class SignalRequest { kStop, kReload };

// A thread that receives the watched signals (which must be blocked in every
// thread), logs the unexpected ones and passes stops and reloads on to the
// thread that waits in WaitForRequest. A reload may take as long as the
// pipelines take to stop, so the watcher never runs one itself: it would stop
// taking signals, a stop among them, meanwhile.
class SignalWatcher {
 public:
  SignalWatcher() = default;
  ~SignalWatcher() { Stop(); }
  SignalWatcher(const SignalWatcher&) = delete;
  SignalWatcher& operator=(const SignalWatcher&) = delete;

  Status Start();
  // Blocks until a stop signal has arrived or a reload is asked for. A stop
  // comes before a reload asked for earlier and not yet taken; hangups that
  // arrive before the last one was taken ask for one reload.
  SignalRequest WaitForRequest();
  // The stop signal, once WaitForRequest has returned kStop.
  int stop_signal();
  // Ends the thread and joins it. Safe to call more than once.
  void Stop();

 private:
  void Watch(int signal_fd);

  std::thread thread_;
  int signal_fd_ = -1;
  int wake_fd_ = -1;  // an eventfd that ends the thread
  std::mutex mu_;
  std::condition_variable requested_;
  std::optional<int> stop_signal_;  // guarded by mu_
  bool reload_requested_ = false;   // guarded by mu_
};

// The whole life of the agent process.
class Agent {
 public:
  Agent();
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Starts the agent, runs it until a stop signal, stops it in order and
  // returns the exit status. Start-up failures return their status at once.
  int Run(int argc, char** argv);

 private:
  std::optional<int> InitProcess(const char* argv0);
  std::optional<int> LoadGlobalConfig(const std::string& conf_path);
  std::optional<int> OpenStore();
  std::optional<int> LoadLogFileSet();
  void LogConfigurationWarnings();
  // What the store's recovery dropped at its open, once the log exists.
  void LogStoreLosses();
  void StartPipelines();
  static size_t InotifyMaxWatches();
  int OrderlyStop();

  // Warnings about the configuration file, logged once the log is set up.
  std::vector<core::SettingProblem> config_warnings_;
  std::unique_ptr<core::DatabaseStruct> store_;
  core::LogFileSet log_files_config_;
  // The standalone list's document as loaded; empty when the list is the store's.
  std::string list_document_;
  // Raised at the orderly stop so that reporters stop retrying brokers.
  std::stop_source reporters_stop_;
  // Prints the stdout reporters' batches; declared before the pipelines that
  // send it batches, so it outlives them.
  std::unique_ptr<reporters::StdoutWriter> stdout_writer_;
  // `LogFiles`: declared after the store, which must outlive the pipelines.
  std::unique_ptr<core::logfile::LogFiles> log_files_;
  // The control and debug listeners; declared after the pipelines they reload.
  std::unique_ptr<core::http::ControlPlane> control_;
  SignalWatcher signal_watcher_;
};

}  // namespace vorpel::agent
