// `vorpel status` and `vorpel top`: what the running agent does with each of
// its files, read over HTTP from the "/debug/pipelines" page of its control
// listener and shown as one table (or JSON for scripts). They need no
// privilege beyond reaching the port: no store, no log, no signal.
//
// Whatever answers on the port is taken as untrusted: a reading is bounded
// in time, in bytes and in files, long texts are cut, and every text is
// escaped before it reaches the terminal.
//
// Threads: none. The commands run on the calling thread. A reading of the
// page never blocks: `top` waits on its socket and on the terminal together,
// so a key is taken while an answer is still coming.
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/logfile/stats.h"
#include "engine/clock.h"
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

// The largest "/debug/pipelines" page taken. An agent's entry takes some
// 300 bytes, so this holds over 50,000 files.
inline constexpr size_t kMaxPageBytes = 16 << 20;
// The most entries a page is taken with: no page of kMaxPageBytes from an
// agent holds more, and a file's figures take some 400 bytes of memory
// however few bytes its entry took on the page.
inline constexpr size_t kMaxPageFiles = kMaxPageBytes / 256;
// The longest text (file name, state reason, error) kept from a page; the
// rest is cut and counted. Linux takes no longer path.
inline constexpr size_t kMaxTextBytes = 4096;
// The longest a reading takes, from connecting to the answer's last byte,
// however slowly the other end answers.
inline constexpr std::chrono::seconds kFetchTimeout{5};

// One GET of "/debug/pipelines" that never waits: the caller waits for the
// events of Poll() (with whatever else it waits for, and no longer than
// TimeLeft()) and calls Advance() after each wait, until Done(). Not safe
// to share between threads.
class PageRequest {
 public:
  // Starts connecting; the whole answer must have come kFetchTimeout from
  // `clock`'s present. A host name is looked up here, and that may wait.
  PageRequest(const AgentAddress& agent, engine::Clock& clock);
  ~PageRequest();
  PageRequest(const PageRequest&) = delete;
  PageRequest& operator=(const PageRequest&) = delete;

  // The socket and the events it waits for; a descriptor of -1 once done.
  pollfd Poll() const;
  // Until the deadline, in whole milliseconds rounded up; 0 once it passed.
  std::chrono::milliseconds TimeLeft() const;
  // Goes as far as the socket allows without waiting, given the events poll
  // reported for it (0 after a wait that timed out); at the deadline it ends.
  void Advance(short revents);
  bool Done() const { return step_ == Step::kDone; }
  // The files of the page, or why there are none. Once Done.
  Result<std::vector<LogFileStats>> Take();

 private:
  enum class Step { kConnecting, kSending, kReading, kDone };

  void ConnectNext();
  void FinishConnecting();
  void Send();
  void Receive();
  void TakeBytes(std::string_view bytes);
  void AddToBody(std::string_view bytes);
  void ReadHead();
  void End(Status status);
  std::string Page() const;  // the page's URL, for errors

  AgentAddress agent_;
  engine::Clock& clock_;
  engine::Clock::time_point deadline_;
  std::vector<std::pair<sockaddr_storage, socklen_t>> addresses_;
  size_t next_address_ = 0;
  std::string connect_error_;  // why the last address tried refused
  int fd_ = -1;
  Step step_ = Step::kConnecting;
  std::string request_;
  size_t sent_ = 0;
  std::string head_;  // the answer until its blank line
  bool head_read_ = false;
  std::optional<size_t> content_length_;
  std::string body_;
  Status status_;
};

// Reads the page with PageRequest, waiting on the calling thread. A clock
// that is not the real one wakes the wait when it is moved.
Result<std::vector<LogFileStats>> FetchPipelines(const AgentAddress& agent,
                                                 engine::Clock& clock = engine::RealClock());

// Reads the page: an array of objects, one a file; members that are absent
// keep LogFileStats' defaults (unknown), so an older agent can be shown.
// Members of other names are skipped. At most kMaxPageFiles files; texts
// longer than kMaxTextBytes are cut.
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
// limit). Long file names keep their end, which tells files apart; texts are
// shown as TerminalText shows them.
std::string FormatTable(const std::vector<StatusRow>& rows, size_t width);

// The text as a terminal may be given it: utils::EscapeText's, with control
// characters (ESC and line feed among them), C1 controls and bytes that are
// not well-formed UTF-8 as "\xNN", and a backslash before "x" as "\x5c".
std::string TerminalText(std::string_view text);

// At most `width` columns of TerminalText(text), the start kept; an escaped
// byte is never cut in two.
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
  // Reads the page, taking keys while it waits: nothing when a quit key
  // came first (the reading is then dropped).
  std::function<std::optional<Result<std::vector<LogFileStats>>>()> fetch;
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

// "q", "Q", Ctrl-C or Ctrl-D.
bool IsQuitKey(char key);

// Draws a frame, waits kTopRefresh for a quit key, and again, until one
// comes, during a reading too. A failed reading is shown and tried again at
// the next refresh.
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
