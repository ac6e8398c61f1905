// The built agent as a process, run the way a service manager runs it: where
// its own notices go ("console_log"), secrets taken from the environment and
// from files ("${NAME}", "${file:...}"), and the reload a hangup asks for.
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config_service/config_service.h"
#include "support/agent_pages.h"
#include "support/agent_process.h"
#include "support/file_list.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// The range is half open: ("env ", 0, 3) gives "env 0", "env 1" and "env 2", each with its
// newline. Equal bounds give an empty string.
std::string Numbered(const std::string& prefix, int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += prefix + std::to_string(i) + "\n";
  return text;
}

// Takes the same arguments as Numbered and leaves out the newlines, so text appended with one can
// be expected with the other.
std::vector<std::string> NumberedMessages(const std::string& prefix, int from, int to) {
  std::vector<std::string> messages;
  for (int i = from; i < to; ++i) messages.push_back(prefix + std::to_string(i));
  return messages;
}

// The events of every batch the agent printed, in order; other lines are skipped.
std::vector<json> Events(const std::string& output) {
  std::vector<json> events;
  // Output may be read while the agent is in the middle of a line, so the text is cut after its
  // last newline. With no newline at all, rfind gives npos, npos + 1 wraps to 0, and nothing is
  // parsed.
  std::istringstream lines(output.substr(0, output.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    // Two characters are needed to tell a batch from a notice: a record such as "[INFO] ..."
    // starts with a bracket too.
    if (line.rfind("[{", 0) != 0) continue;
    for (const auto& event : json::parse(line)) events.push_back(event);
  }
  return events;
}

// The messages read from `file`, in the order they were printed.
std::vector<std::string> MessagesOf(const std::string& output, const fs::path& file) {
  std::vector<std::string> messages;
  for (const json& event : Events(output)) {
    // value() supplies "" for an event without "file", where the const operator[] would need the
    // key to exist. "message" is read that way, so it has to be present in a matching event.
    if (event.value("file", "") == file.string()) messages.push_back(event["message"]);
  }
  return messages;
}

// A test first edits config_ and writes the list, then calls StartAgent, which writes the
// configuration file; changes to config_ after that don't reach the agent. It then waits for a
// file to be followed, appends lines and compares the messages parsed from the agent's standard
// output. Stop checks for a clean exit.
class OperationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config_["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort());
    config_["logfiles_config_file"] = ListPath().string();
  }

  fs::path ConfPath() const { return dir_ / "vorpel.conf"; }
  fs::path ListPath() const { return dir_ / "list.json"; }
  int port() const { return std::stoi(config_.at("port")); }

  // A nullopt value in env stands for a name the agent has to find unset.
  void StartAgent(const std::map<std::string, std::optional<std::string>>& env = {}) {
    WriteConfig(ConfPath(), config_);
    Status s = agent_.Start(
        {.args = {"-c", ConfPath().string()}, .working_dir = dir_.path(), .env = env});
    // A failed ASSERT leaves only this helper; the calling test carries on with its next
    // statement.
    ASSERT_TRUE(s.ok()) << s.message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The result converts to true for any response, whatever its status, so this waits until the
    // HTTP server answers, for at most 20 seconds.
    while (!Get("/health") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  httplib::Result Get(const std::string& target) {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(20, 0);
    return client.Get(target.c_str());
  }
  void Stop() {
    ASSERT_TRUE(agent_.Signal(SIGTERM).ok());
    EXPECT_EQ(agent_.WaitForExit(), 0) << agent_.Output(Stream::kStderr);
  }
  // Waits until the messages printed for `file` are exactly `expected`.
  bool WaitForMessages(const fs::path& file, const std::vector<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      // Compares the whole list, so a lost, repeated or reordered line keeps it from matching and
      // the wait runs to its deadline.
      if (MessagesOf(agent_.Output(Stream::kStdout), file) == expected) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the pipeline of `path` has opened it and read to its end.
  bool WaitForFollowing(const fs::path& path) {
    // The qualified name is needed: inside the class, the plain one finds this one-argument member
    // and hides the free function.
    return vorpel::testing::WaitForFollowing(port(), path);
  }
  static void Append(const fs::path& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text has been handed to
    // the file when Append returns.
    std::ofstream(path, std::ios::app) << text;
  }

  // Order matters: config_ is initialized from dir_, and agent_, declared last, is destroyed
  // before the directory it works in.
  ScratchDir dir_;
  ConfigValues config_ = DefaultConfig(dir_.path());
  AgentProcess agent_;
};

// ---------------------------------------------------------------------------
// console_log

struct ConsoleCase {
  const char* target;
  // Where the agent's own notices are expected; nullopt: nowhere.
  std::optional<Stream> notices;
};

// OperationsTest already derives from Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ConsoleTest : public OperationsTest, public ::testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleTest, NoticesGoWhereTheSettingSaysAndBatchesStayOnStandardOutput) {
  config_["console_log"] = GetParam().target;
  const fs::path followed = dir_ / "app.log";
  const fs::path awaited = dir_ / "later.log";  // missing: the follower says it waits
  WriteFile(followed, "");
  WriteFile(ListPath(), ListDocument({StdoutEntry(followed), StdoutEntry(awaited)}));
  StartAgent();
  ASSERT_TRUE(WaitForFollowing(followed)) << agent_.Output(Stream::kStderr);
  Append(followed, Numbered("line ", 0, 200));
  EXPECT_TRUE(WaitForMessages(followed, NumberedMessages("line ", 0, 200)))
      << agent_.Output(Stream::kStderr);
  // The agent has to end before the output is read, since the shutdown notice is among those
  // looked for below.
  Stop();

  const std::string out = agent_.Output(Stream::kStdout);
  const std::string err = agent_.Output(Stream::kStderr);
  const std::vector<std::string> notices = {
      "print log to " + (dir_ / "vorpel.log").string(), "listening debug: ", "start vorpel.",
      "Waiting for " + awaited.string() + " to appear...", "shut down vorpel."};
  // Here notices and batches share one stream, so the check that each line is a batch can't apply.
  if (GetParam().notices == Stream::kStdout) {
    for (const std::string& notice : notices) EXPECT_THAT(out, HasSubstr(notice));
    return;
  }
  // Every line of standard output is a batch.
  std::istringstream lines(out);
  size_t batches = 0;
  for (std::string line; std::getline(lines, line); ++batches) {
    // Without exceptions, bad input gives a discarded value, for which is_array() is false. A
    // stray notice is then reported with its text and the loop goes on.
    json batch = json::parse(line, nullptr, /*allow_exceptions=*/false);
    EXPECT_TRUE(batch.is_array()) << line;
  }
  // With empty output the loop above would pass without having checked a line.
  EXPECT_GT(batches, 0u);
  for (const std::string& notice : notices) {
    // An empty optional equals no Stream value, so "off" fails both comparisons and reaches the
    // else branch, where standard error must not hold the notice.
    if (GetParam().notices == Stream::kStderr) {
      // Once: the follower's own copy on standard error is not added to the console's.
      EXPECT_EQ(agent_.CountOutput(notice, Stream::kStderr), 1u) << notice << "\n" << err;
    } else {
      EXPECT_THAT(err, Not(HasSubstr(notice)));
    }
  }
  // The log file has every record whatever the console does.
  EXPECT_THAT(ReadFile(dir_ / "vorpel.log"), HasSubstr("Waiting for " + awaited.string()));
}

INSTANTIATE_TEST_SUITE_P(Targets, ConsoleTest,
                         ::testing::Values(ConsoleCase{"stdout", Stream::kStdout},
                                           ConsoleCase{"stderr", Stream::kStderr},
                                           ConsoleCase{"off", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.target); });

// ---------------------------------------------------------------------------
// References

TEST_F(OperationsTest, ReferencesTakeTheEnvironmentAndSecretFilesAndAnUnsetNameRefusesItsEntry) {
  const fs::path secrets = dir_ / "secrets";
  fs::create_directory(secrets);
  ::chmod(secrets.c_str(), 0700);
  // Only the first line becomes the value: the events must carry "from-file".
  WriteFile(secrets / "type", "from-file\nnot this line\n");
  ::chmod((secrets / "type").c_str(), 0600);
  config_["secret_dir"] = secrets.string();
  config_["prod_type"] = "${VORPEL_E2E_PROD}";

  const fs::path from_env = dir_ / "env.log";
  const fs::path from_file = dir_ / "file.log";
  const fs::path unset = dir_ / "unset.log";
  json env_entry = StdoutEntry(from_env);
  // "$${" stands for a literal "${", so this becomes "type-from-env-${literal}" and no variable
  // named "literal" is looked up.
  env_entry["type"] = "${VORPEL_E2E_TYPE}-$${literal}";
  json file_entry = StdoutEntry(from_file);
  file_entry["type"] = "${file:" + (secrets / "type").string() + "}";
  json unset_entry = StdoutEntry(unset);
  unset_entry["type"] = "${VORPEL_E2E_UNSET}";
  for (const fs::path& path : {from_env, from_file, unset}) WriteFile(path, "");
  WriteFile(ListPath(), ListDocument({env_entry, file_entry, unset_entry}));

  StartAgent({{"VORPEL_E2E_PROD", "prod-from-env"},
              {"VORPEL_E2E_TYPE", "type-from-env"},
              {"VORPEL_E2E_UNSET", std::nullopt}});
  // An unset name costs only the entry that uses it: the other two files must still be followed
  // below.
  EXPECT_TRUE(agent_.WaitForOutput("[EROR] list entry refused: " + ListPath().string() +
                                   ": file \"" + unset.string() +
                                   "\": \"type\": ${VORPEL_E2E_UNSET}: VORPEL_E2E_UNSET is not set"))
      << agent_.Output(Stream::kStdout);
  ASSERT_TRUE(WaitForFollowing(from_env));
  ASSERT_TRUE(WaitForFollowing(from_file));
  // Written before the other files' lines and checked after the agent has exited, when no event
  // may name this file.
  Append(unset, "never shipped\n");
  Append(from_env, Numbered("env ", 0, 3));
  Append(from_file, Numbered("file ", 0, 3));
  EXPECT_TRUE(WaitForMessages(from_env, NumberedMessages("env ", 0, 3)));
  EXPECT_TRUE(WaitForMessages(from_file, NumberedMessages("file ", 0, 3)));
  Stop();

  for (const json& event : Events(agent_.Output(Stream::kStdout))) {
    EXPECT_NE(event["file"], unset.string());
    EXPECT_EQ(event["prod_type"], "prod-from-env");
    EXPECT_EQ(event["type"], event["file"] == from_env.string() ? "type-from-env-${literal}"
                                                                 : "from-file");
  }
}

TEST_F(OperationsTest, ConfigurationValueWithAnUnsetNameStopsTheStart) {
  config_["tavi_auth_token"] = "${VORPEL_E2E_TOKEN}";
  WriteFile(ListPath(), ListDocument({}));
  // Started without StartAgent, which would spend its 20 seconds polling /health on an agent that
  // is meant to exit.
  WriteConfig(ConfPath(), config_);
  ASSERT_TRUE(agent_
                  .Start({.args = {"-c", ConfPath().string()},
                          .working_dir = dir_.path(),
                          .env = {{"VORPEL_E2E_TOKEN", std::nullopt}}})
                  .ok());
  EXPECT_EQ(agent_.WaitForExit(), 1);
  EXPECT_THAT(agent_.Output(Stream::kStdout),
              HasSubstr("FATAL ERROR: invalid setting: " + ConfPath().string() +
                        ": \"tavi_auth_token\": ${VORPEL_E2E_TOKEN}: VORPEL_E2E_TOKEN is not set"));
}

// ---------------------------------------------------------------------------
// Reload on hangup

TEST_F(OperationsTest, HangupReloadsTheListFileAndUntouchedFilesRunOn) {
  const fs::path kept = dir_ / "kept.log";
  const fs::path changed = dir_ / "changed.log";
  const fs::path added = dir_ / "added.log";
  for (const fs::path& path : {kept, changed, added}) WriteFile(path, "");
  WriteFile(ListPath(), ListDocument({StdoutEntry(kept), StdoutEntry(changed)}));
  StartAgent();
  ASSERT_TRUE(WaitForFollowing(kept));
  ASSERT_TRUE(WaitForFollowing(changed));

  // Lines go on arriving in the kept file while the list is reloaded.
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (writing) {
      Append(kept, Numbered("kept ", written, written + 1));
      // Counted after the append, so once the thread is joined, written is the number of lines in
      // the file and the upper bound of the expected range.
      ++written;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  json changed_entry = StdoutEntry(changed);
  changed_entry["type"] = "changed";
  WriteFile(ListPath(), ListDocument({StdoutEntry(kept), changed_entry, StdoutEntry(added)}));
  // EXPECT, not ASSERT, while the writer runs: an early return would destroy a joinable
  // std::thread, which calls std::terminate. For the same reason added_followed is stored here and
  // asserted only after the join.
  EXPECT_TRUE(agent_.Signal(SIGHUP).ok());
  EXPECT_TRUE(agent_.WaitForOutput(
      "[INFO] reload on hangup of the log-file list file: reload succeed."))
      << agent_.Output(Stream::kStdout);
  EXPECT_TRUE(agent_.WaitForOutput("1 added, 0 removed, 1 changed"));
  const bool added_followed = WaitForFollowing(added);
  writing = false;
  writer.join();
  ASSERT_TRUE(added_followed);
  Append(added, Numbered("added ", 0, 2));
  Append(changed, Numbered("changed ", 0, 2));

  // Every line of the kept file once and in order: its pipeline never stopped.
  EXPECT_TRUE(WaitForMessages(kept, NumberedMessages("kept ", 0, written)))
      << agent_.Output(Stream::kStdout);
  EXPECT_TRUE(WaitForMessages(added, NumberedMessages("added ", 0, 2)));
  EXPECT_TRUE(WaitForMessages(changed, NumberedMessages("changed ", 0, 2)));
  // A second hangup with nothing changed changes nothing.
  ASSERT_TRUE(agent_.Signal(SIGHUP).ok());
  EXPECT_TRUE(agent_.WaitForOutput("reload on hangup of the log-file list file: nothing to do."));
  // A hangup is handled as a reload request and must not also be logged as an ordinary received
  // signal.
  EXPECT_EQ(agent_.CountOutput("receive system signal: hangup"), 0u);
  Stop();
}

TEST_F(OperationsTest, HangupFetchesTheServiceListWhenThereIsNoListFile) {
  tools::ConfigService service;
  ASSERT_TRUE(service.Start().ok());
  // SetUp names a list file for each test. With the key gone, the hangup has to turn to the
  // service at config_api.
  config_.erase("logfiles_config_file");
  config_["config_api"] = service.Url("/list");
  const fs::path followed = dir_ / "app.log";
  WriteFile(followed, "");
  service.SetResponse("/list", {.status = 200, .body = ListDocument({StdoutEntry(followed)})});
  StartAgent();
  ASSERT_TRUE(agent_.Signal(SIGHUP).ok());
  EXPECT_TRUE(agent_.WaitForOutput(
      "[INFO] reload on hangup of the configuration service's list: update succeed."))
      << agent_.Output(Stream::kStdout);
  ASSERT_TRUE(WaitForFollowing(followed));
  Append(followed, Numbered("line ", 0, 3));
  EXPECT_TRUE(WaitForMessages(followed, NumberedMessages("line ", 0, 3)));
  // The list was stored; the checksum the service did not send is forgotten.
  auto info = Get("/get_info");
  // Without a response the result is empty, and reading its body below would be invalid.
  ASSERT_TRUE(info);
  EXPECT_THAT(info->body, HasSubstr("\"logfile_global_sum\":\"\""));
  EXPECT_THAT(info->body, HasSubstr(followed.string()));
  // The agent goes first, so the service it is configured to ask stays up for as long as it runs.
  Stop();
  service.Stop();
}

}  // namespace
}  // namespace vorpel::testing
