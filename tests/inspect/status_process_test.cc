// `vorpel status` and `vorpel top` against the real agent: a file read slowly
// under its read-rate limit (so it lags), a file read at once, and a file
// that does not exist yet; and against a fake agent that answers too much,
// too slowly or with names that would steer a terminal. top is driven in a
// tmux terminal and read back from the screen.
#include <fcntl.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "inspect/fake_agent.h"
#include "support/agent_process.h"

extern char** environ;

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

struct Measured {
  int status = -1;
  std::string output;  // standard output, then standard error
  long peak_kib = -1;  // the child's largest resident set
};

// Starts `program args...` as the child of a fresh process that reports
// the child's peak resident set from wait4 into the file named first. A
// child that the test spawned itself would not do: the memory it started
// from, before its exec, was the test's, and its peak counts that too.
constexpr char kPeakReporter[] = R"(
import os, sys
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[2], sys.argv[2:])
_, status, usage = os.wait4(pid, 0)
with open(sys.argv[1], "w") as peak:
    peak.write(str(usage.ru_maxrss))
sys.exit(os.waitstatus_to_exitcode(status))
)";

// This process's environment for the measured command. A sanitizer build
// keeps freed memory aside for a while to catch its later use; counted as
// resident it would hide what the command itself holds, so it keeps none.
std::vector<std::string> MeasuredEnvironment() {
  std::vector<std::string> env;
  std::string sanitizer = "ASAN_OPTIONS=quarantine_size_mb=0";
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable = *entry;
    if (variable.starts_with("ASAN_OPTIONS=")) {
      sanitizer = std::string(variable) + ":quarantine_size_mb=0";
    } else {
      env.emplace_back(variable);
    }
  }
  env.push_back(sanitizer);
  return env;
}

// Runs `vorpel <args>` to its end, its output in files of `dir`, with its
// peak memory. A child still running after a minute is killed.
Measured RunMeasured(const std::vector<std::string>& args, const fs::path& dir) {
  Measured measured;
  const fs::path peak = dir / "measured.peak";
  std::vector<std::string> command = {"python3", "-c", kPeakReporter, peak.string(),
                                      AgentBinary().string()};
  command.insert(command.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = MeasuredEnvironment();
  std::vector<char*> envp;
  for (std::string& variable : env) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const fs::path out = dir / "measured.out";
  const fs::path err = dir / "measured.err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "cannot run python3: " << std::strerror(spawned);
    return measured;
  }
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "vorpel did not end within a minute";
      // The process group would take vorpel too; the reporter alone is ours to end here.
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  measured.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  measured.output = ReadFile(out) + ReadFile(err);
  const std::string peak_text = ReadFile(peak);
  if (!peak_text.empty()) measured.peak_kib = std::stol(peak_text);
  return measured;
}

// What the command may take beyond what the same binary takes to find no
// agent, which a sanitizer build makes large.
constexpr long kMemoryBoundKib = 100 * 1024;

// One file's entry as an agent writes it.
std::string Entry(const std::string& file_name, const std::string& reason = "",
                  const std::string& error = "") {
  return nlohmann::json({{"file_name", file_name},
                         {"lines_read", 10},
                         {"bytes_read", 1000},
                         {"offset", 1000},
                         {"file_size", 1000},
                         {"state", reason.empty() ? "following" : "failed"},
                         {"state_reason", reason},
                         {"reporter", "stdout"},
                         {"topic", ""},
                         {"last_error", error},
                         {"last_error_age_ms", error.empty() ? -1 : 2000}})
      .dump();
}

class FakeAgentTest : public ::testing::Test {
 protected:
  // The baseline: the same command when nothing answers.
  static long BaselineKib(const fs::path& dir) {
    static const long baseline =
        RunMeasured({"status", "--url", "http://127.0.0.1:1"}, dir).peak_kib;
    return baseline;
  }

  ScratchDir dir_;
};

struct HostileCase {
  const char* name;
  FakeAnswer (*answer)();
  int status;
  std::string shown;  // in the output: the error, or a text of the table
};
void PrintTo(const HostileCase& c, std::ostream* os) { *os << c.name; }

class HostileAnswers : public FakeAgentTest, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileAnswers, StatusEndsInTimeWithinItsMemory) {
  const HostileCase& c = GetParam();
  FakeAgent agent({c.answer()});
  const long baseline = BaselineKib(dir_.path());
  const Measured ran = RunMeasured({"status", "--url", agent.Url()}, dir_.path());
  std::cout << c.name << ": peak " << ran.peak_kib / 1024 << " MiB, " << baseline / 1024
            << " MiB when nothing answers\n";
  EXPECT_EQ(ran.status, c.status) << ran.output.substr(0, 2000);
  const std::string prefix =
      c.status == 0 ? "" : "vorpel status: " + agent.Url() + "/debug/pipelines: ";
  EXPECT_THAT(ran.output, HasSubstr(prefix + c.shown)) << ran.output.substr(0, 2000);
  ASSERT_GT(ran.peak_kib, 0);
  EXPECT_LE(ran.peak_kib - baseline, kMemoryBoundKib);
}

const std::string kTooLarge = "the answer is larger than 16777216 bytes, the most taken";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Page, HostileAnswers,
    ::testing::Values(
        HostileCase{"EmptyObjectsOf64MiBWithTheirLength",
                    [] { return RepeatedAnswer("[", "{},", 64 << 20, "{}]", true); }, 1, kTooLarge},
        HostileCase{"EmptyObjectsOf64MiBUntilTheEnd",
                    [] { return RepeatedAnswer("[", "{},", 64 << 20, "{}]", false); }, 1, kTooLarge},
        HostileCase{"AFileNameOf50MB",
                    [] { return RepeatedAnswer(R"([{"file_name": ")", "a", 50'000'000, R"("}])", false); },
                    1, kTooLarge},
        HostileCase{"EmptyObjectsUpToTheBound",
                    [] { return RepeatedAnswer("[", "{},", ((16 << 20) / 3 - 1024) * 3, "{}]", true); },
                    1, "the answer lists more than 65536 files"},
        HostileCase{"ATrickle", [] { return TrickleAnswer(std::chrono::milliseconds(100)); },
                    1, "the answer did not come in full within 5 seconds"},
        HostileCase{"AFileNameOf10MBIsCut",
                    [] { return RepeatedAnswer(R"([{"file_name": ")", "a", 10'000'000, R"("}])", true); },
                    0, "aaa...[9995904 more bytes]"},
        HostileCase{"AsManyFilesAsAPageMayList",
                    [] {
                      std::string page = "[";
                      for (size_t i = 0; i < 65536; ++i)
                        page += (i > 0 ? "," : "") + Entry("/l/" + std::to_string(i));
                      return PageAnswer(page + "]");
                    },
                    0, "/l/65535 "}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(FakeAgentTest, NamesAndReasonsAreShownEscapedAndLongOnesCut) {
  const std::string long_error = "broker down " + std::string(10'000, 'e');
  FakeAgent agent({PageAnswer("[" + Entry("/var/log/evil\x1b]0;owned\x07\n.log") + "," +
                              Entry("/var/log/gone\xc2\x9b.log", "cannot open:\x1b[2J\ngone") +
                              "," + Entry("/var/log/slow.log", "", long_error) + "]")});
  const Measured ran = RunMeasured({"status", "--url", agent.Url()}, dir_.path());
  ASSERT_EQ(ran.status, 0) << ran.output;
  // A heading and one line per file: no line feed of a name ends a row.
  const std::vector<std::string> lines = Lines(ran.output);
  ASSERT_EQ(lines.size(), 4u) << ran.output;
  EXPECT_THAT(ran.output, Not(HasSubstr("\x1b")));
  EXPECT_THAT(ran.output, Not(HasSubstr("\x07")));
  EXPECT_THAT(ran.output, HasSubstr(R"(/var/log/evil\x1b]0;owned\x07\x0a.log)"));
  EXPECT_THAT(ran.output, HasSubstr(R"(/var/log/gone\xc2\x9b.log)"));
  EXPECT_THAT(ran.output, HasSubstr(R"(cannot open:\x1b[2J\x0agone)"));
  EXPECT_THAT(ran.output, HasSubstr("2s ago: broker down eeee"));
  EXPECT_THAT(ran.output, HasSubstr("e...[5916 more bytes]"));
}

// Sends `q` to top while the fake agent trickles a reading: top ends long
// before that reading's deadline would end it.
class TopWhileTrickling : public FakeAgentTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(TopWhileTrickling, QuitsOnQAtOnce) {
  if (Shell("command -v tmux >/dev/null 2>&1").status != 0) GTEST_SKIP() << "tmux is not installed";
  const size_t good_readings = GetParam();
  std::vector<FakeAnswer> answers(good_readings, PageAnswer("[" + Entry("/var/log/app.log") + "]"));
  answers.push_back(TrickleAnswer(std::chrono::milliseconds(100)));
  FakeAgent agent(std::move(answers));
  Tmux tmux(dir_ / "tmux.sock");
  const std::string command =
      AgentBinary().string() + " top --url " + agent.Url() + "; echo top ended \\$?";
  ASSERT_EQ(tmux("new-session -d -s top -x 160 -y 40 \"" + command + "\"").status, 0);
  ASSERT_EQ(tmux("set-option -t top remain-on-exit on").status, 0);
  // The trickling reading has begun: its head is coming.
  ASSERT_TRUE(agent.WaitForSent(good_readings + 1, 3));
  if (good_readings > 0) {
    EXPECT_THAT(tmux.Screen(), HasSubstr("/var/log/app.log"));
  }
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(tmux("send-keys -t top q").status, 0);
  const std::string screen = tmux.WaitForScreen({"top ended"}, true);
  const auto took = std::chrono::steady_clock::now() - sent;
  EXPECT_THAT(screen, HasSubstr("top ended 0"));
  // Taking keys only between readings, it would end when the reading's
  // 5 seconds ran out.
  EXPECT_LT(took, std::chrono::seconds(4));
  EXPECT_TRUE(agent.WaitForEnd(good_readings + 1));
  EXPECT_TRUE(agent.ClosedEarly(good_readings + 1));
}

// The first reading, before top takes the screen, and a later one.
INSTANTIATE_TEST_SUITE_P(Reading, TopWhileTrickling, ::testing::Values(0, 2), [](const auto& info) {
  return info.param == 0 ? std::string("First") : std::string("Later");
});

}  // namespace
}  // namespace vorpel::testing
