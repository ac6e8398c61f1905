// The built agent as a process, against settings it must not take: the
// configuration check of the command line, lists that the reload refuses
// while the stored list stays, a poisoned list stored by an earlier version,
// and a store of the earlier key layout.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <leveldb/db.h>
#include <nlohmann/json.hpp>

#include "config_service/config_service.h"
#include "core/leveldb/leveldb.h"
#include "support/agent_pages.h"
#include "support/agent_process.h"
#include "support/file_list.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The entry with one member nested `levels` deep, written as text.
std::string ListWithDeepEntry(const fs::path& path, size_t levels) {
  std::string deep(levels, '[');
  deep.append(levels, ']');
  return R"({"status": 1000, "data": {"list": [{"file_name": ")" + path.string() +
         R"(", "reporter": "stdout", "x": )" + deep + "}]}}";
}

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

class SettingsProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start().ok());
    config_["config_api"] = service_.Url("/list");
    config_["global_config_api"] = service_.Url("/global");
    config_["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort());
  }
  void TearDown() override { service_.Stop(); }

  fs::path ConfPath() const { return dir_ / "vorpel.conf"; }
  int port() const { return std::stoi(config_.at("port")); }

  // Runs the agent with these arguments until it exits.
  std::optional<int> Run(AgentProcess& agent, std::vector<std::string> args) {
    WriteConfig(ConfPath(), config_);
    Status s = agent.Start({.args = std::move(args), .working_dir = dir_.path()});
    EXPECT_TRUE(s.ok()) << s.message();
    return agent.WaitForExit();
  }
  std::optional<int> Check(AgentProcess& agent) { return Run(agent, {"-c", ConfPath().string(), "-t"}); }

  // Starts the agent and waits until its control listener answers.
  std::unique_ptr<AgentProcess> StartAgent() {
    WriteConfig(ConfPath(), config_);
    auto agent = std::make_unique<AgentProcess>();
    Status s = agent->Start({.args = {"-c", ConfPath().string()}, .working_dir = dir_.path()});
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
  httplib::Result Update(const std::string& checksum) {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(30, 0);
    const std::string params = json{{"logfile_global_sum", checksum}}.dump();
    return client.Post("/config_update_check", httplib::Params{{"params", params}});
  }
  void Stop(AgentProcess& agent) {
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(), 0) << agent.Output(Stream::kStderr);
  }
  bool WaitForMessages(const AgentProcess& agent, const std::vector<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Messages(agent.Output(Stream::kStdout)) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the pipeline of `name` has opened `path` and read to its end.
  bool WaitForFollowing(const fs::path& path, const std::string& name) {
    return vorpel::testing::WaitForFollowing(port(), path, name);
  }
  // The list and checksum in the store of a stopped agent.
  std::pair<std::string, std::string> Stored() {
    auto store = core::DatabaseStruct::Open((dir_ / "datas").string());
    EXPECT_TRUE(store.ok()) << store.message();
    if (!store.ok()) return {};
    return {(*store)->GetBytes(core::kLogfilesConfigKey), (*store)->Get(core::kLogfileGlobalSumKey)};
  }
  void Store(const std::string& list, const std::string& checksum) {
    auto store = core::DatabaseStruct::Open((dir_ / "datas").string());
    ASSERT_TRUE(store.ok()) << store.message();
    (*store)->PutBytes(core::kLogfilesConfigKey, list);
    (*store)->Put(core::kLogfileGlobalSumKey, checksum);
  }

  ScratchDir dir_;
  ConfigValues config_ = DefaultConfig(dir_.path());
  tools::ConfigService service_;
};

// ---------------------------------------------------------------------------
// The configuration check

struct CheckCase {
  const char* name;
  ConfigValues config_changes;  // a value "-" erases the key
  // The standalone list, written to list.json; nullopt: none (the store is read).
  std::optional<std::string> list;
  int exit_status;
  std::vector<std::string> output_parts;  // with {dir} standing for the scratch directory
};

class CheckConfigTest : public SettingsProcessTest,
                        public ::testing::WithParamInterface<CheckCase> {};

std::string Expand(std::string text, const fs::path& dir) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

TEST_P(CheckConfigTest, PrintsEachProblemWithItsFileAndKey) {
  for (const auto& [key, value] : GetParam().config_changes) {
    if (value == "-") {
      config_.erase(key);
    } else {
      config_[key] = Expand(value, dir_.path());
    }
  }
  if (GetParam().list) {
    WriteFile(dir_ / "list.json", Expand(*GetParam().list, dir_.path()));
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
  }
  AgentProcess agent;
  EXPECT_EQ(Check(agent), GetParam().exit_status) << agent.Output(Stream::kStdout);
  const std::string out = agent.Output(Stream::kStdout);
  for (const std::string& part : GetParam().output_parts) {
    EXPECT_THAT(out, HasSubstr(Expand(part, dir_.path())));
  }
  // Nothing was started: no log, no store, no request to any service.
  EXPECT_THAT(out, Not(HasSubstr("start vorpel.")));
  EXPECT_FALSE(fs::exists(dir_ / "vorpel.log"));
  EXPECT_FALSE(fs::exists(dir_ / "datas"));
  EXPECT_TRUE(service_.Requests().empty());
}

const char kGoodEntry[] = R"({"file_name": "{dir}/app.log", "reporter": "stdout"})";

std::string ListOf(const std::string& entries) {
  return R"({"status": 1000, "data": {"list": [)" + entries + "]}}";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, CheckConfigTest,
    ::testing::Values(
        CheckCase{"all_well", {}, ListOf(kGoodEntry), 0, {"OK: {dir}/vorpel.conf and the log-file list of {dir}/list.json"}},
        CheckCase{"no_store_yet", {}, std::nullopt, 0,
                  {"no state store at {dir}/datas yet", "OK: {dir}/vorpel.conf"}},
        CheckCase{"service_settings_not_asked_for", {{"prod_type", "-"}, {"zkhost", "-"}},
                  ListOf(kGoodEntry), 0, {"OK: "}},
        CheckCase{"bad_port", {{"port", "http"}}, ListOf(kGoodEntry), 1,
                  {"error: {dir}/vorpel.conf: \"port\": \"http\" is not a port number", "1 problem found"}},
        CheckCase{"empty_listen", {{"listen", ""}}, ListOf(kGoodEntry), 0,
                  {"warning: {dir}/vorpel.conf: \"listen\": is empty: the control listener binds every interface"}},
        CheckCase{"unknown_log_level", {{"log_level", "loud"}}, ListOf(kGoodEntry), 0,
                  {"warning: {dir}/vorpel.conf: \"log_level\": \"loud\""}},
        CheckCase{"bad_zkhost", {{"zkhost", "zk1:2181,zk2"}}, ListOf(kGoodEntry), 0,
                  {"\"zkhost\": \"zk2\": no port"}},
        CheckCase{"list_file_missing", {{"logfiles_config_file", "{dir}/missing.json"}}, std::nullopt, 1,
                  {"error: {dir}/missing.json: open {dir}/missing.json: No such file or directory"}},
        CheckCase{"list_not_json", {}, std::string("{not json"), 1,
                  {"error: {dir}/list.json: [json.exception.parse_error"}},
        CheckCase{"list_status_refused", {}, std::string(R"({"status": 1001})"), 1,
                  {"error: {dir}/list.json: status invalid!"}},
        CheckCase{"queue_size_too_large", {},
                  ListOf(R"({"file_name": "{dir}/a.log", "reporter": "stdout", "queue_size": 3000000000})"), 1,
                  {"error: {dir}/list.json: file \"{dir}/a.log\": \"queue_size\": 3000000000 is above"}},
        CheckCase{"keepalive_too_large", {},
                  ListOf(R"({"file_name": "{dir}/a.log", "reporter": "metaq", "keepalive": 1e17})"), 1,
                  {"file \"{dir}/a.log\": \"keepalive\": 1e+17 is above"}},
        CheckCase{"number_as_text", {},
                  ListOf(R"({"file_name": "{dir}/a.log", "reporter": "stdout", "readlimit": "100"})"), 0,
                  {"warning: {dir}/list.json: file \"{dir}/a.log\": \"readlimit\": must be a number"}},
        CheckCase{"unknown_reporter", {}, ListOf(R"({"file_name": "{dir}/a.log", "reporter": "smtp"})"), 1,
                  {"\"reporter\": \"smtp\" is not"}},
        CheckCase{"regex_not_base64", {},
                  ListOf(R"({"file_name": "{dir}/a.log", "reporter": "stdout", "regex": "^\\d+"})"), 0,
                  {"\"regex\": is not URL-safe base64"}},
        CheckCase{"regex_does_not_compile", {},
                  ListOf(R"({"file_name": "{dir}/a.log", "reporter": "stdout", "regex": "Ww=="})"), 0,
                  {"\"regex\": pattern \"[\" does not compile"}},
        CheckCase{"kafka_brokers_do_not_parse", {},
                  ListOf(R"({"file_name": "{dir}/a.log", "reporter": "kafka", "topic": "t", "brokers": "k1:9092,k2:port"})"),
                  1, {"\"brokers\": \"k2:port\": port \"port\""}},
        CheckCase{"several_problems", {{"port", "0"}},
                  ListOf(R"({"file_name": "{dir}/a.log", "reporter": "x"}, {"file_name": "{dir}/b.log", "reporter": "stdout", "is_sync": 1})"),
                  1, {"\"port\"", "file \"{dir}/a.log\": \"reporter\"", "file \"{dir}/b.log\": \"is_sync\"",
                      "3 problems found"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Each problem once, every entry's problems, whatever else the list holds.
struct EveryProblemCase {
  const char* name;
  ConfigValues config_changes;
  std::string list;
  std::vector<std::string> extra_args;
  int exit_status;
  std::vector<std::string> lines;  // each printed exactly once, {dir} for the scratch directory
  std::string verdict;
};

class CheckFindsEveryProblemTest : public SettingsProcessTest,
                                   public ::testing::WithParamInterface<EveryProblemCase> {};

TEST_P(CheckFindsEveryProblemTest, PrintsEachProblemOnce) {
  for (const auto& [key, value] : GetParam().config_changes) config_[key] = Expand(value, dir_.path());
  WriteFile(dir_ / "list.json", Expand(GetParam().list, dir_.path()));
  config_["logfiles_config_file"] = (dir_ / "list.json").string();
  fs::create_directory(dir_ / "secrets");
  WriteFile(dir_ / "secrets" / "pw", "s3cret\n");
  WriteConfig(ConfPath(), config_);
  std::vector<std::string> args = {"-c", ConfPath().string(), "-t"};
  args.insert(args.end(), GetParam().extra_args.begin(), GetParam().extra_args.end());
  AgentProcess agent;
  ASSERT_TRUE(agent
                  .Start({.args = args,
                          .working_dir = dir_.path(),
                          .env = {{"VORPEL_CHECK_SET", "set"}, {"VORPEL_CHECK_UNSET", std::nullopt}}})
                  .ok());
  EXPECT_EQ(agent.WaitForExit(), GetParam().exit_status) << agent.Output(Stream::kStdout);
  const std::string out = agent.Output(Stream::kStdout);
  for (const std::string& line : GetParam().lines) {
    EXPECT_EQ(agent.CountOutput(Expand(line, dir_.path()) + "\n"), 1u) << line << "\n" << out;
  }
  // Nothing but the problems and the verdict.
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), static_cast<long>(GetParam().lines.size() + 1))
      << out;
  EXPECT_THAT(out, HasSubstr(Expand(GetParam().verdict, dir_.path())));
  EXPECT_THAT(out, Not(HasSubstr("s3cret")));
}

INSTANTIATE_TEST_SUITE_P(
    Lists, CheckFindsEveryProblemTest,
    ::testing::Values(
        EveryProblemCase{
            "nameless_entries_hide_nothing", {},
            ListOf(R"({"reporter": "stdout"}, {"file_name": "{dir}/a.log", "reporter": "x"}, "text",
                      {"file_name": "{dir}/b.log", "reporter": "stdout", "queue_size": 3000000000})"),
            {}, 1,
            {"error: {dir}/list.json: json: \"data\".\"list\"[0] has no file name: \"file_name\" must be a non-empty text",
             "error: {dir}/list.json: file \"{dir}/a.log\": \"reporter\": \"x\" is not \"kafka\", \"metaq\" or \"stdout\"",
             "error: {dir}/list.json: json: \"data\".\"list\"[2] must be an object, not string",
             "error: {dir}/list.json: file \"{dir}/b.log\": \"queue_size\": 3000000000 is above the largest allowed value, 1000000 events"},
            "4 problems found"},
        EveryProblemCase{
            "unknown_keys_warn", {{"log_levle", "debug"}},
            ListOf(R"({"file_name": "{dir}/a.log", "reporter": "stdout", "compresion": "gzip"})"), {}, 0,
            {"warning: {dir}/vorpel.conf: \"log_levle\": is not a setting this agent knows (did you mean \"log_level\"?); it is ignored",
             "warning: {dir}/list.json: file \"{dir}/a.log\": \"compresion\": is not a setting this agent knows (did you mean \"compression\"?); it is ignored"},
            "OK: {dir}/vorpel.conf and the log-file list of {dir}/list.json, 2 warnings"},
        EveryProblemCase{
            "strict_fails_warnings", {{"log_levle", "debug"}}, ListOf(kGoodEntry), {"--strict"}, 1,
            {"warning: {dir}/vorpel.conf: \"log_levle\": is not a setting this agent knows (did you mean \"log_level\"?); it is ignored"},
            "1 problem found"},
        EveryProblemCase{
            "kafka_entry_faults_once", {},
            ListOf(R"({"file_name": "{dir}/k.log", "reporter": "kafka", "brokers": "k:9092", "topic": "t", "compression": "zip", "acks": 2})"),
            {}, 1,
            {"error: {dir}/list.json: file \"{dir}/k.log\": \"compression\" is \"zip\"; it must be \"none\", \"gzip\", \"snappy\", \"lz4\" or \"zstd\"",
             "error: {dir}/list.json: file \"{dir}/k.log\": \"acks\" is 2; it must be 0, 1 or \"all\""},
            "2 problems found"},
        EveryProblemCase{
            "references", {{"tavi_auth_token", "${VORPEL_CHECK_UNSET}"}, {"tavi_auth_user", "${VORPEL_CHECK_SET}"},
                           {"secret_dir", "{dir}/secrets"}},
            ListOf(R"({"file_name": "{dir}/a.log", "reporter": "stdout", "type": "${VORPEL_CHECK_UNSET}"},
                      {"file_name": "{dir}/b.log", "reporter": "stdout", "type": "${file:{dir}/secrets/pw}"},
                      {"file_name": "{dir}/c.log", "reporter": "stdout", "type": "${file:{dir}/list.json}"})"),
            {}, 1,
            {"error: {dir}/vorpel.conf: \"tavi_auth_token\": ${VORPEL_CHECK_UNSET}: VORPEL_CHECK_UNSET is not set in the agent's environment",
             "error: {dir}/list.json: file \"{dir}/a.log\": \"type\": ${VORPEL_CHECK_UNSET}: VORPEL_CHECK_UNSET is not set in the agent's environment",
             "error: {dir}/list.json: file \"{dir}/c.log\": \"type\": ${file:{dir}/list.json}: {dir}/list.json: a list may only name a file directly inside secret_dir {dir}/secrets (letters, digits, \".\", \"_\" and \"-\")"},
            "3 problems found"},
        EveryProblemCase{
            "console_target", {{"console_log", "journal"}}, ListOf(kGoodEntry), {}, 1,
            {"error: {dir}/vorpel.conf: \"console_log\": \"journal\" is not stdout, stderr or off"},
            "1 problem found"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsProcessTest, CheckOfAMissingConfigurationFileFails) {
  AgentProcess agent;
  Status s = agent.Start({.args = {"--check-config", "-c", (dir_ / "none.conf").string()}});
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(agent.WaitForExit(), 1);
  EXPECT_THAT(agent.Output(Stream::kStdout),
              HasSubstr("error: " + (dir_ / "none.conf").string() + ": cannot read the configuration file: "));
}

TEST_F(SettingsProcessTest, CheckReadsTheStoreOfARunningAgent) {
  Store(ListDocument({StdoutEntry(dir_ / "a.log"),
                      {{"file_name", (dir_ / "b.log").string()}, {"reporter", "stdout"}, {"use_gzip", "yes"}}}),
        "sum-1");
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);

  AgentProcess check;
  EXPECT_EQ(Check(check), 0);
  EXPECT_THAT(check.Output(Stream::kStdout),
              HasSubstr("warning: state store " + (dir_ / "datas").string() + ": file \"" +
                        (dir_ / "b.log").string() + "\": \"use_gzip\": must be a number"));
  // The running agent kept its store and goes on answering.
  auto info = Get("/get_info");
  ASSERT_TRUE(info);
  EXPECT_THAT(info->body, HasSubstr("\"logfile_global_sum\":\"sum-1\""));
  Stop(*agent);
}

TEST_F(SettingsProcessTest, VersionNamesTheBuild) {
  AgentProcess agent;
  EXPECT_EQ(Run(agent, {"--version"}), 0);
  EXPECT_THAT(agent.Output(Stream::kStdout), ::testing::MatchesRegex(
                                                 "vorpel [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]+|unknown), .+\\)\n"));
}

TEST_F(SettingsProcessTest, UnknownLongOptionsAreRefusedWithTheUsage) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {"--check"}, {"--version=1"}, {"--check-config=yes"}, {"--dry-run"}}) {
    AgentProcess agent;
    EXPECT_EQ(Run(agent, args), 2) << args[0];
    EXPECT_THAT(agent.Output(Stream::kStderr), HasSubstr("Usage: "));
    EXPECT_THAT(agent.Output(Stream::kStderr), HasSubstr("-check-config"));
  }
}

TEST_F(SettingsProcessTest, ConfigurationValueThatCannotBeUsedStopsTheStart) {
  config_["port"] = "99999";
  AgentProcess agent;
  EXPECT_EQ(Run(agent, {"-c", ConfPath().string()}), 1);
  EXPECT_THAT(agent.Output(Stream::kStdout),
              HasSubstr("FATAL ERROR: invalid setting: " + ConfPath().string() +
                        ": \"port\": \"99999\" is not a port number from 1 to 65535"));
  EXPECT_FALSE(fs::exists(dir_ / "datas"));
}

TEST_F(SettingsProcessTest, ConfigurationWarningsAreLogged) {
  config_["log_level"] = "chatty";
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
  EXPECT_TRUE(agent->WaitForOutput("[WARN] " + ConfPath().string() + ": \"log_level\": \"chatty\""))
      << agent->Output(Stream::kStdout);
  Stop(*agent);
}

// ---------------------------------------------------------------------------
// Poisoned lists

struct PoisonCase {
  const char* name;
  // The list the service answers, given the followed file's path.
  std::string (*list)(const fs::path& followed);
  std::vector<std::string> answer_parts;
};

class PoisonedReloadTest : public SettingsProcessTest,
                           public ::testing::WithParamInterface<PoisonCase> {};

TEST_P(PoisonedReloadTest, IsRefusedAndTheStoredListStaysAcrossARestart) {
  const fs::path followed = dir_ / "app.log";
  const std::string good = ListDocument({StdoutEntry(followed)});
  Store(good, "sum-good");
  WriteFile(followed, "");
  service_.SetResponse("/list", {.status = 200, .body = GetParam().list(followed)});

  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
  ASSERT_TRUE(WaitForFollowing(followed, followed.string()));
  auto answer = Update("sum-poison");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500);
  const std::string message = json::parse(answer->body).value("msg", "");
  for (const std::string& part : GetParam().answer_parts) {
    EXPECT_THAT(message, HasSubstr(part));
  }
  // The running pipeline was not touched: it still ships.
  std::ofstream(followed, std::ios::app) << Numbered(0, 3);
  EXPECT_TRUE(WaitForMessages(*agent, {"line 0", "line 1", "line 2"})) << agent->Output(Stream::kStdout);
  auto info = Get("/get_info");
  ASSERT_TRUE(info);
  EXPECT_THAT(info->body, HasSubstr("\"logfile_global_sum\":\"sum-good\""));
  Stop(*agent);
  EXPECT_EQ(Stored(), std::make_pair(good, std::string("sum-good")));

  // The restart starts cleanly on the old list, where the last stop left off.
  auto again = StartAgent();
  ASSERT_TRUE(again->WaitForOutput("start vorpel.")) << again->Output(Stream::kStderr);
  EXPECT_THAT(again->Output(Stream::kStdout), Not(HasSubstr("refused")));
  ASSERT_TRUE(WaitForFollowing(followed, followed.string()));
  std::ofstream(followed, std::ios::app) << Numbered(3, 5);
  EXPECT_TRUE(WaitForMessages(*again, {"line 3", "line 4"})) << again->Output(Stream::kStdout);
  Stop(*again);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, PoisonedReloadTest,
    ::testing::Values(
        PoisonCase{"queue_size_3e9",
                   [](const fs::path& followed) {
                     json entry = StdoutEntry(followed);
                     entry["queue_size"] = 3000000000;
                     return ListDocument({entry});
                   },
                   {"file \"" , "\"queue_size\": 3000000000 is above the largest allowed value"}},
        PoisonCase{"keepalive_1e17",
                   [](const fs::path& followed) {
                     return ListDocument({StdoutEntry(followed),
                                          {{"file_name", followed.string() + ".2"},
                                           {"reporter", "metaq"},
                                           {"keepalive", 1e17}}});
                   },
                   {".2\": \"keepalive\": 1e+17 is above"}},
        PoisonCase{"unknown_reporter",
                   [](const fs::path& followed) {
                     json entry = StdoutEntry(followed);
                     entry["reporter"] = "syslog";
                     return ListDocument({entry});
                   },
                   {"\"reporter\": \"syslog\" is not"}},
        PoisonCase{"nested_100000", [](const fs::path& followed) { return ListWithDeepEntry(followed, 100'000); },
                   {"\"x\": nests deeper than 32 levels"}},
        PoisonCase{"nested_1000000",
                   [](const fs::path& followed) { return ListWithDeepEntry(followed, 1'000'000); },
                   {"nests deeper than 32 levels"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SettingsProcessTest, FileNamedLikeAStoreKeyLeavesTheStoredListIntact) {
  // Run from the scratch directory, the relative names are files there.
  const std::string list = ListDocument({StdoutEntry("logfiles_config"), StdoutEntry("logfile_global_sum")});
  service_.SetResponse("/list", {.status = 200, .body = list});
  WriteFile(dir_ / "logfiles_config", "");
  WriteFile(dir_ / "logfile_global_sum", "");
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
  auto answer = Update("sum-1");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  ASSERT_TRUE(WaitForFollowing(dir_ / "logfiles_config", "logfiles_config"));
  std::ofstream(dir_ / "logfiles_config", std::ios::app) << Numbered(0, 2);
  EXPECT_TRUE(WaitForMessages(*agent, {"line 0", "line 1"})) << agent->Output(Stream::kStdout);
  Stop(*agent);
  // The offsets were saved beside the list, not over it.
  EXPECT_EQ(Stored(), std::make_pair(list, std::string("sum-1")));

  auto again = StartAgent();
  ASSERT_TRUE(again->WaitForOutput("start vorpel.")) << again->Output(Stream::kStderr);
  ASSERT_TRUE(WaitForFollowing(dir_ / "logfiles_config", "logfiles_config"));
  std::ofstream(dir_ / "logfiles_config", std::ios::app) << Numbered(2, 3);
  EXPECT_TRUE(WaitForMessages(*again, {"line 2"})) << again->Output(Stream::kStdout);
  Stop(*again);
}

TEST_F(SettingsProcessTest, PoisonedEntryStoredByAnEarlierVersionIsLeftOutAtStart) {
  const fs::path good = dir_ / "good.log";
  const fs::path bad = dir_ / "bad.log";
  json poisoned = StdoutEntry(bad);
  poisoned["queue_size"] = 3000000000;
  Store(ListDocument({StdoutEntry(good), poisoned}), "sum-old");
  WriteFile(good, "");
  WriteFile(bad, "");
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
  EXPECT_TRUE(agent->WaitForOutput("[EROR] list entry refused: stored log-file list: file \"" +
                                   bad.string() + "\": \"queue_size\": 3000000000 is above"))
      << agent->Output(Stream::kStdout);
  ASSERT_TRUE(WaitForFollowing(good, good.string()));
  std::ofstream(good, std::ios::app) << Numbered(0, 2);
  std::ofstream(bad, std::ios::app) << "never shipped\n";
  EXPECT_TRUE(WaitForMessages(*agent, {"line 0", "line 1"})) << agent->Output(Stream::kStdout);
  Stop(*agent);
}

TEST_F(SettingsProcessTest, StoreOfTheEarlierLayoutResumesEveryFileAtItsOffset) {
  const fs::path followed = dir_ / "app.log";
  WriteFile(followed, Numbered(0, 10));
  const std::string list = ListDocument({StdoutEntry(followed)});
  {
    // Written as agents before the separate offset keys did.
    leveldb::Options options;
    options.create_if_missing = true;
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(options, (dir_ / "datas").string(), &raw).ok());
    std::unique_ptr<leveldb::DB> db(raw);
    const std::string offset = core::EncodeInt64(static_cast<int64_t>(Numbered(0, 6).size()));
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), std::string(core::kLogfilesConfigKey), list).ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), std::string(core::kLogfileGlobalSumKey), "s").ok());
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), followed.string(), offset).ok());
  }
  auto agent = StartAgent();
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
  EXPECT_TRUE(WaitForMessages(*agent, {"line 6", "line 7", "line 8", "line 9"}))
      << agent->Output(Stream::kStdout);
  Stop(*agent);
  EXPECT_EQ(Stored(), std::make_pair(list, std::string("s")));
}

}  // namespace
}  // namespace vorpel::testing
