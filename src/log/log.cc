#include "log/log.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>

#include "utils/console.h"

namespace vorpel::log {
namespace {

// A decimal integer with an optional sign, or 0 for anything else.
int64_t IntegerOrZero(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  int64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

// MiB to bytes; a size too large to count in bytes means no practical limit.
int64_t MebibytesToBytes(int64_t mebibytes) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() >> 20;
  return mebibytes > kMax ? std::numeric_limits<int64_t>::max() : mebibytes << 20;
}

// Where the log goes when it has no file: the console, wherever that is.
std::string ConsoleName() {
  return utils::CurrentConsoleTarget() == utils::ConsoleTarget::kStderr ? "stderr" : "stdout";
}

}  // namespace

// A log file that cannot be opened leaves the console writer alone in the
// table: the agent keeps running and logging to standard output, and the
// reason is on standard error.
void Init(const Settings& settings) {
  Level level = LevelFromName(settings.log_level);
  Logger& logger = Log();
  logger.Close();
  // The console writer keeps the name "stdout" wherever the console is.
  if (utils::CurrentConsoleTarget() != utils::ConsoleTarget::kOff) {
    logger.AddFilter("stdout", level, NewConsoleLogWriter());
  }

  if (settings.log_file.empty() || settings.log_file == "stdout") {
    utils::PrintNotice(fmt::format("print log to {}.\n", ConsoleName()));
    return;
  }
  FileLogWriter::Options options;
  options.rotate = settings.enable_log_rotate == "true";
  if (options.rotate) {
    options.maxsize = MebibytesToBytes(IntegerOrZero(settings.log_rotate_size));
    options.keep_old = IntegerOrZero(settings.log_rotate_keep);
  }
  std::unique_ptr<FileLogWriter> file = NewFileLogWriter(settings.log_file, std::move(options));
  if (file == nullptr) {
    utils::PrintNotice(fmt::format("print log to {}.\n", ConsoleName()));
    return;
  }
  logger.AddFilter("file", level, std::move(file));
  utils::PrintNotice(fmt::format("print log to {}.\n", settings.log_file));
}

void Close() { Log().Close(); }

}  // namespace vorpel::log
