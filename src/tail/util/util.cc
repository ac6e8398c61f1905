#include "tail/util/util.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "log/log.h"
#include "utils/console.h"
#include "utils/escape.h"

namespace vorpel::tail {
namespace {

// One write per message so that lines of concurrent writers never interleave.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

class StderrLogger : public Logger {
 public:
  void Print(std::string_view message) override {
    // Escaped, as in the diagnostic log: a file name holding a line feed
    // cannot add a line of its own.
    WriteStderr(LinePrefix(std::time(nullptr)) + utils::EscapeText(message) + "\n");
  }
};

// Standard error keeps the follower's messages where they always were; the
// diagnostic log gets them too, so that its file tells the whole story. When
// the console is moved to standard error, or turned off, the console copy of
// the log is the only one there is.
class AgentLogger : public Logger {
 public:
  void Print(std::string_view message) override {
    if (utils::CurrentConsoleTarget() == utils::ConsoleTarget::kStdout) stderr_.Print(message);
    log::Log().Info(message);
  }
  void Warn(std::string_view message) override {
    if (utils::CurrentConsoleTarget() == utils::ConsoleTarget::kStdout) stderr_.Print(message);
    static_cast<void>(log::Log().Warn(message));
  }

 private:
  StderrLogger stderr_;
};

class DiscardLogger : public Logger {
 public:
  void Print(std::string_view) override {}
};

std::string StackDump() {
  void* frames[64];
  int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string dump;
  for (int i = 0; i < count; ++i) {
    dump += symbols ? symbols[i] : fmt::format("{}", frames[i]);
    dump += '\n';
  }
  std::free(symbols);
  return dump;
}

}  // namespace

std::string LinePrefix(std::time_t when) {
  std::tm local{};
  ::localtime_r(&when, &local);
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

std::shared_ptr<Logger> NewStderrLogger() { return std::make_shared<StderrLogger>(); }

std::shared_ptr<Logger> NewAgentLogger() { return std::make_shared<AgentLogger>(); }

std::shared_ptr<Logger> DefaultLogger() {
  static const std::shared_ptr<Logger> logger = NewAgentLogger();
  return logger;
}

std::shared_ptr<Logger> DiscardingLogger() {
  static const std::shared_ptr<Logger> logger = std::make_shared<DiscardLogger>();
  return logger;
}

void Logger::Fatal(std::string_view message) {
  Print(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

// _Exit rather than exit: the routine may run on a tailer or tracker thread,
// and static destructors joining those threads would never return.
void Fatal(std::string_view message) {
  WriteStderr(fmt::format("{}FATAL -- {}\n{}", LinePrefix(std::time(nullptr)),
                          utils::EscapeText(message), StackDump()));
  std::fflush(nullptr);
  std::_Exit(1);
}

}  // namespace vorpel::tail
