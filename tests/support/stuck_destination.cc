/*
 * Builds a setup in which some log files go to a destination that makes no progress, and checks
 * that a file shipped to standard output is not held up and that the agent still stops in time.
 * WriteStuckList writes the file list, which the check reads back to learn which files are stuck,
 * so the list must exist before the check runs. Progress is seen from outside, through the metrics
 * page and the agent's standard output. SilentListener provides a local port that takes
 * connections without answering.
 */
#include "support/stuck_destination.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <signal.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "core/leveldb/leveldb.h"

namespace vorpel::testing {

SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // Nothing here calls accept: the kernel completes connections into the backlog, so a client can
  // connect but gets no reply. The port was left at 0 above, so the kernel picks it and
  // getsockname reads it back.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd_, 128) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  port_ = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

std::string SilentListener::address() const { return "127.0.0.1:" + std::to_string(port_); }

void AppendNumbered(const std::filesystem::path& file, const std::string& tag, int first,
                    int count) {
  std::ofstream out(file, std::ios::app);
  for (const std::string& line : Numbered(tag, first, count)) out << line << "\n";
}

std::vector<std::string> Numbered(const std::string& tag, int first, int count) {
  std::vector<std::string> lines;
  // Numbers run from `first` up to but not including first + count: tag "shipped" with 0 and 6
  // gives "shipped 0" to "shipped 5".
  for (int i = first; i < first + count; ++i) lines.push_back(tag + " " + std::to_string(i));
  return lines;
}

int64_t FileMetric(int port, const std::string& metric, const std::string& file) {
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(10, 0);
  const auto page = client.Get("/metrics");
  if (!page || page->status != 200) return -1;
  // The brace and the closing quote make both names match whole, so a.log does not match a.log.1.
  // The quote is not followed by a closing brace, so further labels may come after `file`, which
  // must be the first.
  const std::string sample = metric + "{file=\"" + file + "\"";
  std::istringstream lines(page->body);
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with(sample)) continue;
    const size_t value = line.rfind(' ');
    return value == std::string::npos ? -1 : std::stoll(line.substr(value + 1));
  }
  return -1;
}

std::vector<std::filesystem::path> WriteStuckList(const std::filesystem::path& dir, int files,
                                                  const nlohmann::json& destination) {
  std::vector<std::filesystem::path> stuck;
  nlohmann::json entries = nlohmann::json::array();
  for (int i = 0; i < files; ++i) {
    stuck.push_back(dir / ("stuck-" + std::to_string(i) + ".log"));
    // Each entry starts as a copy of `destination`, which has to bring its own "reporter"; the
    // check tells stuck files from the shipped one by that key.
    nlohmann::json entry = destination;
    entry["file_name"] = stuck.back().string();
    entry["type"] = "app";
    entries.push_back(std::move(entry));
  }
  entries.push_back({{"file_name", (dir / "shipped.log").string()},
                     {"reporter", "stdout"},
                     {"type", "app"}});
  WriteFile(dir / "list.json",
            nlohmann::json{{"status", 1000}, {"data", {{"list", entries}}}}.dump());
  // Only the stuck paths are returned; shipped.log, the last entry in the list, is not among them.
  return stuck;
}

namespace {

// A stored offset of 0 makes the agent read a file from its first line
// instead of its end, so no line depends on when the tailer opened it.
void ReadFromTheStart(const std::string& store_path, const std::vector<std::string>& files) {
  auto store = core::DatabaseStruct::Open(store_path);
  ASSERT_TRUE(store.ok()) << store.message();
  for (const std::string& file : files) (*store)->PutInt(core::OffsetKey(file), 0);
  // The store is closed before the agent starts, because LevelDB lets only one process hold a
  // database open.
  ASSERT_TRUE((*store)->Close().ok());
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tested before the clock, so it runs at least once even with a deadline of
  // zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

}  // namespace

void CheckTheOthersShipAndTheStopKeepsItsBound(const std::filesystem::path& dir,
                                               ConfigValues config, int lines) {
  const int debug_port = FreePort();
  config["debug_listen"] = "127.0.0.1:" + std::to_string(debug_port);
  config["logfiles_config_file"] = (dir / "list.json").string();
  config["stop_timeout"] = "5";
  WriteConfig(dir / "vorpel.conf", config);
  const auto list = nlohmann::json::parse(ReadFile(dir / "list.json"));
  std::vector<std::string> stuck;
  for (const auto& entry : list["data"]["list"]) {
    // Every entry other than the one for standard output counts as stuck.
    if (entry["reporter"] != "stdout") stuck.push_back(entry["file_name"]);
  }
  const std::filesystem::path shipped = dir / "shipped.log";
  // The file is empty when the agent starts and gets its lines only once the stuck files are being
  // read.
  WriteFile(shipped, "");
  for (size_t i = 0; i < stuck.size(); ++i) {
    AppendNumbered(stuck[i], "stuck-" + std::to_string(i), 0, lines);
  }
  ReadFromTheStart(config["data_store_path"], stuck);
  ReadFromTheStart(config["data_store_path"], {shipped.string()});

  AgentProcess agent;
  ASSERT_TRUE(agent.Start({.args = {"-c", (dir / "vorpel.conf").string()}, .working_dir = dir}).ok());
  ASSERT_TRUE(agent.WaitForOutput("start vorpel.")) << agent.Output(Stream::kStderr);
  for (const std::string& file : stuck) {
    // Each stuck file must show at least one line read before the test goes on, so `lines` has to
    // be 1 or more.
    ASSERT_TRUE(Eventually(
        [&] { return FileMetric(debug_port, "vorpel_file_lines_read_total", file) > 0; }, 20s))
        << file << " was not read:\n" << agent.Output(Stream::kStdout);
  }

  AppendNumbered(shipped, "shipped", 0, 6);
  // The last of the six lines is awaited first, then each is counted: a lost line would give 0 and
  // a repeated one 2. The closing quote in the pattern keeps a number from matching a longer one.
  EXPECT_TRUE(agent.WaitForOutput("\"message\":\"shipped 5\"", Stream::kStdout, 2s))
      << "the stdout file was held back by the stuck destination";
  for (const std::string& line : Numbered("shipped", 0, 6)) {
    EXPECT_EQ(agent.CountOutput("\"message\":\"" + line + "\""), 1u) << line;
  }

  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  const auto stopping = std::chrono::steady_clock::now();
  // Exit code 0 is required, so an agent killed by SIGTERM, which would give 128 + 15 = 143, fails
  // here, as does one still running after 7 s.
  EXPECT_EQ(agent.WaitForExit(7s), 0) << "the stop took longer than its bound";
  const auto took = std::chrono::steady_clock::now() - stopping;
  EXPECT_LT(took, 7s);
}

}  // namespace vorpel::testing
