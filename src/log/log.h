// The agent's diagnostic log: one process-wide leveled logger, Log(), whose
// records go to the console and, when configured, to a size-rotated file.
// Each writer owns one thread that drains its bounded queue; Close() (or the
// writer's own Close) stops and joins it. Logging calls are safe from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/status.h"

namespace vorpel::log {

enum class Level : int {
  kFinest = 0,
  kFine = 1,
  kDebug = 2,
  kTrace = 3,
  kInfo = 4,
  kWarning = 5,
  kError = 6,
  kCritical = 7,
};

// "finest" ... "critical", compared exactly; anything else is info.
Level LevelFromName(std::string_view name);
// The four-letter label written in every line: "FNST" ... "CRIT".
const char* LevelLabel(Level level);

struct LogRecord {
  Level level = Level::kInfo;
  std::chrono::system_clock::time_point created;
  std::string source;  // "function:line", or empty at info and above
  std::string message;
};

// A destination of records. LogWrite may block while the writer's queue is
// full; after Close has begun, records are dropped.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(const LogRecord& record) = 0;
};

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  using Loc = std::source_location;

  void Finest(std::string_view message, Loc loc = Loc::current()) { Emit(Level::kFinest, message, loc); }
  void Fine(std::string_view message, Loc loc = Loc::current()) { Emit(Level::kFine, message, loc); }
  void Debug(std::string_view message, Loc loc = Loc::current()) { Emit(Level::kDebug, message, loc); }
  void Trace(std::string_view message, Loc loc = Loc::current()) { Emit(Level::kTrace, message, loc); }
  void Info(std::string_view message, Loc loc = Loc::current()) { Emit(Level::kInfo, message, loc); }
  // These three return the message as an error value, whether or not it was written.
  Status Warn(std::string_view message, Loc loc = Loc::current());
  Status Error(std::string_view message, Loc loc = Loc::current());
  Status Critical(std::string_view message, Loc loc = Loc::current());

  // Lazy operations: the producer runs only when some writer accepts the level.
  template <typename F> void Finestc(F&& p, Loc loc = Loc::current()) { Lazy(Level::kFinest, p, loc); }
  template <typename F> void Finec(F&& p, Loc loc = Loc::current()) { Lazy(Level::kFine, p, loc); }
  template <typename F> void Debugc(F&& p, Loc loc = Loc::current()) { Lazy(Level::kDebug, p, loc); }
  template <typename F> void Tracec(F&& p, Loc loc = Loc::current()) { Lazy(Level::kTrace, p, loc); }
  template <typename F> void Infoc(F&& p, Loc loc = Loc::current()) { Lazy(Level::kInfo, p, loc); }
  template <typename F> void Warningc(F&& p, Loc loc = Loc::current()) { Lazy(Level::kWarning, p, loc); }
  template <typename F> void Errorc(F&& p, Loc loc = Loc::current()) { Lazy(Level::kError, p, loc); }
  template <typename F> void Criticalc(F&& p, Loc loc = Loc::current()) { Lazy(Level::kCritical, p, loc); }

  // True when some writer takes records of this level.
  bool Accepts(Level level) const;

  // Adds a writer under a name ("stdout", "file") taking records at or above level.
  void AddFilter(std::string name, Level level, std::unique_ptr<LogWriter> writer);
  // Flushes and closes every writer; afterwards every message is dropped.
  void Close();

 private:
  struct Filter {
    std::string name;
    Level level;
    std::unique_ptr<LogWriter> writer;
  };

  void Emit(Level level, std::string_view message, Loc loc);
  template <typename F>
  void Lazy(Level level, F& producer, Loc loc) {
    if (Accepts(level)) Emit(level, producer(), loc);
  }

  mutable std::mutex mu_;
  std::vector<Filter> filters_;
};

// The process-wide logger. It has no writers until Init and after Close.
Logger& Log();

// The configuration keys the diagnostic log reads, with defaults already filled in.
struct Settings {
  std::string log_level = "info";
  std::string log_file = "./vorpel.log";
  std::string enable_log_rotate = "false";
  std::string log_rotate_size = "32";
  std::string log_rotate_keep = "5";
};

// Builds Log() from the settings: console always, a file unless log_file is
// empty or "stdout".
void Init(const Settings& settings);
// Writes every accepted record and closes every writer of Log().
void Close();

}  // namespace vorpel::log
