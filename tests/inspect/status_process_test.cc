// `vorpel status` and `vorpel top` against the real agent: a file read slowly
// under its read-rate limit (so it lags), a file read at once, and a file
// that does not exist yet. top is driven in a tmux terminal and read back
// from the screen.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "support/agent_process.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Numbered lines of 100 bytes each.
std::string NumberedLines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) {
    std::string line = "line " + std::to_string(i) + " ";
    line.resize(99, 'x');
    text += line + "\n";
  }
  return text;
}

struct Ran {
  int status = -1;
  std::string output;
};

// Runs a shell command; its exit status and what it wrote on standard output.
Ran Shell(const std::string& command) {
  Ran ran;
  std::FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    ran.output.append(buffer, n);
  const int status = ::pclose(pipe);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class StatusCommandTest : public ::testing::Test {
 protected:
  static constexpr int kSlowLines = 4000;  // 400 KB at 20 KB/s
  static constexpr int kFastLines = 300;

  void SetUp() override {
    slow_ = dir_ / "slow.log";
    fast_ = dir_ / "fast.log";
    missing_ = dir_ / "missing.log";
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
    const nlohmann::json files = {
        {{"file_name", slow_.string()},
         {"reporter", "stdout"},
         {"type", "app_log"},
         {"readlimit", 20000}},
        {{"file_name", fast_.string()}, {"reporter", "stdout"}, {"type", "app_log"}},
        {{"file_name", missing_.string()}, {"reporter", "stdout"}, {"type", "app_log"}}};
    const nlohmann::json list = {
        {"status", 1000}, {"msg", "ok"}, {"data", {{"flag", "f"}, {"list", files}}}};
    WriteFile(dir_ / "list.json", list.dump());
    WriteConfig(ConfPath(), config_);
  }

  fs::path ConfPath() const { return dir_ / "vorpel.conf"; }
  int Port() const { return std::stoi(config_.at("port")); }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(Port()); }

  // Starts the agent before the files exist, so each is read from its first
  // byte once it appears, then writes them.
  void StartAgentAndWrite() {
    ASSERT_TRUE(agent_.Start({.args = {"-c", ConfPath().string()}}).ok());
    for (const fs::path& file : {slow_, fast_}) {
      ASSERT_TRUE(
          agent_.WaitForOutput("Waiting for " + file.string() + " to appear...", Stream::kStderr))
          << agent_.Output(Stream::kStderr);
    }
    std::ofstream(slow_, std::ios::binary) << NumberedLines(0, kSlowLines);
    std::ofstream(fast_, std::ios::binary) << NumberedLines(0, kFastLines);
    // The last fast line delivered: the agent is reading both files.
    ASSERT_TRUE(agent_.WaitForOutput("line " + std::to_string(kFastLines - 1) + " "))
        << agent_.Output(Stream::kStderr);
  }

  // A command for tmux's shell: top, then its exit status and the terminal's
  // modes after it (raw mode left behind would show "-icanon"). The "$" is
  // for tmux's shell, not the one that starts tmux.
  std::string TopThenReport() const {
    return AgentBinary().string() + " top --url " + Url() +
           "; echo top ended \\$?; stty -a | grep -o -- '-*icanon'";
  }

  // Runs `vorpel <args>` to its end.
  Ran Vorpel(std::vector<std::string> args) {
    AgentProcess command;
    Ran ran;
    if (Status s = command.Start({.args = std::move(args)}); !s.ok()) {
      ADD_FAILURE() << s.message();
      return ran;
    }
    ran.status = command.WaitForExit().value_or(-1);
    ran.output = command.Output(Stream::kStdout) + command.Output(Stream::kStderr);
    return ran;
  }

  ScratchDir dir_;
  ConfigValues config_ = DefaultConfig(dir_.path());
  fs::path slow_, fast_, missing_;
  AgentProcess agent_;
};

TEST_F(StatusCommandTest, PrintsOneRowPerFileFromTheConfiguredListener) {
  StartAgentAndWrite();
  const Ran ran = Vorpel({"status", "-c", ConfPath().string()});
  ASSERT_EQ(ran.status, 0) << ran.output;
  const std::vector<std::string> lines = Lines(ran.output);
  ASSERT_EQ(lines.size(), 4u) << ran.output;
  EXPECT_THAT(lines[0], HasSubstr("FILE"));
  EXPECT_THAT(lines[0], HasSubstr("LINES/S"));
  EXPECT_THAT(lines[0], HasSubstr("LAG"));
  EXPECT_THAT(lines[0], HasSubstr("OLDEST"));
  EXPECT_THAT(lines[0], HasSubstr("DESTINATION"));
  // The slow file lags, so it comes first; the one not there yet has no lag and comes last.
  EXPECT_THAT(lines[1], HasSubstr(slow_.string()));
  EXPECT_THAT(lines[1], HasSubstr("following"));
  EXPECT_THAT(lines[1], HasSubstr("stdout"));
  EXPECT_THAT(lines[2], HasSubstr(fast_.string()));
  EXPECT_THAT(lines[2], HasSubstr(" 0B "));
  EXPECT_THAT(lines[3], HasSubstr(missing_.string()));
  EXPECT_THAT(lines[3], HasSubstr("waiting"));
}

TEST_F(StatusCommandTest, JsonGivesTheFiguresForScripts) {
  StartAgentAndWrite();
  const Ran ran = Vorpel({"status", "--json", "--url", Url()});
  ASSERT_EQ(ran.status, 0) << ran.output;
  const nlohmann::json document = nlohmann::json::parse(ran.output, nullptr, false);
  ASSERT_FALSE(document.is_discarded()) << ran.output;
  EXPECT_EQ(document["agent"], Url());
  const nlohmann::json& files = document["files"];
  ASSERT_EQ(files.size(), 3u) << ran.output;

  const nlohmann::json& slow = files[0];
  EXPECT_EQ(slow["file_name"], slow_.string());
  EXPECT_EQ(slow["state"], "following");
  EXPECT_EQ(slow["reporter"], "stdout");
  ASSERT_TRUE(slow["lag_bytes"].is_number()) << slow;
  EXPECT_GT(slow["lag_bytes"].get<int64_t>(), 0);
  EXPECT_LT(slow["lag_bytes"].get<int64_t>(), int64_t{kSlowLines} * 100);
  // Read under its limit of 20,000 bytes a second, 100 bytes a line.
  ASSERT_TRUE(slow["bytes_per_second"].is_number()) << slow;
  EXPECT_GT(slow["bytes_per_second"].get<double>(), 0);
  EXPECT_LT(slow["bytes_per_second"].get<double>(), 60000);
  EXPECT_GT(slow["lines_per_second"].get<double>(), 0);

  const nlohmann::json& fast = files[1];
  EXPECT_EQ(fast["file_name"], fast_.string());
  EXPECT_EQ(fast["lag_bytes"], 0);
  EXPECT_EQ(fast["lines_per_second"], 0.0);
  EXPECT_TRUE(fast["oldest_unconfirmed_seconds"].is_null()) << fast;
  EXPECT_EQ(fast["last_error"], "");

  const nlohmann::json& missing = files[2];
  EXPECT_EQ(missing["file_name"], missing_.string());
  EXPECT_EQ(missing["state"], "waiting");
  EXPECT_TRUE(missing["lag_bytes"].is_null()) << missing;
}

TEST_F(StatusCommandTest, NoAgentIsAClearErrorAndAFailedExit) {
  // Nothing runs: the configured port is free.
  const Ran configured = Vorpel({"status", "-c", ConfPath().string()});
  EXPECT_EQ(configured.status, 1);
  EXPECT_THAT(configured.output, HasSubstr("vorpel status: no agent answers at " + Url()));
  const Ran named = Vorpel({"status", "--json", "--url", Url()});
  EXPECT_EQ(named.status, 1);
  EXPECT_THAT(named.output, HasSubstr("no agent answers at " + Url()));
  const Ran top = Vorpel({"top", "--url", Url()});
  EXPECT_EQ(top.status, 1);

  // Only plain HTTP to a host and a port; a wrong argument is a usage error.
  const Ran https = Vorpel({"status", "--url", "https://127.0.0.1:1"});
  EXPECT_EQ(https.status, 1);
  EXPECT_THAT(https.output, HasSubstr("only http:// is taken"));
  const Ran unknown = Vorpel({"status", "--watch"});
  EXPECT_EQ(unknown.status, 2);
  EXPECT_THAT(unknown.output, HasSubstr("unexpected argument: --watch"));
  EXPECT_THAT(unknown.output, HasSubstr("Usage:"));
}

// A tmux server of the test's own, on a socket in the scratch directory.
class Tmux {
 public:
  explicit Tmux(const fs::path& socket) : prefix_("tmux -S '" + socket.string() + "' ") {}
  ~Tmux() { Shell(prefix_ + "kill-server 2>/dev/null"); }
  Ran operator()(const std::string& command) const { return Shell(prefix_ + command); }
  // The visible screen, and with `history` the lines scrolled off it too.
  std::string Screen(bool history = false) const {
    return (*this)(std::string("capture-pane -p -t top") + (history ? " -S -" : "")).output;
  }
  // Waits until the screen holds every text; the last screen read.
  std::string WaitForScreen(const std::vector<std::string>& texts, bool history = false) const {
    std::string screen;
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
      screen = Screen(history);
      bool all = true;
      for (const std::string& text : texts) all = all && screen.find(text) != std::string::npos;
      if (all) return screen;
    }
    return screen;
  }

 private:
  std::string prefix_;
};

TEST_F(StatusCommandTest, TopRedrawsSortedByLagAndQuitsOnQ) {
  if (Shell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is not installed";
  StartAgentAndWrite();
  Tmux tmux(dir_ / "tmux.sock");
  ASSERT_EQ(tmux("new-session -d -s top -x 160 -y 40 \"" + TopThenReport() + "\"").status, 0);
  ASSERT_EQ(tmux("set-option -t top remain-on-exit on").status, 0);

  const std::string screen =
      tmux.WaitForScreen({"vorpel top - " + Url(), slow_.string(), missing_.string()});
  const std::vector<std::string> lines = Lines(screen);
  ASSERT_GE(lines.size(), 7u) << screen;
  EXPECT_THAT(lines[0], HasSubstr("(q to quit)"));
  EXPECT_THAT(lines[1], HasSubstr("3 files, 0 failed"));
  EXPECT_THAT(lines[3], HasSubstr("FILE"));
  EXPECT_THAT(lines[4], HasSubstr(slow_.string()));
  EXPECT_THAT(lines[5], HasSubstr(fast_.string()));
  EXPECT_THAT(lines[6], HasSubstr(missing_.string()));
  // The screen is redrawn: the lag of the slow file shrinks as it is read.
  const std::string first_row = lines[4];
  const std::string later = tmux.WaitForScreen({slow_.string() + " "});
  std::string later_row;
  for (const std::string& line : Lines(later)) {
    if (line.find(slow_.string()) != std::string::npos) later_row = line;
  }
  for (int i = 0; i < 50 && later_row == first_row; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (const std::string& line : Lines(tmux.Screen())) {
      if (line.find(slow_.string()) != std::string::npos) later_row = line;
    }
  }
  EXPECT_NE(later_row, first_row) << "the screen was not redrawn";

  ASSERT_EQ(tmux("send-keys -t top q").status, 0);
  EXPECT_THAT(tmux.WaitForScreen({"top ended"}, true), HasSubstr("top ended 0"));
  // The terminal is back on its normal screen; top's table was never on it.
  EXPECT_THAT(tmux.Screen(true), Not(HasSubstr("LINES/S")));
}

TEST_F(StatusCommandTest, TopEndsOnCtrlCAndRestoresTheTerminal) {
  if (Shell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is not installed";
  StartAgentAndWrite();
  Tmux tmux(dir_ / "tmux.sock");
  ASSERT_EQ(tmux("new-session -d -s top -x 160 -y 40 \"" + TopThenReport() + "\"").status, 0);
  ASSERT_EQ(tmux("set-option -t top remain-on-exit on").status, 0);
  tmux.WaitForScreen({"vorpel top - " + Url(), slow_.string()});
  ASSERT_EQ(tmux("send-keys -t top C-c").status, 0);
  // With the lines the pane's end scrolled off the screen.
  const std::string screen = tmux.WaitForScreen({"top ended", "icanon"}, true);
  EXPECT_THAT(screen, HasSubstr("top ended 0"));
  EXPECT_THAT(screen, Not(HasSubstr("-icanon")));
  EXPECT_THAT(screen, Not(HasSubstr("LINES/S")));
}

}  // namespace
}  // namespace vorpel::testing
