#include "log/log.h"

#include <unistd.h>

#include <array>
#include <ctime>

namespace vorpel::log {
namespace {

constexpr std::array<const char*, 8> kNames = {"finest", "fine", "debug", "trace",
                                               "info", "warning", "error", "critical"};
constexpr std::array<const char*, 8> kLabels = {"FNST", "FINE", "DEBG", "TRAC",
                                                "INFO", "WARN", "EROR", "CRIT"};

// Interim console writer: writes each line synchronously.
class ConsoleLogWriter : public LogWriter {
 public:
  void Close() override {}
  void LogWrite(const LogRecord& record) override {
    std::time_t t = std::chrono::system_clock::to_time_t(record.created);
    std::tm tm{};
    localtime_r(&t, &tm);
    char when[32];
    std::strftime(when, sizeof when, "%m/%d/%y %H:%M:%S", &tm);
    std::string line = std::string("[") + when + "] [" + LevelLabel(record.level) + "] " +
                       record.message + "\n";
    ssize_t ignored = ::write(STDOUT_FILENO, line.data(), line.size());
    (void)ignored;
  }
};

}  // namespace

Level LevelFromName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<Level>(i);
  }
  return Level::kInfo;
}

const char* LevelLabel(Level level) { return kLabels[static_cast<int>(level)]; }

Logger::~Logger() = default;

Status Logger::Warn(std::string_view message, Loc loc) {
  Emit(Level::kWarning, message, loc);
  return Status::Error(std::string(message));
}

Status Logger::Error(std::string_view message, Loc loc) {
  Emit(Level::kError, message, loc);
  return Status::Error(std::string(message));
}

Status Logger::Critical(std::string_view message, Loc loc) {
  Emit(Level::kCritical, message, loc);
  return Status::Error(std::string(message));
}

bool Logger::Accepts(Level level) const {
  std::lock_guard lock(mu_);
  for (const auto& f : filters_) {
    if (f.level <= level) return true;
  }
  return false;
}

void Logger::AddFilter(std::string name, Level level, std::unique_ptr<LogWriter> writer) {
  std::lock_guard lock(mu_);
  filters_.push_back({std::move(name), level, std::move(writer)});
}

void Logger::Close() {
  std::lock_guard lock(mu_);
  for (auto& f : filters_) f.writer->Close();
  filters_.clear();
}

void Logger::Emit(Level level, std::string_view message, Loc) {
  std::lock_guard lock(mu_);
  LogRecord record{level, std::chrono::system_clock::now(), "", std::string(message)};
  for (auto& f : filters_) {
    if (f.level <= level) f.writer->LogWrite(record);
  }
}

Logger& Log() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

void Init(const Settings& settings) {
  Log().AddFilter("stdout", LevelFromName(settings.log_level), std::make_unique<ConsoleLogWriter>());
}

void Close() { Log().Close(); }

}  // namespace vorpel::log
