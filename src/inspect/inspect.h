// `vorpel status` and `vorpel top`: what the running agent does with each of
// its files, read over HTTP from the "/debug/pipelines" page of its control
// listener and shown as one table (or JSON for scripts). They need no
// privilege beyond reaching the port: no store, no log, no signal.
//
// Threads: none. The commands run on the calling thread; `top`'s refresh
// wait is a wait for a key on the terminal, bounded by the refresh period.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logfile/stats.h"
#include "utils/status.h"

namespace vorpel::inspect {

using core::logfile::LogFileStats;

// ---------------------------------------------------------------------------
// Where the agent is

// An agent's control listener as the commands reach it: plain HTTP only.
struct AgentAddress {
  std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
  int port = 0;
  // "http://host:port", with brackets around an IPv6 address.
  std::string Url() const;
};

// Reads "http://HOST[:PORT][/]". The host is a name or address made of
// letters, digits, "." and "-", or an IPv6 address in brackets; the port is
// 1 to 65535 (80 when absent). Anything else (another scheme, a user, a
// path, a query) is refused with the reason.
Result<AgentAddress> ParseAgentUrl(std::string_view url);

// The control listener's address from the configuration's "listen" and
// "port": a listener on every interface is reached on loopback.
Result<AgentAddress> ControlListenerAddress(std::string_view listen, std::string_view port);

// The largest "/debug/pipelines" page taken: about 300 bytes a file.
inline constexpr size_t kMaxPageBytes = 64 << 20;

// GETs "/debug/pipelines" and reads it. The error says that nothing
// answered at the address, or what was wrong with the answer.
Result<std::vector<LogFileStats>> FetchPipelines(const AgentAddress& agent);

// Reads the page: an array of objects, one a file; members that are absent
// keep LogFileStats' defaults (unknown), so an older agent can be shown.
Result<std::vector<LogFileStats>> ParsePipelines(std::string_view json);

// ---------------------------------------------------------------------------
// The table

// One line of the table: what is known of one file, nothing where it is not.
struct StatusRow {
  std::string file;
  std::string state;
  std::optional<double> lines_per_second;
  std::optional<double> bytes_per_second;
  std::optional<int64_t> lag_bytes;              // the file's size less the resume offset
  std::optional<int64_t> oldest_unconfirmed_ms;  // nothing: every line read is confirmed
  std::string reporter;
  std::string topic;
  std::string last_error;
  std::optional<int64_t> last_error_age_ms;
  std::string state_reason;
};

// The rows of `now`, largest lag first (unknown lag last, then by file).
// Rates come from the counters of the same file in `before`, read `seconds`
// earlier; without an earlier reading, or when a counter went back (the
// pipeline was replaced), they are unknown.
std::vector<StatusRow> MakeRows(const std::vector<LogFileStats>* before,
                                const std::vector<LogFileStats>& now, double seconds);

// The table with a heading line, each line at most `width` columns (0: no
// limit). Long file names keep their end, which tells files apart; bytes that
// could steer a terminal are shown as "?".
std::string FormatTable(const std::vector<StatusRow>& rows, size_t width);

// At most `width` characters of `text`, control characters shown as "?".
std::string FitWidth(std::string_view text, size_t width);

// {"agent": url, "files": [...]}, unknown figures as null.
std::string FormatJson(const std::vector<StatusRow>& rows, const std::string& agent_url);

// Short forms for the table: "512B", "1.5K", "12.3M"; "7", "12.5", "1.2k";
// "850ms", "12s", "3m04s", "2h05m", "3d04h".
std::string FormatBytes(double bytes);
std::string FormatCount(double count);
std::string FormatAge(int64_t ms);

// ---------------------------------------------------------------------------
// top

// What `top` does with the outside world, so its loop runs in tests without
// an agent or a terminal.
struct TopIo {
  std::function<Result<std::vector<LogFileStats>>()> fetch;
  // Waits up to the given time for a key; nothing when none came. A stop
  // signal comes as Ctrl-C.
  std::function<std::optional<char>(std::chrono::milliseconds)> wait_key;
  // Replaces what the screen shows with the frame.
  std::function<void(const std::string&)> draw;
  // Columns and rows of the terminal.
  std::function<std::pair<size_t, size_t>()> size;
  std::function<std::chrono::steady_clock::time_point()> now;
};

inline constexpr std::chrono::milliseconds kTopRefresh{1000};

// One screen: a heading with the agent, the time and the totals, then the
// table cut to the rows that fit.
std::string TopFrame(const std::vector<StatusRow>& rows, const std::string& agent_url,
                     const std::string& error, size_t width, size_t height);

// Draws a frame, waits kTopRefresh for "q", "Q", Ctrl-C or Ctrl-D, and again,
// until one comes. A failed reading is shown and tried again at the next
// refresh.
void RunTopLoop(TopIo& io, const std::string& agent_url);

// ---------------------------------------------------------------------------
// The commands

// "status" and "top", given as the first argument.
bool IsCommand(std::string_view first_argument);

// Runs `vorpel status|top [-c path] [--url URL] [--json]`; argv[1] is the
// command. Returns the exit status: 0, 1 when the agent cannot be read, 2
// for a wrong argument.
int RunCommand(int argc, char** argv);

}  // namespace vorpel::inspect
