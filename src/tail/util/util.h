// Facilities of the file follower: the line logger its few messages go
// through (standard error with a date and time prefix, and the agent's
// diagnostic log, unless the caller supplies another), and the fatal-exit
// routine for conditions that cannot be handled. This module starts no
// threads.
#pragma once

#include <fmt/format.h>

#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "utils/status.h"

namespace vorpel::tail {

// Where the tailer's diagnostic messages go. Implementations write one
// message as one line and must be safe to call from several threads.
class Logger {
 public:
  virtual ~Logger() = default;

  // A notice: what the follower does about a change of its file.
  virtual void Print(std::string_view message) = 0;
  // A message that lines may be missed or a file is not followed; a logger
  // with levels writes it at a higher one.
  virtual void Warn(std::string_view message) { Print(message); }

  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) {
    Print(fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) {
    Warn(fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes the message, then ends the process with status 1.
  [[noreturn]] void Fatal(std::string_view message);
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
    Fatal(fmt::format(format, std::forward<Args>(args)...));
  }
};

// Writes each message to standard error as one line prefixed by the local
// date and time ("2024/01/31 13:04:05 ").
std::shared_ptr<Logger> NewStderrLogger();
// Writes each message to the diagnostic log (log::Log()), notices at info
// level and warnings at warning level, and to standard error as above while
// the console is standard output.
std::shared_ptr<Logger> NewAgentLogger();
// The ready loggers offered to the tailer's users: one like the last, and
// one that drops everything.
std::shared_ptr<Logger> DefaultLogger();
std::shared_ptr<Logger> DiscardingLogger();

// "2024/01/31 13:04:05 " for the given time in the local zone.
std::string LinePrefix(std::time_t when);

// Ends the process with status 1 after writing "FATAL -- <message>" and a
// dump of the calling thread's stack to standard error. Used only where a
// tailer or watcher cannot go on in any sensible way.
[[noreturn]] void Fatal(std::string_view message);
template <typename... Args>
[[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) {
  Fatal(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace vorpel::tail
