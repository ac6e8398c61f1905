// The built agent delivering a followed file to a mock Kafka cluster, and
// stopping in order with every line it read delivered.
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/leveldb/leveldb.h"
#include "kafka_mock/mock_cluster.h"
#include "support/agent_process.h"
#include "support/stuck_destination.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kTopic = "agent-logs";
constexpr int kPartitions = 2;

size_t CountIn(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void AppendLines(const fs::path& file, int first, int count) {
  std::ofstream out(file, std::ios::app);
  for (int i = first; i < first + count; ++i) out << "line " << i << " of the app\n";
}

// Every event's "message" in every consumed batch, and the batch count.
struct Delivered {
  std::vector<std::string> messages;
  size_t batches = 0;
};

Delivered ReadDelivered(const std::string& bootstraps, size_t want_messages,
                        std::chrono::milliseconds deadline) {
  Delivered delivered;
  // Batches are counted as they come; keep reading until enough events arrived.
  auto consumed = kafka_mock::Consume(
      bootstraps, kTopic, {.partitions = kPartitions, .count = want_messages, .deadline = deadline});
  EXPECT_TRUE(consumed.ok()) << consumed.message();
  if (!consumed.ok()) return delivered;
  for (const auto& message : consumed->messages) {
    auto batch = nlohmann::json::parse(message.value, nullptr, false);
    EXPECT_TRUE(batch.is_array()) << message.value;
    if (!batch.is_array()) continue;
    ++delivered.batches;
    for (const auto& event : batch) delivered.messages.push_back(event.value("message", ""));
  }
  return delivered;
}

TEST(KafkaAgentTest, AppendedLinesReachTheTopicAndAnOrderlyStopDeliversTheRest) {
  auto cluster = kafka_mock::MockCluster::Start();
  ASSERT_TRUE(cluster.ok()) << cluster.message();
  ASSERT_TRUE((*cluster)->CreateTopic(kTopic, kPartitions).ok());

  ScratchDir dir;
  const fs::path followed = dir / "app.log";
  AppendLines(followed, 0, 300);
  ConfigValues config = DefaultConfig(dir.path());
  {
    // A stored offset of 0 makes the agent read the file from its beginning
    // instead of its end, so no line depends on when the tailer opens it.
    auto store = core::DatabaseStruct::Open(config["data_store_path"]);
    ASSERT_TRUE(store.ok()) << store.message();
    (*store)->PutInt(core::OffsetKey(followed.string()), 0);
    ASSERT_TRUE((*store)->Close().ok());
  }
  nlohmann::json list = {
      {"status", 1000},
      {"data",
       {{"list",
         {{{"file_name", followed.string()},
           {"reporter", "kafka"},
           {"brokers", (*cluster)->bootstraps()},
           {"topic", kTopic},
           {"type", "app"},
           {"queue_size", 40}}}}}}};
  WriteFile(dir / "list.json", list.dump());
  config["logfiles_config_file"] = (dir / "list.json").string();
  // Agents of tests running side by side must not contend for the default debug port.
  config["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort());
  WriteConfig(dir / "vorpel.conf", config);

  AgentProcess agent;
  ASSERT_TRUE(agent.Start({.args = {"-c", (dir / "vorpel.conf").string()}, .working_dir = dir.path()})
                  .ok());
  ASSERT_TRUE(agent.WaitForOutput("start vorpel.")) << agent.Output(Stream::kStderr);

  // Lines written while the agent runs arrive too, in batches of at most 40.
  AppendLines(followed, 300, 200);
  Delivered running = ReadDelivered((*cluster)->bootstraps(), 500 / 40, 20s);
  std::vector<std::string> expected;
  for (int i = 0; i < 500; ++i) expected.push_back("line " + std::to_string(i) + " of the app");
  // Batches fill to 40 events except at a one-second tick, so 500 events
  // take at least 13 batches; wait until every one of them is there.
  for (auto end = std::chrono::steady_clock::now() + 20s;
       running.messages.size() < expected.size() && std::chrono::steady_clock::now() < end;) {
    running = ReadDelivered((*cluster)->bootstraps(), running.batches + 1, 2s);
  }
  EXPECT_THAT(running.messages, ::testing::UnorderedElementsAreArray(expected));

  // Lines appended right before the stop: whatever the tailer read is delivered.
  AppendLines(followed, 500, 100);
  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  ASSERT_EQ(agent.WaitForExit(30s), 0) << agent.Output(Stream::kStdout);
  EXPECT_EQ(agent.CountOutput("kafka producer closed."), 1u) << agent.Output(Stream::kStdout);
  EXPECT_EQ(agent.CountOutput("Send to kafka error"), 0u) << agent.Output(Stream::kStdout);

  auto store = core::DatabaseStruct::Open(config["data_store_path"]);
  ASSERT_TRUE(store.ok()) << store.message();
  auto offset = (*store)->GetInt(core::OffsetKey(followed.string()));
  ASSERT_TRUE(offset.ok() && offset->has_value());
  // Every line before the saved offset was delivered; no line twice.
  size_t lines_read = 0;
  {
    std::ifstream in(followed);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    content.resize(static_cast<size_t>(**offset));
    lines_read = static_cast<size_t>(std::count(content.begin(), content.end(), '\n'));
  }
  ASSERT_GE(lines_read, 500u);
  for (size_t i = 500; i < lines_read; ++i) {
    expected.push_back("line " + std::to_string(i) + " of the app");
  }
  Delivered all = ReadDelivered((*cluster)->bootstraps(), running.batches + 100, 3s);
  EXPECT_THAT(all.messages, ::testing::UnorderedElementsAreArray(expected));
}

// The distinct messages of every batch the topic holds now: all it can
// read within a few seconds.
std::set<std::string> AllDelivered(const std::string& bootstraps) {
  auto consumed = kafka_mock::Consume(bootstraps, kTopic,
                                      {.partitions = kPartitions, .count = 1000000, .deadline = 3s});
  std::set<std::string> messages;
  if (!consumed.ok()) return messages;
  for (const auto& message : consumed->messages) {
    auto batch = nlohmann::json::parse(message.value, nullptr, false);
    if (!batch.is_array()) continue;
    for (const auto& event : batch) messages.insert(event.value("message", ""));
  }
  return messages;
}

// A list whose Kafka entries get `extra` merged in, for the files given.
std::string KafkaList(const std::vector<fs::path>& files, const std::string& bootstraps,
                      const nlohmann::json& extra) {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& file : files) {
    nlohmann::json entry = {{"file_name", file.string()}, {"reporter", "kafka"},
                            {"brokers", bootstraps},      {"topic", kTopic},
                            {"type", "app"},              {"queue_size", 20}};
    entry.update(extra);
    list.push_back(entry);
  }
  return nlohmann::json({{"status", 1000}, {"data", {{"list", list}}}}).dump();
}

// Writes the configuration for `list` and starts the agent on it, with a
// stored offset of 0 for each of `files`, so that they are read from their
// beginning whenever the tailer opens them.
void StartAgent(AgentProcess& agent, const ScratchDir& dir, const std::string& list,
                const std::vector<fs::path>& files) {
  ConfigValues config = DefaultConfig(dir.path());
  {
    auto store = core::DatabaseStruct::Open(config["data_store_path"]);
    ASSERT_TRUE(store.ok()) << store.message();
    for (const auto& file : files) (*store)->PutInt(core::OffsetKey(file.string()), 0);
    ASSERT_TRUE((*store)->Close().ok());
  }
  WriteFile(dir / "list.json", list);
  config["logfiles_config_file"] = (dir / "list.json").string();
  config["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort());
  WriteConfig(dir / "vorpel.conf", config);
  ASSERT_TRUE(
      agent.Start({.args = {"-c", (dir / "vorpel.conf").string()}, .working_dir = dir.path()})
          .ok());
}

TEST(KafkaAgentTest, FilesOfTheSameBrokersAndSettingsShareOneProducerAndEachLineArrives) {
  auto cluster = kafka_mock::MockCluster::Start();
  ASSERT_TRUE(cluster.ok()) << cluster.message();
  ASSERT_TRUE((*cluster)->CreateTopic(kTopic, kPartitions).ok());
  ScratchDir dir;
  const std::vector<fs::path> files = {dir / "one.log", dir / "two.log", dir / "three.log"};
  for (const auto& file : files) WriteFile(file, "");
  const std::string password = "pw-agent-31c9e";
  AgentProcess agent;
  StartAgent(agent, dir,
             KafkaList(files, (*cluster)->bootstraps(),
                       {{"compression", "lz4"},
                        {"key", "file"},
                        {"kafka_options", {{"sasl.password", password}, {"linger.ms", 20}}}}),
             files);
  ASSERT_TRUE(agent.WaitForOutput("start vorpel.")) << agent.Output(Stream::kStderr);

  std::vector<std::string> expected;
  for (size_t f = 0; f < files.size(); ++f) {
    std::ofstream out(files[f], std::ios::app);
    for (int i = 0; i < 100; ++i) {
      const std::string line = "file " + std::to_string(f) + " line " + std::to_string(i);
      out << line << "\n";
      expected.push_back(line);
    }
  }
  std::vector<std::string> messages;
  for (auto end = std::chrono::steady_clock::now() + 20s;
       messages.size() < expected.size() && std::chrono::steady_clock::now() < end;) {
    messages = ReadDelivered((*cluster)->bootstraps(), expected.size(), 2s).messages;
  }
  EXPECT_THAT(messages, ::testing::UnorderedElementsAreArray(expected));

  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  ASSERT_EQ(agent.WaitForExit(30s), 0) << agent.Output(Stream::kStdout);
  const std::string output = agent.Output(Stream::kStdout) + agent.Output(Stream::kStderr);
  EXPECT_EQ(agent.CountOutput("kafka producer created for brokers"), 1u) << output;
  EXPECT_EQ(agent.CountOutput("sasl.password=***"), 1u) << output;
  EXPECT_EQ(agent.CountOutput("kafka producer closed."), 1u) << output;
  EXPECT_EQ(agent.CountOutput("batches written"), files.size()) << output;
  EXPECT_EQ(agent.CountOutput(" 0 failed"), files.size()) << output;
  EXPECT_EQ(output.find(password), std::string::npos);
  EXPECT_EQ(ReadFile(dir / "vorpel.log").find(password), std::string::npos);
}

// The agent following one file to a mock cluster in at_least_once, killed
// and started again on the same configuration and store.
class KafkaAtLeastOnceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto cluster = kafka_mock::MockCluster::Start();
    ASSERT_TRUE(cluster.ok()) << cluster.message();
    cluster_ = std::move(cluster).value();
    ASSERT_TRUE(cluster_->CreateTopic(kTopic, kPartitions).ok());
    WriteFile(followed_, "");
  }

  void StartFirst(nlohmann::json extra) {
    extra["delivery"] = "at_least_once";
    agent_ = std::make_unique<AgentProcess>();
    StartAgent(*agent_, dir_, KafkaList({followed_}, cluster_->bootstraps(), extra), {followed_});
    ASSERT_TRUE(agent_->WaitForOutput("start vorpel.")) << agent_->Output(Stream::kStderr);
  }
  void KillAndRestart() {
    ASSERT_TRUE(agent_->Signal(SIGKILL).ok());
    EXPECT_EQ(agent_->WaitForExit(), 128 + SIGKILL);
    agent_ = std::make_unique<AgentProcess>();
    ASSERT_TRUE(
        agent_->Start({.args = {"-c", (dir_ / "vorpel.conf").string()}, .working_dir = dir_.path()})
            .ok());
  }
  // Waits until the topic holds the first `total` numbered lines, then stops
  // the agent in order; returns the numbers that never arrived.
  std::vector<int> MissingAfterStop(int total) {
    std::set<std::string> delivered;
    for (auto end = std::chrono::steady_clock::now() + 60s;
         delivered.size() < static_cast<size_t>(total) && std::chrono::steady_clock::now() < end;) {
      delivered = AllDelivered(cluster_->bootstraps());
    }
    EXPECT_TRUE(agent_->Signal(SIGTERM).ok());
    EXPECT_EQ(agent_->WaitForExit(45s), 0) << agent_->Output(Stream::kStdout);
    std::vector<int> missing;
    for (int i = 0; i < total; ++i) {
      if (!delivered.count("line " + std::to_string(i) + " of the app")) missing.push_back(i);
    }
    return missing;
  }

  std::unique_ptr<kafka_mock::MockCluster> cluster_;
  ScratchDir dir_;
  const fs::path followed_ = dir_ / "app.log";
  std::unique_ptr<AgentProcess> agent_;
};

// A cluster that goes down for longer than a message may wait, with the agent
// killed during the outage: every line arrives.
TEST_F(KafkaAtLeastOnceTest, EveryLineArrivesThroughAnOutageAndAKill) {
  StartFirst({{"kafka_options", {{"message.timeout.ms", 2000}}}});
  AppendLines(followed_, 0, 200);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       AllDelivered(cluster_->bootstraps()).size() < 200 && std::chrono::steady_clock::now() < end;) {
  }

  cluster_->SetBrokersDown();
  const auto down_since = std::chrono::steady_clock::now();
  AppendLines(followed_, 200, 400);
  // Long enough for messages to time out in the producer and be sent again.
  std::this_thread::sleep_for(6s);
  KillAndRestart();
  ASSERT_TRUE(agent_->WaitForOutput("start vorpel.")) << agent_->Output(Stream::kStderr);
  AppendLines(followed_, 600, 200);
  // The cluster stays down for a minute in all.
  std::this_thread::sleep_until(down_since + 60s);
  cluster_->SetBrokersUp();

  const std::vector<int> missing = MissingAfterStop(800);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of 800 lines lost, the first "
                               << missing.front();
  EXPECT_GT(agent_->CountOutput("batch kept for retry") +
                CountIn(ReadFile(dir_ / "vorpel.log"), "batch kept for retry"),
            0u)
      << "the outage never failed a batch";
}

// Eight rotations while the cluster is down and the file's reading is
// paused for what waits to be confirmed: once the cluster is back, every
// generation arrives.
TEST_F(KafkaAtLeastOnceTest, EveryGenerationRotatedDuringAnOutageArrives) {
  StartFirst({{"kafka_options", {{"message.timeout.ms", 2000}}}, {"preread_threshold", 65536}});
  AppendLines(followed_, 0, 100);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       AllDelivered(cluster_->bootstraps()).size() < 100 && std::chrono::steady_clock::now() < end;) {
  }
  cluster_->SetBrokersDown();
  constexpr int kRotations = 8;
  constexpr int kPerGeneration = 500;
  for (int g = 0; g <= kRotations; ++g) {
    if (g > 0) {
      for (int older = g - 1; older >= 1; --older) {
        fs::rename(dir_ / ("app.log." + std::to_string(older)),
                   dir_ / ("app.log." + std::to_string(older + 1)));
      }
      fs::rename(followed_, dir_ / "app.log.1");
    }
    AppendLines(followed_, 100 + g * kPerGeneration, kPerGeneration);
    std::this_thread::sleep_for(1s);
  }
  cluster_->SetBrokersUp();
  constexpr int kTotal = 100 + (kRotations + 1) * kPerGeneration;
  const std::vector<int> missing = MissingAfterStop(kTotal);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << kTotal << " lines lost, the first "
                               << missing.front();
}

// The lines of the diagnostic log file that hold `part`.
std::vector<std::string> LogLinesWith(const fs::path& log_file, const std::string& part) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(log_file));
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// A broker outage longer than two ten-second windows under a steady writer:
// every timed-out batch is an error, yet the log holds only a few lines for
// each error of the file, every repeat with the count of those it stands
// for, and every line arrives once the brokers are back.
TEST_F(KafkaAtLeastOnceTest, AnOutageLogsEachRepeatedErrorAFewTimesWithItsCount) {
  StartFirst({{"kafka_options", {{"message.timeout.ms", 1000}}}});
  if (HasFatalFailure()) return;
  AppendLines(followed_, 0, 100);
  for (auto end = std::chrono::steady_clock::now() + 20s;
       AllDelivered(cluster_->bootstraps()).size() < 100 && std::chrono::steady_clock::now() < end;) {
  }

  cluster_->SetBrokersDown();
  std::atomic<bool> writing{true};
  std::atomic<int> written{100};
  std::thread writer([&] {
    while (writing) {
      AppendLines(followed_, written.load(), 10);
      written += 10;
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(25s);
  writing = false;
  writer.join();
  cluster_->SetBrokersUp();

  const int total = written.load();
  const std::vector<int> missing = MissingAfterStop(total);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << total << " lines lost, the first "
                               << missing.front();

  const fs::path log_file = dir_ / "vorpel.log";
  for (const std::string error : {"Send to kafka error: ", "report failed, "}) {
    const std::vector<std::string> lines = LogLinesWith(log_file, error);
    EXPECT_GE(lines.size(), 1u) << "the outage never showed as \"" << error << "\"";
    // One line at the outage's start and about one per ten seconds after it.
    EXPECT_LE(lines.size(), 5u) << ::testing::PrintToString(lines);
    // Every line after the first stands for the repeats held back before it.
    const auto count = ::testing::ContainsRegex(" \\([0-9]+ more in the last [0-9]+ s\\)");
    const auto uncounted = std::count_if(lines.begin() + std::min<size_t>(lines.size(), 1),
                                         lines.end(), [&](const std::string& line) {
                                           return !::testing::Value(line, count);
                                         });
    EXPECT_EQ(uncounted, 0) << ::testing::PrintToString(lines);
  }
  const std::vector<std::string> errors = LogLinesWith(log_file, "[EROR]");
  EXPECT_LE(errors.size(), 20u) << ::testing::PrintToString(errors);
}

// A steady writer and an agent killed at random moments, ten times: every
// line reaches the topic.
TEST_F(KafkaAtLeastOnceTest, NoLineIsLostAcrossKills) {
  StartFirst(nlohmann::json::object());
  std::atomic<bool> writing{true};
  std::atomic<int> written{0};
  std::thread writer([&] {
    while (writing) {
      AppendLines(followed_, written.load(), 20);
      written += 20;
      std::this_thread::sleep_for(10ms);
    }
  });
  std::mt19937 random(1215);
  std::uniform_int_distribution<int> lifetime_ms(300, 1500);
  for (int kill = 0; kill < 10; ++kill) {
    std::this_thread::sleep_for(std::chrono::milliseconds(lifetime_ms(random)));
    KillAndRestart();
  }
  writing = false;
  writer.join();
  const int total = written.load();
  const std::vector<int> missing = MissingAfterStop(total);
  EXPECT_TRUE(missing.empty()) << missing.size() << " of " << total << " lines lost, the first "
                               << missing.front();
}

// The entry is refused when the list is loaded; the agent goes on without it.
TEST(KafkaAgentTest, APropertyTheClientRefusesRefusesTheEntryNamingTheFileAndTheProperty) {
  auto cluster = kafka_mock::MockCluster::Start();
  ASSERT_TRUE(cluster.ok()) << cluster.message();
  ScratchDir dir;
  const fs::path file = dir / "app.log";
  WriteFile(file, "");
  const std::string password = "pw-agent-77d01";
  AgentProcess agent;
  StartAgent(agent, dir,
             KafkaList({file}, (*cluster)->bootstraps(),
                       {{"kafka_options",
                         {{"sasl.password", password}, {"linger.ms", "soon"}}}}),
             {file});
  ASSERT_TRUE(agent.WaitForOutput("kafka_options property \"linger.ms\": Invalid value for "
                                  "configuration property \"queue.buffering.max.ms\""))
      << agent.Output(Stream::kStdout);
  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  ASSERT_EQ(agent.WaitForExit(30s), 0) << agent.Output(Stream::kStdout);
  const std::string output = agent.Output(Stream::kStdout) + agent.Output(Stream::kStderr);
  EXPECT_THAT(output, ::testing::HasSubstr(file.string()));
  EXPECT_EQ(output.find(password), std::string::npos);
}

struct StuckCase {
  const char* name;
  bool sync;
  const char* delivery;
};

class KafkaStuckBroker : public ::testing::TestWithParam<StuckCase> {};

// Brokers that take connections and never answer hold only their own files:
// however many of them wait, and however they are written, the other files
// ship and the stop keeps its bound. In at_least_once nothing they held is
// lost: a restart against working brokers delivers every line.
TEST_P(KafkaStuckBroker, TheOtherFilesShipAndTheStopKeepsItsBound) {
  SilentListener silent;
  ASSERT_TRUE(silent.ok());
  ScratchDir dir;
  nlohmann::json destination = {{"reporter", "kafka"},     {"brokers", silent.address()},
                                {"topic", kTopic},         {"is_sync", GetParam().sync},
                                {"delivery", GetParam().delivery}, {"queue_size", 20}};
  constexpr int kFiles = 4;
  constexpr int kLines = 200;
  const auto stuck = WriteStuckList(dir.path(), kFiles, destination);
  CheckTheOthersShipAndTheStopKeepsItsBound(dir.path(), DefaultConfig(dir.path()), kLines);
  if (HasFatalFailure() || std::string(GetParam().delivery) != "at_least_once") return;

  auto cluster = kafka_mock::MockCluster::Start();
  ASSERT_TRUE(cluster.ok()) << cluster.message();
  ASSERT_TRUE((*cluster)->CreateTopic(kTopic, kPartitions).ok());
  destination["brokers"] = (*cluster)->bootstraps();
  WriteStuckList(dir.path(), kFiles, destination);
  AgentProcess agent;
  ASSERT_TRUE(
      agent.Start({.args = {"-c", (dir / "vorpel.conf").string()}, .working_dir = dir.path()}).ok());
  std::set<std::string> expected;
  for (int i = 0; i < kFiles; ++i) {
    for (const auto& line : Numbered("stuck-" + std::to_string(i), 0, kLines)) expected.insert(line);
  }
  std::set<std::string> delivered;
  size_t batches = kFiles * kLines / 20;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       !std::includes(delivered.begin(), delivered.end(), expected.begin(), expected.end()) &&
       std::chrono::steady_clock::now() < end;) {
    Delivered got = ReadDelivered((*cluster)->bootstraps(), batches, 5s);
    delivered.insert(got.messages.begin(), got.messages.end());
    batches = got.batches + 1;
  }
  std::vector<std::string> missing;
  std::set_difference(expected.begin(), expected.end(), delivered.begin(), delivered.end(),
                      std::back_inserter(missing));
  EXPECT_THAT(missing, ::testing::IsEmpty());
  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  EXPECT_EQ(agent.WaitForExit(30s), 0) << agent.Output(Stream::kStdout);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, KafkaStuckBroker,
    ::testing::Values(StuckCase{"sync_best_effort", true, "best_effort"},
                      StuckCase{"async_best_effort", false, "best_effort"},
                      StuckCase{"sync_at_least_once", true, "at_least_once"},
                      StuckCase{"async_at_least_once", false, "at_least_once"}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorpel::testing
