#include <ctime>

#include "log/log.h"
#include "utils/console.h"

namespace vorpel::log {

ConsoleLogWriter::ConsoleLogWriter()
    : queue_([this](const LogRecord& record) { return WriteLine(record); }, [] {}) {}

ConsoleLogWriter::~ConsoleLogWriter() { Close(); }

void ConsoleLogWriter::Close() { queue_.Close(); }

void ConsoleLogWriter::LogWrite(const LogRecord& record) { queue_.Offer(record); }

// A failed write to standard output is ignored: there is nowhere to report it,
// and the file writer must go on.
bool ConsoleLogWriter::WriteLine(const LogRecord& record) {
  std::time_t second = std::chrono::system_clock::to_time_t(record.created);
  if (second != last_second_) {
    std::tm local{};
    localtime_r(&second, &local);
    char text[32];
    size_t n = std::strftime(text, sizeof text, "%m/%d/%y %H:%M:%S", &local);
    time_text_.assign(text, n);
    last_second_ = second;
  }
  std::string line;
  line.reserve(time_text_.size() + record.message.size() + 12);
  line.append("[").append(time_text_).append("] [").append(LevelLabel(record.level));
  line.append("] ").append(record.message).append("\n");
  // One write keeps the line whole; on standard output it is made under the
  // output lock, out of the batches the stdout reporter writes, and dropped
  // once a stop has abandoned that stream rather than held in the queue
  // behind a reader that is gone.
  utils::PrintNotice(line);
  return true;
}

std::unique_ptr<ConsoleLogWriter> NewConsoleLogWriter() {
  return std::make_unique<ConsoleLogWriter>();
}

}  // namespace vorpel::log
