// `vorpel top`'s screen and its refresh loop. The loop only talks to TopIo;
// the terminal side (raw mode, keys, signals) is in command.cc.
#include <fmt/format.h>

#include <ctime>
#include <string>

#include "inspect/inspect.h"

namespace vorpel::inspect {
namespace {

constexpr char kCtrlC = 3;
constexpr char kCtrlD = 4;

std::string LocalTime() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &local);
  return text;
}

// What the heading says of all files together.
std::string Totals(const std::vector<StatusRow>& rows) {
  double lines = 0;
  double bytes = 0;
  int64_t lag = 0;
  size_t failed = 0;
  for (const StatusRow& row : rows) {
    lines += row.lines_per_second.value_or(0);
    bytes += row.bytes_per_second.value_or(0);
    lag += row.lag_bytes.value_or(0);
    failed += row.state == core::logfile::kStateFailed;
  }
  return fmt::format("{} files, {} failed; {} lines/s, {}/s read; {} behind", rows.size(), failed,
                     FormatCount(lines), FormatBytes(bytes), FormatBytes(static_cast<double>(lag)));
}

// Waits out one refresh period; true when a quit key came.
bool WaitForQuit(TopIo& io) {
  const auto deadline = io.now() + kTopRefresh;
  for (auto now = io.now(); now < deadline; now = io.now()) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
    const std::optional<char> key = io.wait_key(left);
    if (key && IsQuitKey(*key)) return true;
  }
  return false;
}

}  // namespace

bool IsQuitKey(char key) { return key == 'q' || key == 'Q' || key == kCtrlC || key == kCtrlD; }

std::string TopFrame(const std::vector<StatusRow>& rows, const std::string& agent_url,
                     const std::string& error, size_t width, size_t height) {
  std::string frame =
      FitWidth(fmt::format("vorpel top - {} - {}   (q to quit)", agent_url, LocalTime()), width) +
      "\n";
  frame += FitWidth(error.empty() ? Totals(rows) : "no reading: " + error, width) + "\n\n";
  // The heading's three lines, the table's own and a line for what is left out.
  const size_t room = height > 5 ? height - 5 : 0;
  const size_t shown = rows.size() <= room + 1 ? rows.size() : room;
  const std::vector<StatusRow> visible(rows.begin(),
                                       rows.begin() + static_cast<std::ptrdiff_t>(shown));
  frame += FormatTable(visible, width);
  if (shown < rows.size()) frame += fmt::format("... {} more files\n", rows.size() - shown);
  return frame;
}

void RunTopLoop(TopIo& io, const std::string& agent_url) {
  std::optional<std::vector<LogFileStats>> before;
  auto read_at = io.now();
  while (true) {
    const auto now = io.now();
    std::optional<Result<std::vector<LogFileStats>>> fetched = io.fetch();
    if (!fetched) return;
    Result<std::vector<LogFileStats>> reading = std::move(*fetched);
    const auto [width, height] = io.size();
    if (reading.ok()) {
      const double seconds = std::chrono::duration<double>(now - read_at).count();
      const auto rows = MakeRows(before ? &*before : nullptr, *reading, seconds);
      io.draw(TopFrame(rows, agent_url, "", width, height));
      before = std::move(reading).value();
      read_at = now;
    } else {
      // The next good reading has no earlier one to take rates from.
      before.reset();
      io.draw(TopFrame({}, agent_url, reading.message(), width, height));
    }
    if (WaitForQuit(io)) return;
  }
}

}  // namespace vorpel::inspect
