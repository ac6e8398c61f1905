// The agent's diagnostic log: one process-wide leveled logger, Log(), whose
// records go to the console and, when configured, to a size-rotated file.
// Each writer owns one thread that drains its bounded queue; the writer's
// Close() (called by Logger::Close() and log::Close()) drains and joins it.
// Logging calls are safe from any thread, including a writer's own thread and
// while a Close is running. Each message is written escaped
// (utils::EscapeText): one record is one line of valid UTF-8 whatever the
// message holds.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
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
  std::string source;  // "qualified::function:line", or empty
  std::string message;  // escaped by the Logger that made the record
};

// A destination of records. LogWrite may block while the writer's queue is
// full; after Close has begun, records are dropped.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual void Close() = 0;
  virtual void LogWrite(const LogRecord& record) = 0;
};

// Capacity of every writer's queue.
inline constexpr size_t kLogBufferLength = 1024;

// The bounded queue and the single thread behind a writer. The sink runs on
// that thread for each record in order; when it returns false the thread
// stops and every later record is dropped without blocking anyone. on_exit
// runs last on the thread, however it ends.
class RecordQueue {
 public:
  using Sink = std::function<bool(const LogRecord&)>;

  RecordQueue(Sink sink, std::function<void()> on_exit);
  RecordQueue(const RecordQueue&) = delete;
  RecordQueue& operator=(const RecordQueue&) = delete;
  ~RecordQueue();

  // Queues a copy of the record, waiting while the queue is full.
  void Offer(const LogRecord& record);
  // Drops records offered from now on, waits until every accepted record has
  // gone through the sink (or the sink stopped), then joins the thread.
  void Close();

 private:
  void Run();
  void Drain();
  void StopAfterFailure();

  Sink sink_;
  std::function<void()> on_exit_;
  std::mutex mu_;
  std::condition_variable not_empty_;
  std::condition_variable not_full_;
  std::condition_variable drained_;
  std::deque<LogRecord> queue_;
  size_t pending_ = 0;  // accepted and not yet through the sink
  bool closing_ = false;
  bool closed_ = false;   // no more records will come: the thread may end
  bool stopped_ = false;  // the sink failed: the thread has ended
  std::mutex join_mu_;
  std::thread thread_;
  std::thread::id writer_id_;  // thread_'s id, readable while another Close joins thread_
};

// Writes "[mm/dd/yy HH:MM:SS] [LABL] message\n" to the console target
// (standard output unless "console_log" says otherwise).
class ConsoleLogWriter : public LogWriter {
 public:
  ConsoleLogWriter();
  ~ConsoleLogWriter() override;
  void Close() override;
  void LogWrite(const LogRecord& record) override;

 private:
  bool WriteLine(const LogRecord& record);

  int64_t last_second_ = INT64_MIN;  // used only on the writer thread
  std::string time_text_;
  RecordQueue queue_;  // last: its thread uses the members above
};

// Appends formatted records to a file, rotating it by size. A record whose
// write fails is lost, and the file is reopened by name for each later record
// until one is written: writing resumes once space is back, or in whatever
// file the name then leads to. Standard error hears of the first failure of
// such a run, and of how many records it lost once writing works again. A
// failed rotation stops the writer.
class FileLogWriter : public LogWriter {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  struct Options {
    bool rotate = false;   // rename the full file to a dated ".oldlog" name
    int64_t maxsize = 0;   // bytes written before rotating; 0 = never
    int64_t keep_old = 0;  // rotated files kept in the directory; 0 or less = all
    Clock clock = [] { return std::chrono::system_clock::now(); };  // names rotated files
  };

  static constexpr std::string_view kFormat = "[%D %T] [%L] (%S) %M";

  ~FileLogWriter() override;
  void Close() override;
  void LogWrite(const LogRecord& record) override;

 private:
  friend std::unique_ptr<FileLogWriter> NewFileLogWriter(const std::string& filename,
                                                         Options options);
  FileLogWriter(std::string filename, Options options, int fd);

  struct FileId {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileId&) const = default;
  };

  bool WriteRecord(const LogRecord& record);
  Status Append(std::string_view text);
  Status Rotate();
  Status MoveAside();
  void PruneOldLogs() const;
  static std::optional<FileId> Identify(int fd);

  const std::string filename_;
  const Options options_;
  int fd_;  // used only on the writer thread once started; -1 until reopened after a failure
  int64_t maxsize_cursize_ = 0;
  int64_t lost_ = 0;  // records lost since the last one written
  // The file a failed write left ending in part of a record, which the next
  // record written to it must not continue.
  std::optional<FileId> torn_;
  RecordQueue queue_;  // last: its thread uses the members above
};

// Opens (appending, creating with mode 0660) the file and starts its writer.
// When the file cannot be opened, prints "FileLogWriter(\"name\"): error" on
// standard error and returns null.
std::unique_ptr<FileLogWriter> NewFileLogWriter(const std::string& filename,
                                                FileLogWriter::Options options);
std::unique_ptr<ConsoleLogWriter> NewConsoleLogWriter();

// The record in a format of %D %T %d %t %L %S %M codes, with a line feed;
// empty for an empty format, "<nil>" for no record.
std::string FormatLogRecord(std::string_view format, const LogRecord* record);
inline std::string FormatLogRecord(std::string_view format, const LogRecord& record) {
  return FormatLogRecord(format, &record);
}

// Names of the entries of dir that are not directories and end with suffix,
// oldest modification time first.
Result<std::vector<std::string>> ListLogs(const std::string& dir, std::string_view suffix);

// "ns::Class::Method" from a compiler's function signature: the return type,
// parameter list, qualifiers and template arguments are left out.
std::string QualifiedFunctionName(std::string_view signature);

class Logger {
 public:
  Logger() = default;
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;
  ~Logger();

  using Loc = std::source_location;

  void Finest(std::string_view message, Loc loc = Loc::current()) {
    Emit(Level::kFinest, message, loc);
  }
  void Fine(std::string_view message, Loc loc = Loc::current()) {
    Emit(Level::kFine, message, loc);
  }
  void Debug(std::string_view message, Loc loc = Loc::current()) {
    Emit(Level::kDebug, message, loc);
  }
  void Trace(std::string_view message, Loc loc = Loc::current()) {
    Emit(Level::kTrace, message, loc);
  }
  void Info(std::string_view message, Loc loc = Loc::current()) {
    Emit(Level::kInfo, message, loc);
  }
  // These three return the message as an error value, whether or not it was written.
  Status Warn(std::string_view message, Loc loc = Loc::current());
  Status Error(std::string_view message, Loc loc = Loc::current());
  Status Critical(std::string_view message, Loc loc = Loc::current());

  // Lazy operations: the producer runs only when some writer accepts the level.
  template <typename F>
  void Finestc(F&& p, Loc loc = Loc::current()) {
    Lazy(Level::kFinest, p, loc);
  }
  template <typename F>
  void Finec(F&& p, Loc loc = Loc::current()) {
    Lazy(Level::kFine, p, loc);
  }
  template <typename F>
  void Debugc(F&& p, Loc loc = Loc::current()) {
    Lazy(Level::kDebug, p, loc);
  }
  template <typename F>
  void Tracec(F&& p, Loc loc = Loc::current()) {
    Lazy(Level::kTrace, p, loc);
  }
  template <typename F>
  void Infoc(F&& p, Loc loc = Loc::current()) {
    Lazy(Level::kInfo, p, loc);
  }
  template <typename F>
  void Warningc(F&& p, Loc loc = Loc::current()) {
    Lazy(Level::kWarning, p, loc);
  }
  template <typename F>
  void Errorc(F&& p, Loc loc = Loc::current()) {
    Lazy(Level::kError, p, loc);
  }
  template <typename F>
  void Criticalc(F&& p, Loc loc = Loc::current()) {
    Lazy(Level::kCritical, p, loc);
  }

  // True when some writer takes records of this level. One atomic load, so
  // callers may ask before building an expensive message.
  bool Accepts(Level level) const {
    return static_cast<int>(level) >= min_level_.load(std::memory_order_acquire);
  }

  // Adds a writer under a name ("stdout", "file") taking records at or above level.
  void AddFilter(std::string name, Level level, std::unique_ptr<LogWriter> writer);
  // Flushes and closes every writer; afterwards every message is dropped.
  void Close();

 private:
  struct Filter {
    std::string name;
    Level level;
    std::shared_ptr<LogWriter> writer;
  };
  using Filters = std::vector<Filter>;

  static constexpr int kNoWriters = static_cast<int>(Level::kCritical) + 1;

  void Emit(Level level, std::string_view message, Loc loc);
  template <typename F>
  void Lazy(Level level, F& producer, Loc loc) {
    if (Accepts(level)) Emit(level, producer(), loc);
  }
  std::shared_ptr<const Filters> Snapshot() const;

  std::atomic<int> min_level_{kNoWriters};
  // Records are written with the call's source only while the console takes
  // levels below info; looking it up costs a string build per call.
  std::atomic<bool> with_source_{false};
  mutable std::mutex mu_;  // guards the pointer only; the table it points to never changes
  std::shared_ptr<const Filters> filters_ = std::make_shared<Filters>();
};

// A logger holding only "stdout", the console writer, at that level.
std::unique_ptr<Logger> NewDefaultLogger(Level level);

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

// Builds Log() from the settings: the console unless the console target
// (utils/console.h) is off, a file unless log_file is empty or "stdout".
// Prints where the log goes on the console.
void Init(const Settings& settings);
// Writes every accepted record and closes every writer of Log().
void Close();

}  // namespace vorpel::log
