#include <unistd.h>

#include <ctime>
#include <mutex>
#include <vector>

#include "log/log.h"
#include "utils/interruptible_output.h"
#include "utils/output_lock.h"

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
  // A single write under the output lock keeps the line whole and out of
  // the batches the stdout reporter writes.
  // Once a stop has abandoned standard output, lines are dropped here rather
  // than held in the queue behind a reader that is gone.
  std::vector<iovec> parts{{line.data(), line.size()}};
  std::lock_guard lock(utils::StandardOutputMutex());
  static_cast<void>(utils::StandardOutput().Write(STDOUT_FILENO, parts));
  return true;
}

std::unique_ptr<ConsoleLogWriter> NewConsoleLogWriter() {
  return std::make_unique<ConsoleLogWriter>();
}

}  // namespace vorpel::log
