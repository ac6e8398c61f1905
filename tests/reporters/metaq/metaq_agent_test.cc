// The built agent delivering a followed file to the test MetaQ broker, which
// it finds through a real ZooKeeper server, and stopping in order with every
// line it read delivered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/leveldb/leveldb.h"
#include "metaq_broker/metaq_broker.h"
#include "support/agent_process.h"
#include "support/stuck_destination.h"
#include "zookeeper/zookeeper_server.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tools::BrokerRequest;
using tools::MetaqTestBroker;
using tools::ZooKeeperServer;

constexpr const char* kTopic = "agent-logs";

void AppendLines(const fs::path& file, int first, int count) {
  std::ofstream out(file, std::ios::app);
  for (int i = first; i < first + count; ++i) out << "line " << i << " of the app\n";
}

std::vector<std::string> NumberedLines(int first, int count) {
  std::vector<std::string> lines;
  for (int i = first; i < first + count; ++i) {
    lines.push_back("line " + std::to_string(i) + " of the app");
  }
  return lines;
}

// The events of every put the broker received, decoded from the batch bodies
// (a JSON array of JSON strings, each the JSON form of one event). A body of
// any other shape fails the calling test.
std::vector<nlohmann::json> Events(const std::vector<BrokerRequest>& puts) {
  std::vector<nlohmann::json> events;
  for (const auto& put : puts) {
    auto batch = nlohmann::json::parse(put.body, nullptr, false);
    EXPECT_TRUE(batch.is_array()) << put.body;
    if (!batch.is_array()) continue;
    for (const auto& element : batch) {
      EXPECT_TRUE(element.is_string()) << element.dump();
      if (!element.is_string()) continue;
      auto event = nlohmann::json::parse(element.get<std::string>(), nullptr, false);
      EXPECT_TRUE(event.is_object()) << element;
      if (event.is_object()) events.push_back(std::move(event));
    }
  }
  return events;
}

std::vector<std::string> Messages(const std::vector<nlohmann::json>& events) {
  std::vector<std::string> messages;
  for (const auto& event : events) messages.push_back(event.value("message", ""));
  return messages;
}

size_t EventCount(const std::vector<BrokerRequest>& puts) {
  size_t count = 0;
  for (const auto& put : puts) {
    auto batch = nlohmann::json::parse(put.body, nullptr, false);
    if (batch.is_array()) count += batch.size();
  }
  return count;
}

// One ZooKeeper server for the whole suite: it takes seconds to start. Every
// test registers its brokers under a root of its own.
class MetaqAgentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    zookeeper_ = new ZooKeeperServer();
    Status started = zookeeper_->Start();
    if (!started.ok()) {
      start_error_ = started.message();
      delete zookeeper_;
      zookeeper_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete zookeeper_;
    zookeeper_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(zookeeper_, nullptr) << "ZooKeeper did not start: " << start_error_;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    zk_root_ = std::string("/") + info->name();
    followed_ = dir_ / "app.log";
    config_ = DefaultConfig(dir_.path());
    config_["zkhost"] = zookeeper_->hosts();
    // Agents of tests running side by side must not contend for the default debug port.
    config_["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort());
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
  }

  // Registers broker `id` as the master for the topic with `parts` partitions,
  // listening on `port`.
  void RegisterBroker(const std::string& id, uint16_t port, int parts) {
    const std::string topic_node = zk_root_ + "/brokers/topics-pub/" + kTopic + "/" + id + "-m";
    nlohmann::json record = {{"broker", id + "-m"}, {"numParts", parts}};
    ASSERT_TRUE(zookeeper_->Create(topic_node, record.dump()).ok());
    ASSERT_TRUE(zookeeper_
                    ->Create(zk_root_ + "/brokers/ids/" + id + "/master",
                             "meta://127.0.0.1:" + std::to_string(port))
                    .ok());
  }

  void WriteList(int queue_size, const nlohmann::json& extra = nlohmann::json::object()) {
    nlohmann::json list = {{"status", 1000},
                           {"msg", "ok"},
                           {"data",
                            {{"flag", "f"},
                             {"list",
                              {{{"file_name", followed_.string()},
                                {"reporter", "metaq"},
                                {"topic", kTopic},
                                {"zk_root", zk_root_},
                                {"type", "app_log"},
                                {"queue_size", queue_size}}}}}}};
    list["data"]["list"][0].update(extra);
    WriteFile(dir_ / "list.json", list.dump());
    WriteConfig(dir_ / "vorpel.conf", config_);
  }

  Status StartAgent(AgentProcess& agent) {
    return agent.Start(
        {.args = {"-c", (dir_ / "vorpel.conf").string()}, .working_dir = dir_.path()});
  }

  // The agent's diagnostic lines, wherever they went.
  std::string Diagnostics(const AgentProcess& agent) const {
    return agent.Output(Stream::kStdout) + agent.Output(Stream::kStderr) +
           ReadFile(dir_ / "vorpel.log");
  }

  // How many lines end before the offset the agent saved for the followed file.
  size_t LinesBeforeSavedOffset() {
    auto store = core::DatabaseStruct::Open(config_["data_store_path"]);
    EXPECT_TRUE(store.ok()) << store.message();
    if (!store.ok()) return 0;
    auto offset = (*store)->GetInt(core::OffsetKey(followed_.string()));
    EXPECT_TRUE(offset.ok() && offset->has_value());
    if (!offset.ok() || !offset->has_value()) return 0;
    std::string content = ReadFile(followed_);
    content.resize(std::min(content.size(), static_cast<size_t>(**offset)));
    return static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  }

  static ZooKeeperServer* zookeeper_;
  static std::string start_error_;

  ScratchDir dir_;
  std::string zk_root_;
  fs::path followed_;
  ConfigValues config_;
};

ZooKeeperServer* MetaqAgentTest::zookeeper_ = nullptr;
std::string MetaqAgentTest::start_error_;

TEST_F(MetaqAgentTest, AppendedLinesArriveAsBatchesOfEventsAndAnOrderlyStopDeliversTheRest) {
  MetaqTestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  RegisterBroker("3", broker.port(), 2);
  WriteList(/*queue_size=*/40);

  AgentProcess agent;
  ASSERT_TRUE(StartAgent(agent).ok());
  // The followed file does not exist yet: once it appears the agent reads it
  // from its first byte, so no line depends on when the tailer opened it.
  ASSERT_TRUE(
      agent.WaitForOutput("Waiting for " + followed_.string() + " to appear...", Stream::kStderr))
      << Diagnostics(agent);
  ASSERT_TRUE(broker.WaitForConnections(1, 20s)) << Diagnostics(agent);

  AppendLines(followed_, 0, 500);
  ASSERT_TRUE(broker.WaitFor(
      [](const std::vector<BrokerRequest>& received) {
        std::vector<BrokerRequest> puts;
        for (const auto& r : received) {
          if (r.kind == BrokerRequest::Kind::kPut) puts.push_back(r);
        }
        return EventCount(puts) >= 500;
      },
      20s))
      << Diagnostics(agent);

  const auto running_puts = broker.Puts();
  const auto events = Events(running_puts);
  EXPECT_THAT(Messages(events), ::testing::ElementsAreArray(NumberedLines(0, 500)));
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
  const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  for (const auto& event : events) {
    EXPECT_EQ(event.size(), 9u) << event;
    EXPECT_EQ(event.value("host", ""), std::string(host));
    EXPECT_EQ(event.value("file", ""), followed_.string());
    EXPECT_EQ(event.value("type", ""), "app_log");
    EXPECT_EQ(event.value("prod_type", ""), "test");
    EXPECT_EQ(event.value("@version", 0), 301);
    EXPECT_EQ(event["tags"], nlohmann::json::array());
    EXPECT_TRUE(std::regex_match(event.value("@timestamp", ""), stamp)) << event;
  }
  // Every batch is one request on the topic, intact, and consecutive batches
  // take the broker's two partitions in turn.
  std::vector<std::string> partitions;
  for (const auto& put : running_puts) {
    EXPECT_EQ(put.topic, kTopic);
    EXPECT_EQ(put.flag, "0");
    EXPECT_TRUE(put.checksum_ok) << put.body;
    EXPECT_LE(nlohmann::json::parse(put.body).size(), 40u);
    partitions.push_back(put.partition);
  }
  ASSERT_GE(partitions.size(), 500u / 40);
  for (size_t i = 0; i < partitions.size(); ++i) {
    EXPECT_EQ(partitions[i], i % 2 == 0 ? "0" : "1") << "put " << i;
  }

  // Lines appended right before the stop: whatever the tailer read is delivered.
  AppendLines(followed_, 500, 300);
  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  ASSERT_EQ(agent.WaitForExit(30s), 0) << Diagnostics(agent);
  const std::string diagnostics = Diagnostics(agent);
  EXPECT_THAT(diagnostics, ::testing::Not(::testing::HasSubstr("resend")));
  EXPECT_THAT(diagnostics, ::testing::Not(::testing::HasSubstr("not running")));

  const size_t lines_read = LinesBeforeSavedOffset();
  ASSERT_GE(lines_read, 500u);
  ASSERT_LE(lines_read, 800u);
  const auto all_puts = broker.Puts();
  for (const auto& put : all_puts) EXPECT_TRUE(put.checksum_ok);
  // Every line before the saved offset arrived, in order, none twice.
  EXPECT_THAT(Messages(Events(all_puts)),
              ::testing::ElementsAreArray(NumberedLines(0, static_cast<int>(lines_read))));
}

// at_least_once against a broker that holds back its acknowledgements for
// 30 s, with the agent killed meanwhile: nothing unacknowledged counts as
// delivered, and once the broker answers again every line is confirmed.
TEST_F(MetaqAgentTest, AtLeastOnceSavesOnlyAcknowledgedBatches) {
  MetaqTestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  RegisterBroker("5", broker.port(), 1);
  WriteList(/*queue_size=*/40, {{"delivery", "at_least_once"}});
  broker.SetDropAcks(true);
  const auto held_until = std::chrono::steady_clock::now() + 30s;

  auto agent = std::make_unique<AgentProcess>();
  ASSERT_TRUE(StartAgent(*agent).ok());
  ASSERT_TRUE(
      agent->WaitForOutput("Waiting for " + followed_.string() + " to appear...", Stream::kStderr))
      << Diagnostics(*agent);
  AppendLines(followed_, 0, 300);
  ASSERT_TRUE(broker.WaitFor(
      [](const std::vector<BrokerRequest>& received) {
        std::vector<BrokerRequest> puts;
        for (const auto& r : received) {
          if (r.kind == BrokerRequest::Kind::kPut) puts.push_back(r);
        }
        return EventCount(puts) >= 300;
      },
      20s))
      << Diagnostics(*agent);
  ASSERT_TRUE(agent->Signal(SIGKILL).ok());
  EXPECT_EQ(agent->WaitForExit(), 128 + SIGKILL);
  EXPECT_EQ(LinesBeforeSavedOffset(), 0u) << "unacknowledged batches counted as delivered";

  agent = std::make_unique<AgentProcess>();
  ASSERT_TRUE(StartAgent(*agent).ok());
  std::this_thread::sleep_until(held_until);
  broker.SetDropAcks(false);
  // Confirmed once a resent batch is acknowledged; the stop waits for the rest.
  const size_t puts_before = broker.Puts().size();
  ASSERT_TRUE(broker.WaitFor(
      [&](const std::vector<BrokerRequest>& received) {
        size_t puts = 0;
        for (const auto& r : received) puts += r.kind == BrokerRequest::Kind::kPut;
        return puts > puts_before + 300 / 40;
      },
      30s))
      << Diagnostics(*agent);
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  ASSERT_EQ(agent->WaitForExit(45s), 0) << Diagnostics(*agent);
  EXPECT_EQ(LinesBeforeSavedOffset(), 300u) << Diagnostics(*agent);
  const auto messages = Messages(Events(broker.Puts()));
  const std::set<std::string> distinct(messages.begin(), messages.end());
  for (const auto& line : NumberedLines(0, 300)) EXPECT_TRUE(distinct.count(line)) << line;
}

TEST_F(MetaqAgentTest, BatchesAreSpreadOverThePartitionsOfEveryBroker) {
  MetaqTestBroker first;
  MetaqTestBroker second;
  ASSERT_TRUE(first.Start().ok());
  ASSERT_TRUE(second.Start().ok());
  RegisterBroker("7", first.port(), 1);
  RegisterBroker("8", second.port(), 1);
  WriteList(/*queue_size=*/10);

  AgentProcess agent;
  ASSERT_TRUE(StartAgent(agent).ok());
  ASSERT_TRUE(
      agent.WaitForOutput("Waiting for " + followed_.string() + " to appear...", Stream::kStderr))
      << Diagnostics(agent);
  AppendLines(followed_, 0, 200);
  auto total = [&] { return EventCount(first.Puts()) + EventCount(second.Puts()); };
  for (auto end = std::chrono::steady_clock::now() + 20s;
       total() < 200 && std::chrono::steady_clock::now() < end;) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  ASSERT_EQ(agent.WaitForExit(30s), 0) << Diagnostics(agent);

  // Batches go to the brokers in turn, so each holds about half of them and
  // together they hold every line exactly once.
  const auto to_first = first.Puts();
  const auto to_second = second.Puts();
  EXPECT_GE(to_first.size(), 200u / 10 / 2);
  EXPECT_GE(to_second.size(), 200u / 10 / 2);
  EXPECT_LE(
      std::max(to_first.size(), to_second.size()) - std::min(to_first.size(), to_second.size()),
      1u);
  std::vector<std::string> messages = Messages(Events(to_first));
  for (const auto& message : Messages(Events(to_second))) messages.push_back(message);
  EXPECT_THAT(messages, ::testing::UnorderedElementsAreArray(NumberedLines(0, 200)));
}

// A broker that takes connections but reads nothing: the writes time out
// on the broker link's own thread, and the orderly stop gives up what is
// still out once stop_timeout has passed.
TEST_F(MetaqAgentTest, ABrokerThatStopsReadingDoesNotHoldUpTheOrderlyStop) {
  MetaqTestBroker broker(/*record_bodies=*/false);
  ASSERT_TRUE(broker.Start().ok());
  RegisterBroker("3", broker.port(), 1);
  config_["stop_timeout"] = "5";
  WriteList(/*queue_size=*/40);

  AgentProcess agent;
  ASSERT_TRUE(StartAgent(agent).ok());
  ASSERT_TRUE(broker.WaitForConnections(1, 20s)) << Diagnostics(agent);
  broker.SetStopReading(true);
  {
    std::ofstream out(followed_, std::ios::app);
    const std::string padding(4000, 'p');
    for (int i = 0; i < 8000; ++i) out << "line " << i << " " << padding << "\n";
  }
  auto timed_out = [&] {
    for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(100ms)) {
      if (Diagnostics(agent).find("i/o timeout") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(timed_out()) << "no write ever met its deadline";

  const auto stop_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  const auto status = agent.WaitForExit(60s);
  const auto took = std::chrono::steady_clock::now() - stop_sent;
  ASSERT_TRUE(status.has_value()) << "the orderly stop hung";
  EXPECT_EQ(*status, 0);
  // 5 s of stop_timeout and the final one-second pause, with room for a
  // loaded machine.
  EXPECT_LT(took, 12s);
}

TEST_F(MetaqAgentTest, ABrokerThatRefusesConnectionsStopsTheAgentAtStartUp) {
  // A port that was free a moment ago: nothing listens there.
  RegisterBroker("5", static_cast<uint16_t>(FreePort()), 1);
  WriteList(/*queue_size=*/10);

  AgentProcess agent;
  ASSERT_TRUE(StartAgent(agent).ok());
  const auto status = agent.WaitForExit(30s);
  ASSERT_TRUE(status.has_value()) << Diagnostics(agent);
  EXPECT_NE(*status, 0);
  EXPECT_THAT(Diagnostics(agent), ::testing::HasSubstr("failed to init reporter"));
  EXPECT_THAT(Diagnostics(agent), ::testing::HasSubstr("can't connect to"));
}

struct StuckCase {
  const char* name;
  bool sync;
  const char* delivery;
};

class MetaqStuckBroker : public MetaqAgentTest,
                         public ::testing::WithParamInterface<StuckCase> {};

// A broker that takes every put and acknowledges none holds only its own
// files: the other files ship and the stop keeps its bound. In at_least_once
// nothing it held is lost: once it acknowledges, a restart delivers every line.
TEST_P(MetaqStuckBroker, TheOtherFilesShipAndTheStopKeepsItsBound) {
  MetaqTestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  broker.SetDropAcks(true);
  RegisterBroker("3", broker.port(), 2);
  const nlohmann::json destination = {{"reporter", "metaq"},
                                      {"topic", kTopic},
                                      {"zk_root", zk_root_},
                                      {"is_sync", GetParam().sync},
                                      {"delivery", GetParam().delivery},
                                      {"queue_size", 20}};
  constexpr int kFiles = 4;
  constexpr int kLines = 200;
  WriteStuckList(dir_.path(), kFiles, destination);
  CheckTheOthersShipAndTheStopKeepsItsBound(dir_.path(), config_, kLines);
  if (HasFatalFailure() || std::string(GetParam().delivery) != "at_least_once") return;

  broker.SetDropAcks(false);
  const size_t before = broker.Puts().size();
  AgentProcess agent;
  ASSERT_TRUE(StartAgent(agent).ok());
  std::set<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    for (const auto& line : Numbered("stuck-" + std::to_string(i), 0, kLines)) expected.insert(line);
  }
  // The broker's wait holds its lock: the predicate reads what it is given.
  ASSERT_TRUE(broker.WaitFor(
      [&](const std::vector<BrokerRequest>& received) {
        std::vector<BrokerRequest> puts;
        for (const auto& request : received) {
          if (request.kind == BrokerRequest::Kind::kPut) puts.push_back(request);
        }
        if (puts.size() <= before) return false;
        puts.erase(puts.begin(), puts.begin() + static_cast<std::ptrdiff_t>(before));
        const auto messages = Messages(Events(puts));
        const std::set<std::string> delivered(messages.begin(), messages.end());
        return std::includes(delivered.begin(), delivered.end(), expected.begin(), expected.end());
      },
      30s))
      << Diagnostics(agent);
  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  EXPECT_EQ(agent.WaitForExit(30s), 0) << Diagnostics(agent);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, MetaqStuckBroker,
    ::testing::Values(StuckCase{"sync_best_effort", true, "best_effort"},
                      StuckCase{"async_best_effort", false, "best_effort"},
                      StuckCase{"sync_at_least_once", true, "at_least_once"},
                      StuckCase{"async_at_least_once", false, "at_least_once"}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorpel::testing
