// The built agent run as a process on real files with a standalone file list
// and the stdout reporter.
#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/logfile/e2e_lines.h"
#include "support/agent_process.h"

namespace vorpel::core::logfile {
namespace {

namespace fs = std::filesystem;
using vorpel::testing::AgentProcess;
using vorpel::testing::ScratchDir;
using vorpel::testing::Stream;

// "^\d{4}-\d\d-\d\d.?\d\d:" in URL-safe base64: its standard form has a "/".
constexpr char kDateStartPattern[] = "XlxkezR9LVxkXGQtXGRcZC4_XGRcZDo=";

std::vector<std::string> NumberedMessages(const std::string& prefix, int from, int to) {
  std::vector<std::string> messages;
  for (int i = from; i < to; ++i) messages.push_back(prefix + std::to_string(i));
  return messages;
}

// logrotate's numbering: each of the `copies` numbered copies of app.log in
// `dir` moves one up, making room for the next app.log.1.
void ShiftCopies(const fs::path& dir, int copies) {
  for (int older = copies; older >= 1; --older) {
    fs::rename(dir / ("app.log." + std::to_string(older)),
               dir / ("app.log." + std::to_string(older + 1)));
  }
}

class AgentEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    log_ = dir_ / "app.log";
    config_ = vorpel::testing::DefaultConfig(dir_.path());
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
    WriteList({FileEntry(log_)});
  }

  nlohmann::json FileEntry(const fs::path& path) const {
    return {{"file_name", path.string()}, {"reporter", "stdout"}, {"type", "app_log"}};
  }
  void WriteList(const std::vector<nlohmann::json>& files) {
    nlohmann::json document = {{"status", 1000},
                               {"msg", "ok"},
                               {"data", {{"flag", "f"}, {"list", files}}}};
    vorpel::testing::WriteFile(dir_ / "list.json", document.dump());
  }

  std::unique_ptr<AgentProcess> StartAgent() {
    vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
    auto agent = std::make_unique<AgentProcess>();
    Status started = agent->Start({.args = {"-c", (dir_ / "vorpel.conf").string()}});
    EXPECT_TRUE(started.ok()) << started.message();
    return agent;
  }
  // Starts the agent before the file exists, so the tailer reads it from its
  // first byte once it appears, whatever the timing.
  std::unique_ptr<AgentProcess> StartAgentWaitingForFile() {
    auto agent = StartAgent();
    EXPECT_TRUE(agent->WaitForOutput("Waiting for " + log_.string() + " to appear...",
                                     Stream::kStderr));
    return agent;
  }

  static bool WaitForEvents(const AgentProcess& agent, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (Events(agent.Output(Stream::kStdout)).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  static void StopAgent(AgentProcess& agent) {
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(), 0);
    EXPECT_TRUE(agent.Output(Stream::kStdout).find("shut down vorpel.") != std::string::npos);
  }

  // Starts the agent with its standard output on a FIFO that the test reads
  // only through DrainFifo, so that the agent's output blocks once the
  // FIFO's buffer is full.
  std::unique_ptr<AgentProcess> StartAgentIntoFifo() {
    const fs::path fifo = dir_ / "stdout.fifo";
    if (fifo_fd_ < 0) {
      EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
      fifo_fd_ = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      EXPECT_GE(fifo_fd_, 0);
    }
    vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
    auto agent = std::make_unique<AgentProcess>();
    Status started = agent->Start(
        {.args = {"-c", "exec \"$0\" -c \"$1\" > \"$2\"", vorpel::testing::AgentBinary().string(),
                  (dir_ / "vorpel.conf").string(), fifo.string()},
         .program = "/bin/sh"});
    EXPECT_TRUE(started.ok()) << started.message();
    EXPECT_TRUE(agent->WaitForOutput("Waiting for " + log_.string() + " to appear...",
                                     Stream::kStderr));
    return agent;
  }
  std::string DrainFifo() {
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = ::read(fifo_fd_, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  void TearDown() override {
    if (fifo_fd_ >= 0) ::close(fifo_fd_);
  }

  // Starts a normal agent and waits until every numbered line has been
  // delivered by one run or another; returns what the runs delivered.
  std::vector<std::string> DeliverTheRest(std::vector<std::string> delivered, int total) {
    auto agent = StartAgent();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto seen_all = [&] {
      std::set<std::string> seen(delivered.begin(), delivered.end());
      for (auto& m : Messages(Events(agent->Output(Stream::kStdout)))) seen.insert(m);
      return seen.size() >= static_cast<size_t>(total);
    };
    while (!seen_all() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    StopAgent(*agent);
    for (auto& m : Messages(Events(agent->Output(Stream::kStdout)))) delivered.push_back(m);
    return delivered;
  }
  static std::vector<int> Missing(const std::vector<std::string>& delivered, int total) {
    const std::set<std::string> seen(delivered.begin(), delivered.end());
    std::vector<int> missing;
    for (int i = 0; i < total; ++i) {
      if (!seen.count("line " + std::to_string(i))) missing.push_back(i);
    }
    return missing;
  }

  int ControlPort() const { return std::stoi(config_.at("port")); }
  // One request to the control port; no answer is an empty result.
  httplib::Result Get(const std::string& target) const {
    httplib::Client client("127.0.0.1", ControlPort());
    client.set_read_timeout(10, 0);
    return client.Get(target.c_str());
  }
  // The pipeline of `path` as /debug/pipelines shows it; null when none.
  nlohmann::json Pipeline(const fs::path& path) const {
    auto res = Get("/debug/pipelines");
    if (!res || res->status != 200) return nullptr;
    for (auto& file : nlohmann::json::parse(res->body)) {
      if (file["file_name"] == path.string()) return file;
    }
    return nullptr;
  }
  // Waits until every line read of the file is written and its offset
  // saved: the run that takes the last outcome saves before it shows that
  // nothing waits.
  bool WaitForSettled(const fs::path& path) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto file = Pipeline(path);
      if (!file.is_null() && file["oldest_unconfirmed_ms"] == -1) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // The messages that begin with `prefix`, in the order they came.
  static std::vector<std::string> Starting(const std::vector<std::string>& messages,
                                           const std::string& prefix) {
    std::vector<std::string> matching;
    for (const auto& m : messages) {
      if (m.starts_with(prefix)) matching.push_back(m);
    }
    return matching;
  }

  // Waits until the file is open and read to its end.
  bool WaitForFollowing(const fs::path& path) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto file = Pipeline(path);
      if (!file.is_null() && file["state"] == "following" &&
          file["offset"].get<int64_t>() == static_cast<int64_t>(fs::file_size(path))) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  ScratchDir dir_;
  fs::path log_;
  vorpel::testing::ConfigValues config_;
  int fifo_fd_ = -1;
};

TEST_F(AgentEndToEnd, BatchesCarryTheEventMembers) {
  auto agent = StartAgentWaitingForFile();
  Append(log_, "GET /a?q=\"x\" 200\nC:\\temp <b>&\t\r\nthird\n");
  ASSERT_TRUE(WaitForEvents(*agent, 3));
  StopAgent(*agent);

  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const auto events = Events(agent->Output(Stream::kStdout));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(Messages(events),
            (std::vector<std::string>{"GET /a?q=\"x\" 200", "C:\\temp <b>&\t\r", "third"}));
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& event : events) {
    ASSERT_TRUE(event.is_object());
    std::vector<std::string> members;
    for (const auto& [key, value] : event.items()) members.push_back(key);
    EXPECT_EQ(event.size(), 9u);
    EXPECT_EQ(event["host"], std::string(host));
    EXPECT_FALSE(event["zarn_ip"].get<std::string>().empty());
    EXPECT_EQ(event["file"], log_.string());
    EXPECT_EQ(event["tags"], nlohmann::json::array());
    EXPECT_EQ(event["@version"], 301);
    EXPECT_TRUE(std::regex_match(event["@timestamp"].get<std::string>(), stamp));
    EXPECT_EQ(event["prod_type"], "test");
    EXPECT_EQ(event["type"], "app_log");
  }
  // The member order is fixed.
  const std::string output = agent->Output(Stream::kStdout);
  EXPECT_NE(output.find(R"([{"host":)"), std::string::npos);
  EXPECT_NE(output.find(R"(","tags":[],"@version":301,"@timestamp":")"), std::string::npos);
}

TEST_F(AgentEndToEnd, RestartAfterSigtermRepeatsAndSkipsNothing) {
  auto first = StartAgentWaitingForFile();
  Append(log_, Numbered("line ", 0, 200));
  ASSERT_TRUE(WaitForEvents(*first, 200));
  Append(log_, Numbered("line ", 200, 300));  // may still be in flight at the stop
  StopAgent(*first);

  Append(log_, Numbered("line ", 300, 400));  // written while no agent runs
  auto second = StartAgent();
  Append(log_, Numbered("line ", 400, 500));

  auto delivered = Messages(Events(first->Output(Stream::kStdout)));
  const size_t by_first = delivered.size();
  ASSERT_TRUE(WaitForEvents(*second, 500 - by_first));
  StopAgent(*second);
  for (const auto& m : Messages(Events(second->Output(Stream::kStdout)))) delivered.push_back(m);
  EXPECT_EQ(delivered, NumberedMessages("line ", 0, 500));
}

TEST_F(AgentEndToEnd, AfterSigkillNothingIsDeliveredTwice) {
  auto first = StartAgentWaitingForFile();
  Append(log_, Numbered("line ", 0, 100));
  ASSERT_TRUE(WaitForEvents(*first, 100));
  ASSERT_TRUE(WaitForSettled(log_));
  ASSERT_TRUE(first->Signal(SIGKILL).ok());
  EXPECT_EQ(first->WaitForExit(), 128 + SIGKILL);

  auto second = StartAgent();
  // The new lines come once the tailer is at its stored offset; keep adding
  // until some arrive, then check nothing of the first run came again.
  int next = 100;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Events(second->Output(Stream::kStdout)).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    Append(log_, Numbered("line ", next, next + 1));
    ++next;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(WaitForEvents(*second, 1));
  StopAgent(*second);
  auto delivered = Messages(Events(first->Output(Stream::kStdout)));
  for (const auto& m : Messages(Events(second->Output(Stream::kStdout)))) delivered.push_back(m);
  // Every line was written and its offset saved before the kill, so the
  // second run continues exactly where the first stopped.
  EXPECT_EQ(delivered, NumberedMessages("line ", 0, next));
}

TEST_F(AgentEndToEnd, RotatedAndTruncatedFilesAreFollowedOn) {
  auto agent = StartAgentWaitingForFile();
  Append(log_, Numbered("first ", 0, 20));
  ASSERT_TRUE(WaitForEvents(*agent, 20));

  fs::rename(log_, dir_ / "app.log.1");  // rotation: rename, then a new file
  Append(log_, Numbered("second ", 0, 20));
  ASSERT_TRUE(WaitForEvents(*agent, 40));

  fs::resize_file(log_, 0);
  ASSERT_TRUE(agent->WaitForOutput("Re-opening truncated file " + log_.string(), Stream::kStderr));
  Append(log_, Numbered("third ", 0, 5));
  ASSERT_TRUE(WaitForEvents(*agent, 45));
  StopAgent(*agent);

  std::vector<std::string> expected = NumberedMessages("first ", 0, 20);
  for (const auto& m : NumberedMessages("second ", 0, 20)) expected.push_back(m);
  for (const auto& m : NumberedMessages("third ", 0, 5)) expected.push_back(m);
  EXPECT_EQ(Messages(Events(agent->Output(Stream::kStdout))), expected);

  // The follower's notices stay on standard error and are in the diagnostic
  // log as well, beside the records of everything else.
  const std::string diagnostics = vorpel::testing::ReadFile(dir_ / "vorpel.log");
  for (const std::string& notice : {"Waiting for " + log_.string() + " to appear...",
                                    "Re-opening truncated file " + log_.string(),
                                    "Successfully reopened truncated " + log_.string()}) {
    EXPECT_EQ(agent->CountOutput(notice, Stream::kStderr), 1u) << notice;
    EXPECT_NE(diagnostics.find("[INFO] () " + notice), std::string::npos) << notice << "\n"
                                                                          << diagnostics;
  }
}

TEST_F(AgentEndToEnd, MultiLinePatternJoinsAStackTrace) {
  auto entry = FileEntry(log_);
  entry["regex"] = kDateStartPattern;
  WriteList({entry});
  auto agent = StartAgentWaitingForFile();
  Append(log_,
         "2024-05-01 10:00:00 ERROR request failed\n"
         "java.lang.IllegalStateException: boom\n"
         "\tat com.example.Handler.run(Handler.java:42)\n"
         "\tat java.lang.Thread.run(Thread.java:750)\n"
         "2024-05-01 10:00:01 INFO next request\n");
  ASSERT_TRUE(WaitForEvents(*agent, 1));
  // The last record waits for a start line or a quiet period; the stop
  // sends it too.
  StopAgent(*agent);
  EXPECT_EQ(Messages(Events(agent->Output(Stream::kStdout))),
            (std::vector<std::string>{"2024-05-01 10:00:00 ERROR request failed\n"
                                      "java.lang.IllegalStateException: boom\n"
                                      "\tat com.example.Handler.run(Handler.java:42)\n"
                                      "\tat java.lang.Thread.run(Thread.java:750)",
                                      "2024-05-01 10:00:01 INFO next request"}));
}

TEST_F(AgentEndToEnd, UnknownReporterRefusesItsEntryAndTheOthersRun) {
  auto entry = FileEntry(log_);
  entry["reporter"] = "smtp";
  const fs::path other = dir_ / "other.log";
  WriteList({entry, FileEntry(other)});
  auto agent = StartAgent();
  EXPECT_TRUE(agent->WaitForOutput("[EROR] list entry refused: " + (dir_ / "list.json").string() +
                                   ": file \"" + log_.string() + "\": \"reporter\": \"smtp\" is not"))
      << agent->Output(Stream::kStdout);
  EXPECT_TRUE(agent->WaitForOutput("Waiting for " + other.string() + " to appear...", Stream::kStderr));
  Append(other, "shipped\n");
  ASSERT_TRUE(WaitForEvents(*agent, 1)) << agent->Output(Stream::kStdout);
  EXPECT_EQ(Messages(Events(agent->Output(Stream::kStdout))), std::vector<std::string>{"shipped"});
  StopAgent(*agent);
}

// A steady writer and an agent killed at random moments, ten times: every
// line the file held is delivered, some perhaps twice, none never.
TEST_F(AgentEndToEnd, AtLeastOnceLosesNoLineAcrossKills) {
  config_["delivery"] = "at_least_once";
  // Batches are handed to the output and confirmed later: a kill repeats
  // what was out and not yet confirmed. With the smallest read-ahead the
  // file has one read's batches out at a time, which bounds the repeats.
  nlohmann::json entry = FileEntry(log_);
  entry["preread_threshold"] = 1;
  WriteList({entry});
  std::vector<std::string> delivered;
  auto collect = [&](const AgentProcess& agent) {
    for (auto& m : Messages(Events(agent.Output(Stream::kStdout)))) delivered.push_back(m);
  };
  auto first = StartAgentWaitingForFile();
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (writing) {
      const int from = written.load();
      Append(log_, Numbered("line ", from, from + 20));
      written = from + 20;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::mt19937 random(20261215);
  std::uniform_int_distribution<int> lifetime_ms(200, 1500);
  std::unique_ptr<AgentProcess> agent = std::move(first);
  for (int kill = 0; kill < 10; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
    ASSERT_TRUE(agent->Signal(SIGKILL).ok());
    EXPECT_EQ(agent->WaitForExit(), 128 + SIGKILL);
    collect(*agent);
    agent = StartAgent();
  }
  writing = false;
  writer.join();
  const int total = written.load();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto all_seen = [&] {
    std::set<std::string> seen(delivered.begin(), delivered.end());
    for (auto& m : Messages(Events(agent->Output(Stream::kStdout)))) seen.insert(m);
    return seen.size() >= static_cast<size_t>(total);
  };
  while (!all_seen() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  StopAgent(*agent);
  collect(*agent);
  const std::set<std::string> seen(delivered.begin(), delivered.end());
  std::vector<int> missing;
  for (int i = 0; i < total; ++i) {
    if (!seen.count("line " + std::to_string(i))) missing.push_back(i);
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << total << " lines lost, the first "
                               << missing.front();
  EXPECT_EQ(seen.size(), static_cast<size_t>(total)) << "an event that no line holds";
  // A kill can repeat only the batches out whose confirmation was not saved
  // yet: those of one read, at most two batches of the default 128 events
  // for the 20 lines appended at a time.
  const size_t duplicates = delivered.size() - seen.size();
  EXPECT_LE(duplicates, 10u * 2u * 128u);
  RecordProperty("lines", total);
  RecordProperty("duplicates", static_cast<int>(duplicates));
}

// Standard output stops being read while the file holds far more than the
// pipe takes; the agent is killed, and a new run delivers the rest.
TEST_F(AgentEndToEnd, AtLeastOnceLosesNothingWhenKilledWhileItsOutputIsBlocked) {
  config_["delivery"] = "at_least_once";
  constexpr int kTotal = 20000;
  auto blocked = StartAgentIntoFifo();
  Append(log_, Numbered("line ", 0, kTotal));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(blocked->Signal(SIGKILL).ok());
  EXPECT_EQ(blocked->WaitForExit(), 128 + SIGKILL);
  const auto before = Messages(Events(DrainFifo()));
  EXPECT_LT(before.size(), static_cast<size_t>(kTotal)) << "the output never blocked";
  const auto missing = Missing(DeliverTheRest(before, kTotal), kTotal);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kTotal << " lines lost";
}

// SIGTERM while standard output is blocked: the stop ends by its bound, and
// what it could not deliver is delivered by the next run.
TEST_F(AgentEndToEnd, AStopWithItsOutputBlockedEndsByItsTimeout) {
  config_["delivery"] = "at_least_once";
  config_["stop_timeout"] = "2";
  constexpr int kTotal = 20000;
  auto blocked = StartAgentIntoFifo();
  Append(log_, Numbered("line ", 0, kTotal));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_TRUE(blocked->Signal(SIGTERM).ok());
  // The bound, its grace, and the process's last second, with room for a
  // loaded machine under the sanitizers.
  EXPECT_EQ(blocked->WaitForExit(std::chrono::seconds(15)), 0) << "the stop hung on its output";
  const std::string diagnostics = vorpel::testing::ReadFile(dir_ / "vorpel.log");
  EXPECT_NE(diagnostics.find("not confirmed"), std::string::npos) << diagnostics;
  const auto before = Messages(Events(DrainFifo()));
  const auto missing = Missing(DeliverTheRest(before, kTotal), kTotal);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kTotal << " lines lost";
}

// The agent runs as root. A user who owns the directory of a followed log
// puts there, in the log's place, a link to a file only root may read: the
// link is not followed, the file shows as failed on /ready, and once a link
// the rule allows takes its place the file is followed again.
TEST_F(AgentEndToEnd, APlantedLinkToARootOnlyFileIsNeverFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, as the agent runs";
  const struct passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const uid_t user = nobody->pw_uid;
  const fs::path private_dir = dir_ / "private";
  fs::create_directory(private_dir);
  fs::permissions(private_dir, fs::perms::owner_all);
  const fs::path secret = private_dir / "secret";
  vorpel::testing::WriteFile(secret, "TOPSECRET-MARKER 1\n");
  fs::permissions(secret, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path logs = dir_ / "logs";
  fs::create_directory(logs);
  ASSERT_EQ(::chown(logs.c_str(), user, user), 0);
  log_ = logs / "app.log";
  WriteList({FileEntry(log_)});
  // Each link is made beside the log and renamed over it, as its owner would.
  auto put_link = [&](const fs::path& target, uid_t owner) {
    const fs::path made = logs / "link.tmp";
    fs::create_symlink(target, made);
    ASSERT_EQ(::lchown(made.c_str(), owner, owner), 0);
    fs::rename(made, log_);
  };
  // Planted once the agent waits for the log: a file that appears is read
  // from its first byte.
  auto agent = StartAgentWaitingForFile();
  put_link(secret, user);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  nlohmann::json failed;
  while (failed.is_null() && std::chrono::steady_clock::now() < deadline) {
    if (auto ready = Get("/ready"); ready && ready->status == 503) {
      const auto body = nlohmann::json::parse(ready->body);
      for (const auto& file : body["files"]) {
        if (file["file_name"] == log_.string()) failed = file;
      }
    }
    if (failed.is_null()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(agent->Output(Stream::kStdout).find("TOPSECRET"), std::string::npos)
      << agent->Output(Stream::kStdout);
  ASSERT_FALSE(failed.is_null()) << agent->Output(Stream::kStderr);
  EXPECT_EQ(failed["state"], "failed");
  EXPECT_NE(failed["reason"].get<std::string>().find(
                "symbolic link " + log_.string() + " is owned by uid " + std::to_string(user) +
                " and leads to what uid 0 owns"),
            std::string::npos)
      << failed;
  EXPECT_TRUE(agent->WaitForOutput("Not following " + log_.string(), Stream::kStderr));

  // The link's owner's own file is followed, from its first byte.
  const fs::path own = logs / "own.log";
  vorpel::testing::WriteFile(own, "own 0\n");
  ASSERT_EQ(::chown(own.c_str(), user, user), 0);
  put_link(own, user);
  ASSERT_TRUE(WaitForEvents(*agent, 1)) << agent->Output(Stream::kStderr);
  auto ready = Get("/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;

  // Root's link is followed whatever it leads to.
  const fs::path roots = private_dir / "roots.log";
  vorpel::testing::WriteFile(roots, "roots 0\n");
  put_link(roots, 0);
  ASSERT_TRUE(WaitForEvents(*agent, 2)) << agent->Output(Stream::kStderr);

  // Back to the planted link: the file it leads to stays unread.
  put_link(secret, user);
  const auto again_by = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (agent->CountOutput("Not following " + log_.string(), Stream::kStderr) < 2 &&
         std::chrono::steady_clock::now() < again_by) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(agent->CountOutput("Not following " + log_.string(), Stream::kStderr), 2u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  StopAgent(*agent);
  const std::string output = agent->Output(Stream::kStdout);
  EXPECT_EQ(output.find("TOPSECRET"), std::string::npos) << output;
  EXPECT_EQ(Messages(Events(output)), (std::vector<std::string>{"own 0", "roots 0"}));
}

// A small file, empty when the agent first saw it: an orderly restart, or a
// reload that gives the file a new pipeline, goes on where the last run
// stopped. Nothing is shipped twice, and nothing said to be left unread.
class SmallFileResumed : public AgentEndToEnd, public ::testing::WithParamInterface<bool> {};

TEST_P(SmallFileResumed, EveryLineOnceAndNoWarning) {
  const bool by_reload = GetParam();
  config_["delivery"] = "at_least_once";
  Append(log_, "");
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForFollowing(log_));
  Append(log_, Numbered("line ", 0, 5));
  ASSERT_TRUE(WaitForEvents(*agent, 5));

  auto delivered = Messages(Events(agent->Output(Stream::kStdout)));
  if (by_reload) {
    auto entry = FileEntry(log_);
    entry["type"] = "app_log_2";
    WriteList({entry});
    httplib::Client client("127.0.0.1", ControlPort());
    client.set_read_timeout(30, 0);
    auto reloaded = client.Post("/reload", "", "text/plain");
    ASSERT_TRUE(reloaded);
    ASSERT_EQ(reloaded->status, 200) << reloaded->body;
    EXPECT_NE(reloaded->body.find(R"("changed":[")" + log_.string()), std::string::npos)
        << reloaded->body;
  } else {
    StopAgent(*agent);
    agent = StartAgent();
  }
  ASSERT_TRUE(WaitForFollowing(log_));
  Append(log_, Numbered("line ", 5, 10));
  const size_t before = by_reload ? 0 : delivered.size();
  ASSERT_TRUE(WaitForEvents(*agent, 10 - before));
  // Long enough for a line shipped again from the start to show.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  StopAgent(*agent);
  if (by_reload) delivered.clear();
  for (auto& m : Messages(Events(agent->Output(Stream::kStdout)))) delivered.push_back(m);
  EXPECT_EQ(delivered, NumberedMessages("line ", 0, 10));
  const std::string diagnostics =
      vorpel::testing::ReadFile(dir_ / "vorpel.log") + agent->Output(Stream::kStdout);
  EXPECT_EQ(diagnostics.find("were not read"), std::string::npos) << diagnostics;
  EXPECT_EQ(diagnostics.find("was replaced"), std::string::npos) << diagnostics;
}

INSTANTIATE_TEST_SUITE_P(AtLeastOnce, SmallFileResumed, ::testing::Values(false, true),
                         [](const auto& info) {
                           return info.param ? std::string("AcrossAReload")
                                             : std::string("AcrossAnOrderlyRestart");
                         });

// A rotation while the agent is stopped, with the new file smaller and larger
// than the saved offset: the rest of the old file and all of the new one,
// each in its order.
class RotationWhileStopped : public AgentEndToEnd, public ::testing::WithParamInterface<int> {};

TEST_P(RotationWhileStopped, ReadsTheRestOfTheOldFileAndTheNewOneWhole) {
  config_["delivery"] = "at_least_once";
  const int new_lines = GetParam();
  auto first = StartAgentWaitingForFile();
  Append(log_, Numbered("line ", 0, 100));
  ASSERT_TRUE(WaitForEvents(*first, 100));
  StopAgent(*first);
  Append(log_, Numbered("line ", 100, 110));  // after the stop, before the rotation
  fs::rename(log_, dir_ / "app.log.1");
  Append(log_, Numbered("new ", 0, new_lines));

  auto second = StartAgent();
  ASSERT_TRUE(WaitForEvents(*second, 10 + static_cast<size_t>(new_lines)));
  StopAgent(*second);
  const auto delivered = Messages(Events(second->Output(Stream::kStdout)));
  EXPECT_EQ(delivered.size(), 10 + static_cast<size_t>(new_lines));
  EXPECT_EQ(Starting(delivered, "line "), NumberedMessages("line ", 100, 110));
  EXPECT_EQ(Starting(delivered, "new "), NumberedMessages("new ", 0, new_lines));
}

// 5 new lines are 30 bytes, far below the old offset; 400 are far above it.
INSTANTIATE_TEST_SUITE_P(NewFile, RotationWhileStopped, ::testing::Values(5, 400),
                         [](const auto& info) {
                           return info.param < 100 ? std::string("Smaller") : std::string("Larger");
                         });

class GenerationsInBothModes : public AgentEndToEnd,
                               public ::testing::WithParamInterface<const char*> {
 protected:
  // Renames the log to the first numbered copy, as logrotate does.
  void RotateByRename(int copies) {
    ShiftCopies(dir_.path(), copies);
    fs::rename(log_, dir_ / "app.log.1");
  }
  // Reads the FIFO until `total` events came or a minute passed.
  std::vector<std::string> DrainUntil(size_t total) {
    std::string output;
    size_t count = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count < total && std::chrono::steady_clock::now() < deadline) {
      const std::string more = DrainFifo();
      if (more.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      output += more;
      count = Events(output).size();
    }
    return Messages(Events(output));
  }
  // Stops the agent, reading what it still writes, and returns its exit status.
  std::optional<int> StopDraining(AgentProcess& agent) {
    if (!agent.Signal(SIGTERM).ok()) return std::nullopt;
    std::optional<int> status;
    for (int turn = 0; turn < 300 && !status; ++turn) {
      DrainFifo();
      status = agent.WaitForExit(std::chrono::milliseconds(100));
    }
    return status;
  }
  static size_t Repeated(const std::vector<std::string>& messages) {
    return messages.size() - std::set<std::string>(messages.begin(), messages.end()).size();
  }
};

// logrotate renames the log, creates a new one and signals the application,
// which writes to the renamed file until it has reopened its log. Both files
// are read at once, each in its own order.
TEST_P(GenerationsInBothModes, LinesWrittenAfterTheRenameKeepTheirFilesOrder) {
  config_["delivery"] = GetParam();
  auto agent = StartAgentWaitingForFile();
  Append(log_, Numbered("line ", 0, 100));
  ASSERT_TRUE(WaitForEvents(*agent, 100));
  RotateByRename(0);
  Append(log_, "");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  Append(dir_ / "app.log.1", Numbered("line ", 100, 200));
  Append(log_, Numbered("line ", 200, 300));
  ASSERT_TRUE(WaitForEvents(*agent, 300)) << Missing(Messages(Events(agent->Output(Stream::kStdout))), 300).size()
                                          << " lines missing";
  StopAgent(*agent);
  const auto delivered = Messages(Events(agent->Output(Stream::kStdout)));
  EXPECT_TRUE(Missing(delivered, 300).empty());
  EXPECT_EQ(Repeated(delivered), 0u);
  // The renamed file's lines (0 to 199) and the new file's (200 to 299).
  std::vector<std::string> renamed;
  std::vector<std::string> fresh;
  for (const auto& m : delivered) (std::stoi(m.substr(5)) < 200 ? renamed : fresh).push_back(m);
  EXPECT_EQ(renamed, NumberedMessages("line ", 0, 200));
  EXPECT_EQ(fresh, NumberedMessages("line ", 200, 300));
}

// Eight rotations while nothing reads the agent's output: once it is read
// again, every generation is shipped, none skipped and none twice.
TEST_P(GenerationsInBothModes, RotationsWhileTheOutputIsBlockedAreAllShipped) {
  config_["delivery"] = GetParam();
  auto entry = FileEntry(log_);
  entry["preread_threshold"] = 65536;
  WriteList({entry});
  constexpr int kRotations = 8;
  constexpr int kPerGeneration = 1000;
  auto agent = StartAgentIntoFifo();
  for (int g = 0; g <= kRotations; ++g) {
    if (g > 0) RotateByRename(g - 1);
    Append(log_, Numbered("line ", g * kPerGeneration, (g + 1) * kPerGeneration));
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  }
  constexpr int kTotal = (kRotations + 1) * kPerGeneration;
  const auto delivered = DrainUntil(kTotal);
  const auto missing = Missing(delivered, kTotal);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kTotal << " lines lost";
  EXPECT_EQ(Repeated(delivered), 0u);
  EXPECT_EQ(StopDraining(*agent), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, GenerationsInBothModes,
                         ::testing::Values("best_effort", "at_least_once"));

// Five copy-and-truncate rotations 0.3 s apart while the application writes
// 2,000 lines a second. The application pauses while each copy is taken and
// the file truncated, so every line is in one copy or the file.
TEST_F(AgentEndToEnd, QuickCopyTruncatesSkipNoCopy) {
  auto agent = StartAgentWaitingForFile();
  std::mutex mu;
  std::atomic<bool> done{false};
  int written = 0;
  std::thread writer([&] {
    const int fd = ::open(log_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    auto next = std::chrono::steady_clock::now();
    while (!done) {
      {
        std::lock_guard lock(mu);
        const std::string lines = Numbered("line ", written, written + 20);
        ASSERT_EQ(::write(fd, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
        written += 20;
      }
      next += std::chrono::milliseconds(10);
      std::this_thread::sleep_until(next);
    }
    ::close(fd);
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  for (int copies = 0; copies < 5; ++copies) {
    {
      std::lock_guard lock(mu);
      ShiftCopies(dir_.path(), copies);
      fs::copy_file(log_, dir_ / "app.log.1");
      fs::resize_file(log_, 0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  done = true;
  writer.join();
  WaitForEvents(*agent, static_cast<size_t>(written));
  StopAgent(*agent);
  const auto delivered = Messages(Events(agent->Output(Stream::kStdout)));
  const auto missing = Missing(delivered, written);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << written << " lines lost, first "
                               << (missing.empty() ? -1 : missing.front());
}

// More files than the process may open (1,100 under a limit of 1,024, soft
// and hard, set for the agent alone): the agent keeps running, answers on
// its control port, and ships every line of every file.
TEST_F(AgentEndToEnd, MoreFilesThanDescriptorsAreAllShipped) {
  constexpr int kFiles = 1100;
  std::vector<nlohmann::json> entries;
  std::vector<fs::path> files;
  for (int i = 0; i < kFiles; ++i) {
    files.push_back(dir_ / "many" / ("f" + std::to_string(i) + ".log"));
    vorpel::testing::WriteFile(files.back(), "");
    entries.push_back(FileEntry(files.back()));
  }
  WriteList(entries);
  vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
  AgentProcess agent;
  ASSERT_TRUE(agent
                  .Start({.args = {"-c", "ulimit -n 1024 && exec \"$0\" -c \"$1\"",
                                   vorpel::testing::AgentBinary().string(),
                                   (dir_ / "vorpel.conf").string()},
                          .program = "/bin/sh"})
                  .ok());
  ASSERT_TRUE(agent.WaitForOutput("start vorpel."));
  httplib::Result health = Get("/health");
  for (int turn = 0; turn < 100 && !health && !agent.WaitForExit(std::chrono::milliseconds(100));
       ++turn) {
    health = Get("/health");
  }
  ASSERT_TRUE(health) << "the control port does not answer";
  EXPECT_EQ(health->status, 200);
  auto ship_line = [&](int line) {
    for (int i = 0; i < kFiles; ++i) {
      Append(files[i], "f" + std::to_string(i) + " line " + std::to_string(line) + "\n");
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (Events(agent.Output(Stream::kStdout)).size() < static_cast<size_t>(kFiles * (line + 1)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  };
  ship_line(0);
  // Written once the quiet files have given their descriptors back.
  std::this_thread::sleep_for(std::chrono::seconds(7));
  ship_line(1);
  StopAgent(agent);
  const auto delivered = Messages(Events(agent.Output(Stream::kStdout)));
  std::set<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    for (int line = 0; line < 2; ++line) {
      expected.insert("f" + std::to_string(i) + " line " + std::to_string(line));
    }
  }
  EXPECT_EQ(std::set<std::string>(delivered.begin(), delivered.end()), expected);
  EXPECT_EQ(delivered.size(), expected.size());
  const std::string log = vorpel::testing::ReadFile(dir_ / "vorpel.log") + agent.Output(Stream::kStderr);
  EXPECT_NE(log.find("descriptors are short"), std::string::npos);
}

}  // namespace
}  // namespace vorpel::core::logfile
