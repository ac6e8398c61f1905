#include <fmt/format.h>

#include <array>

#include "log/log.h"
#include "utils/escape.h"

namespace vorpel::log {
namespace {

constexpr std::array<const char*, 8> kNames = {"finest", "fine",    "debug", "trace",
                                               "info",   "warning", "error", "critical"};
constexpr std::array<const char*, 8> kLabels = {"FNST", "FINE", "DEBG", "TRAC",
                                                "INFO", "WARN", "EROR", "CRIT"};

constexpr std::string_view kOperator = "operator";

bool IsIdentifierChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Length of the symbol of an operator function whose name starts at pos
// ("()" in operator(), "<<" in operator<<), so that its brackets are not taken
// for a parameter list or template arguments.
size_t OperatorSymbolLength(std::string_view s, size_t pos) {
  size_t start = pos + kOperator.size();
  if (s.substr(start, 2) == "()") return 2;
  size_t end = s.find('(', start);
  return (end == std::string_view::npos ? s.size() : end) - start;
}

bool StartsOperator(std::string_view s, size_t i) {
  return s.substr(i, kOperator.size()) == kOperator && (i == 0 || !IsIdentifierChar(s[i - 1])) &&
         (i + kOperator.size() >= s.size() || !IsIdentifierChar(s[i + kOperator.size()]));
}

}  // namespace

Level LevelFromName(std::string_view name) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    if (name == kNames[i]) return static_cast<Level>(i);
  }
  return Level::kInfo;
}

const char* LevelLabel(Level level) {
  auto index = static_cast<size_t>(level);
  return index < kLabels.size() ? kLabels[index] : "????";
}

// The name ends at the first parameter list outside template arguments; the
// return type ends at the last blank before the name outside template
// arguments. A lambda is reported as the function that holds it.
std::string QualifiedFunctionName(std::string_view signature) {
  int angle_depth = 0;
  size_t last_blank = std::string_view::npos;
  size_t end = signature.size();
  for (size_t i = 0; i < signature.size(); ++i) {
    if (StartsOperator(signature, i)) {
      i += kOperator.size() + OperatorSymbolLength(signature, i) - 1;
      continue;
    }
    char c = signature[i];
    if (c == '<') ++angle_depth;
    if (c == '>' && angle_depth > 0) --angle_depth;
    if (angle_depth != 0) continue;
    if (c == ' ') last_blank = i;
    if (c == '(') {
      // "(*" opens a declarator such as a returned function pointer, not parameters.
      if (signature.substr(i, 2) == "(*") {
        last_blank = i + 1;
        continue;
      }
      end = i;
      break;
    }
  }
  size_t begin = last_blank == std::string_view::npos ? 0 : last_blank + 1;
  return std::string(signature.substr(begin, end - begin));
}

Logger::~Logger() { Close(); }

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

// The table is replaced, never changed in place: a logging call keeps using
// the table it took, and the writers it holds stay alive until it is done.
void Logger::AddFilter(std::string name, Level level, std::unique_ptr<LogWriter> writer) {
  std::lock_guard lock(mu_);
  auto filters = std::make_shared<Filters>(*filters_);
  filters->push_back({std::move(name), level, std::shared_ptr<LogWriter>(std::move(writer))});
  int min_level = kNoWriters;
  bool with_source = false;
  for (const auto& f : *filters) {
    min_level = std::min(min_level, static_cast<int>(f.level));
    if (f.name == "stdout") with_source = f.level < Level::kInfo;
  }
  filters_ = std::move(filters);
  with_source_.store(with_source, std::memory_order_release);
  min_level_.store(min_level, std::memory_order_release);
}

// Writers are closed outside the lock: a Close waits for its writer thread,
// and logging calls made meanwhile (from any thread) must not wait for it.
void Logger::Close() {
  std::shared_ptr<const Filters> closing;
  {
    std::lock_guard lock(mu_);
    closing = std::exchange(filters_, std::make_shared<Filters>());
    min_level_.store(kNoWriters, std::memory_order_release);
    with_source_.store(false, std::memory_order_release);
  }
  for (const auto& f : *closing) f.writer->Close();
}

std::shared_ptr<const Logger::Filters> Logger::Snapshot() const {
  std::lock_guard lock(mu_);
  return filters_;
}

// Messages carry file names and other programs' error texts: escaped here,
// where every message passes, a line feed in one cannot start a forged record
// in any writer, and no caller can forget it.
void Logger::Emit(Level level, std::string_view message, Loc loc) {
  if (!Accepts(level)) return;
  LogRecord record{level, std::chrono::system_clock::now(), "", utils::EscapeText(message)};
  if (with_source_.load(std::memory_order_acquire)) {
    record.source = fmt::format("{}:{}", QualifiedFunctionName(loc.function_name()), loc.line());
  }
  std::shared_ptr<const Filters> filters = Snapshot();
  for (const auto& f : *filters) {
    if (f.level <= level) f.writer->LogWrite(record);
  }
}

std::unique_ptr<Logger> NewDefaultLogger(Level level) {
  auto logger = std::make_unique<Logger>();
  logger->AddFilter("stdout", level, NewConsoleLogWriter());
  return logger;
}

Logger& Log() {
  static Logger* logger = new Logger();  // never destroyed: threads may log during exit
  return *logger;
}

}  // namespace vorpel::log
