// The built agent as a process, against what another user of the host or a
// slip of the operator can do to it: the modes of its state store, secrets in
// the stored list, a configuration path that names no regular file, a store
// log damaged while the agent was down, and numbers of the wrong type or out
// of range in a list entry.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/leveldb/leveldb.h"
#include "support/agent_pages.h"
#include "support/agent_process.h"
#include "support/file_list.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// The messages of every batch the agent printed; console log lines are skipped.
std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> messages;
  std::istringstream lines(output.substr(0, output.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[{", 0) != 0) continue;
    for (const auto& event : json::parse(line)) messages.push_back(event["message"]);
  }
  return messages;
}

mode_t ModeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class SafetyProcessTest : public ::testing::Test {
 protected:
  fs::path ConfPath() const { return dir_ / "vorpel.conf"; }
  fs::path StoreDir() const { return dir_ / "datas"; }
  int port() const { return std::stoi(config_.at("port")); }

  // The list comes from a file of its own: the agent alone makes the store.
  void UseListFile(const std::vector<json>& entries) {
    WriteFile(dir_ / "list.json", ListDocument(entries));
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
  }
  void SetUp() override { config_["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort()); }

  // Starts the agent and waits until its control listener answers. With
  // `child_umask` the agent inherits that umask; the test's own is back at once.
  std::unique_ptr<AgentProcess> StartAgent(std::optional<mode_t> child_umask = std::nullopt) {
    WriteConfig(ConfPath(), config_);
    auto agent = std::make_unique<AgentProcess>();
    const mode_t saved = ::umask(0);
    ::umask(child_umask.value_or(saved));
    Status s = agent->Start({.args = {"-c", ConfPath().string()}, .working_dir = dir_.path()});
    ::umask(saved);
    EXPECT_TRUE(s.ok()) << s.message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!Get("/get_info") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return agent;
  }
  httplib::Result Get(const std::string& target) {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(20, 0);
    return client.Get(target.c_str());
  }
  void Stop(AgentProcess& agent) {
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(), 0) << agent.Output(Stream::kStderr);
  }
  bool WaitForMessages(const AgentProcess& agent, const std::vector<std::string>& expected) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      if (Messages(agent.Output(Stream::kStdout)) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the pipeline of `path` has opened it and read to its end.
  bool WaitForFollowing(const fs::path& path) {
    return vorpel::testing::WaitForFollowing(port(), path);
  }
  // Follows `path` from its end, ships lines [from, to) and stops the agent.
  void ShipAndStop(const fs::path& path, int from, int to,
                   std::optional<mode_t> child_umask = std::nullopt) {
    auto agent = StartAgent(child_umask);
    ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
    ASSERT_TRUE(WaitForFollowing(path));
    std::ofstream(path, std::ios::app) << Numbered(from, to);
    std::vector<std::string> expected;
    for (int i = from; i < to; ++i) expected.push_back("line " + std::to_string(i));
    EXPECT_TRUE(WaitForMessages(*agent, expected)) << agent->Output(Stream::kStdout);
    Stop(*agent);
  }

  ScratchDir dir_;
  ConfigValues config_ = DefaultConfig(dir_.path());
};

// ---------------------------------------------------------------------------
// The store's modes

TEST_F(SafetyProcessTest, StoreIsOwnerOnlyWhateverTheUmask) {
  const fs::path followed = dir_ / "app.log";
  WriteFile(followed, "");
  UseListFile({StdoutEntry(followed)});
  ShipAndStop(followed, 0, 3, /*child_umask=*/0);

  EXPECT_EQ(ModeOf(StoreDir()), 0700u);
  std::vector<std::string> files;
  std::vector<std::string> loose;
  for (const auto& entry : fs::directory_iterator(StoreDir())) {
    files.push_back(entry.path().filename());
    if (ModeOf(entry.path()) != 0600) loose.push_back(entry.path().filename());
  }
  EXPECT_THAT(files, ::testing::IsSupersetOf({"CURRENT", "LOCK", "LOG"}));
  EXPECT_THAT(loose, IsEmpty());
}

// ---------------------------------------------------------------------------
// Secrets of every JSON type

TEST_F(SafetyProcessTest, SecretsOfEveryTypeStayOutOfGetInfoAndTheLog) {
  config_["log_level"] = "debug";
  json entry = StdoutEntry(dir_ / "app.log");
  entry["kafka_options"] = {{"ssl.keystore.password", 424242}, {"sasl.password", "t0psecret"}};
  entry["api_token"] = 737373;
  entry["private_key"] = {{"pem", 515151}};
  entry["secret_flags"] = {true, 626262};
  {
    auto store = core::DatabaseStruct::Open(StoreDir().string());
    ASSERT_TRUE(store.ok()) << store.message();
    (*store)->PutBytes(core::kLogfilesConfigKey, ListDocument({entry}));
    (*store)->Put(core::kLogfileGlobalSumKey, "sum-1");
  }
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
  auto info = Get("/get_info");
  ASSERT_TRUE(info);
  ASSERT_EQ(info->status, 200);
  const json shown = json::parse(info->body)["data"]["list"][0];
  EXPECT_EQ(shown["kafka_options"]["ssl.keystore.password"], "***") << info->body;
  EXPECT_EQ(shown["kafka_options"]["sasl.password"], "***") << info->body;
  EXPECT_EQ(shown["api_token"], "***") << info->body;
  EXPECT_EQ(shown["private_key"], "***") << info->body;
  EXPECT_EQ(shown["secret_flags"], "***") << info->body;
  Stop(*agent);

  const std::string log = agent->Output(Stream::kStdout) + ReadFile(dir_ / "vorpel.log");
  for (const char* secret : {"424242", "t0psecret", "737373", "515151", "626262"}) {
    EXPECT_THAT(info->body, Not(HasSubstr(secret)));
    EXPECT_THAT(log, Not(HasSubstr(secret)));
  }
}

// ---------------------------------------------------------------------------
// "-c" naming what is not a regular file

struct NotAFileCase {
  const char* name;
  bool check_config;
};
void PrintTo(const NotAFileCase& c, std::ostream* os) { *os << c.name; }

class ConfigurationNotAFileTest : public SafetyProcessTest,
                                  public ::testing::WithParamInterface<NotAFileCase> {};

// A FIFO without a writer once held the start for ever (and the signal to
// stop it with it); /dev/zero was read until memory ran out.
TEST_P(ConfigurationNotAFileTest, EndsAtOnceWithTheConfigurationFileFailure) {
  const fs::path fifo = dir_ / "fifo.conf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path link = dir_ / "zero.conf";
  fs::create_symlink("/dev/zero", link);
  for (const fs::path& path : {fifo, fs::path("/dev/zero"), link}) {
    SCOPED_TRACE(path);
    std::vector<std::string> args = {"-c", path.string()};
    if (GetParam().check_config) args.push_back("--check-config");
    AgentProcess agent;
    ASSERT_TRUE(agent.Start({.args = args, .working_dir = dir_.path()}).ok());
    EXPECT_EQ(agent.WaitForExit(std::chrono::seconds(5)), 1);
    const std::string out = agent.Output(Stream::kStdout);
    const std::string reason = "read " + path.string() + ": not a regular file";
    EXPECT_THAT(out, HasSubstr(GetParam().check_config
                                   ? "error: " + path.string() +
                                         ": cannot read the configuration file: " + reason
                                   : "FATAL ERROR: load config failed." + reason));
  }
  EXPECT_FALSE(fs::exists(StoreDir()));
}

INSTANTIATE_TEST_SUITE_P(Modes, ConfigurationNotAFileTest,
                         ::testing::Values(NotAFileCase{"start", false},
                                           NotAFileCase{"check_config", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A store log damaged while the agent was down

TEST_F(SafetyProcessTest, StoreLogDamagedWhileDownIsReportedAtStart) {
  const fs::path followed = dir_ / "app.log";
  WriteFile(followed, "");
  UseListFile({StdoutEntry(followed)});
  ShipAndStop(followed, 0, 5);

  // The offsets of the run are in the store's newest log.
  fs::path log;
  for (const auto& entry : fs::directory_iterator(StoreDir())) {
    const fs::path& path = entry.path();
    if (path.extension() == ".log" && (log.empty() || path.filename() > log.filename())) {
      log = path;
    }
  }
  ASSERT_FALSE(log.empty());
  const auto size = fs::file_size(log);
  ASSERT_GE(size, 20u);
  {
    std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(static_cast<std::streamoff>(size / 2));
    file.write("XXXX", 4);
  }

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
  EXPECT_TRUE(agent->WaitForOutput("[EROR] state store recovered with loss: " + log.string() +
                                   ": dropping "))
      << agent->Output(Stream::kStdout);
  EXPECT_THAT(agent->Output(Stream::kStdout), HasSubstr("offsets saved there are lost"));
  // The agent runs on and follows its file.
  ASSERT_TRUE(WaitForFollowing(followed));
  std::ofstream(followed, std::ios::app) << Numbered(5, 7);
  EXPECT_TRUE(WaitForMessages(*agent, {"line 5", "line 6"})) << agent->Output(Stream::kStdout);
  Stop(*agent);
}

TEST_F(SafetyProcessTest, IntactStoreReportsNoLoss) {
  const fs::path followed = dir_ / "app.log";
  WriteFile(followed, "");
  UseListFile({StdoutEntry(followed)});
  ShipAndStop(followed, 0, 2);
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
  ASSERT_TRUE(WaitForFollowing(followed));
  Stop(*agent);
  EXPECT_THAT(agent->Output(Stream::kStdout), Not(HasSubstr("recovered with loss")));
}

// ---------------------------------------------------------------------------
// Numbers of a list entry

struct NumberCase {
  const char* name;
  json members;      // merged over a stdout entry for {dir}/a.log
  std::string line;  // what the check prints, after "<severity>: <list>: file "<file>": "
  // A warning (the value reads as missing) passes the check unless it is strict.
  bool warning = false;
};
void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

class NumberCheckTest : public SafetyProcessTest,
                        public ::testing::WithParamInterface<NumberCase> {};

TEST_P(NumberCheckTest, CheckReportsTheFileAndTheKey) {
  json entry = StdoutEntry(dir_ / "a.log");
  entry.update(GetParam().members);
  UseListFile({entry});
  WriteConfig(ConfPath(), config_);
  AgentProcess agent;
  ASSERT_TRUE(
      agent.Start({.args = {"-c", ConfPath().string(), "-t"}, .working_dir = dir_.path()}).ok());
  EXPECT_EQ(agent.WaitForExit(), GetParam().warning ? 0 : 1) << agent.Output(Stream::kStdout);
  const std::string file = (dir_ / "a.log").string();
  EXPECT_THAT(agent.Output(Stream::kStdout), HasSubstr((dir_ / "list.json").string() + ": file \"" +
                                                       file + "\": " + GetParam().line));
  EXPECT_THAT(agent.Output(Stream::kStdout),
              HasSubstr(GetParam().warning ? "1 warning" : "1 problem found"));
}

INSTANTIATE_TEST_SUITE_P(
    Entries, NumberCheckTest,
    ::testing::Values(
        NumberCase{
            "max_line_size_above_64_mib",
            {{"max_line_size", 67108865}},
            "\"max_line_size\": 67108865 is above the largest allowed value, 67108864 bytes"},
        NumberCase{"max_line_size_largest_integer",
                   {{"max_line_size", INT64_MAX}},
                   "\"max_line_size\": 9223372036854775807 is above the largest allowed value"},
        NumberCase{"max_line_size_as_text",
                   {{"max_line_size", "1MB"}},
                   "\"max_line_size\": must be a number, not string \"1MB\"; the default applies", true},
        NumberCase{
            "multiline_timeout_as_text",
            {{"multiline_timeout", "abc"}},
            "\"multiline_timeout\": must be a number, not string \"abc\"; the default applies", true},
        NumberCase{
            "multiline_timeout_above_a_day",
            {{"multiline_timeout", 1e10}},
            "\"multiline_timeout\": 10000000000.0 is above the largest allowed value, 86400000 "
            "milliseconds"},
        NumberCase{"use_gzip_two",
                   {{"use_gzip", 2}},
                   "\"use_gzip\": 2 is not 0 (off) or 1 (on); it reads as 0", true},
        NumberCase{"queue_size_as_boolean",
                   {{"queue_size", true}},
                   "\"queue_size\": must be a number, not boolean true; the default applies", true},
        NumberCase{"readlimit_beyond_64_bits",
                   {{"readlimit", 1e19}},
                   "\"readlimit\": 1e+19 is outside the 64-bit integer range"}),
    [](const auto& info) { return std::string(info.param.name); });

// "abc" once held every multi-line record until the next start line: it now
// reads as missing, the 3-second default applies, and the start says so.
TEST_F(SafetyProcessTest, WrongTypedRecordWaitIsWarnedAndTheDefaultApplies) {
  const fs::path followed = dir_ / "app.log";
  WriteFile(followed, "");
  json entry = StdoutEntry(followed);
  entry["regex"] = "XlxkKw==";  // "^\d+": a record starts with a number
  entry["multiline_timeout"] = "abc";
  UseListFile({entry});
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStdout);
  EXPECT_TRUE(agent->WaitForOutput("[WARN] " + (dir_ / "list.json").string() + ": file \"" +
                                   followed.string() +
                                   "\": \"multiline_timeout\": must be a number"))
      << agent->Output(Stream::kStdout);
  ASSERT_TRUE(WaitForFollowing(followed));
  std::ofstream(followed, std::ios::app) << "1 first\n  more\n";
  // No start line follows: only the record's wait sends it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  std::vector<std::string> shipped;
  while (shipped.empty() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shipped = Messages(agent->Output(Stream::kStdout));
  }
  ASSERT_EQ(shipped.size(), 1u) << agent->Output(Stream::kStdout);
  EXPECT_THAT(shipped[0], ::testing::StartsWith("1 first\n  more"));
  Stop(*agent);
}

}  // namespace
}  // namespace vorpel::testing
