/*
 * Keeps one process-wide atomic target, standard output until set, and routes each notice by it:
 * through PrintStandardOutput, through a locked write loop on standard error, or nowhere. Parsing
 * a target does not apply it; the caller passes the result to SetConsoleTarget.
 */
#include "utils/console.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "utils/interruptible_output.h"

namespace vorpel::utils {
namespace {

std::atomic<ConsoleTarget>& Target() {
  static std::atomic<ConsoleTarget> target{ConsoleTarget::kStdout};
  return target;
}

// Standard error takes no batches; the lock only keeps two notices from
// interleaving when one needs several writes.
void WriteStandardError(std::string_view text) {
  static std::mutex mu;
  std::lock_guard lock(mu);
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A failed write drops the rest of the text without a report. A short write goes round again:
    // after 10 of 30 bytes, the remaining 20 are tried next.
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::optional<ConsoleTarget> ParseConsoleTarget(std::string_view text) {
  if (text.empty() || text == "stdout") return ConsoleTarget::kStdout;
  if (text == "stderr") return ConsoleTarget::kStderr;
  if (text == "off") return ConsoleTarget::kOff;
  return std::nullopt;
}

void SetConsoleTarget(ConsoleTarget target) { Target().store(target, std::memory_order_release); }

ConsoleTarget CurrentConsoleTarget() { return Target().load(std::memory_order_acquire); }

void PrintNotice(std::string_view text) {
  switch (CurrentConsoleTarget()) {
    case ConsoleTarget::kStdout:
      PrintStandardOutput(text);
      return;
    case ConsoleTarget::kStderr:
      WriteStandardError(text);
      return;
    case ConsoleTarget::kOff:
      return;
  }
}

}  // namespace vorpel::utils
