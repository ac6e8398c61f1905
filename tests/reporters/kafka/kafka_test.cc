// The Kafka reporter against librdkafka's mock cluster on loopback, reading
// every message back with a real consumer.
#include "reporters/kafka/kafka.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "kafka_mock/mock_cluster.h"
#include "log/log.h"
#include "utils/buffer_pool.h"

namespace vorpel::reporters {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Keeps every log record of the process for the test to inspect.
class CapturedLog : public log::LogWriter {
 public:
  static CapturedLog& Get() {
    static CapturedLog* captured = [] {
      auto writer = std::make_unique<CapturedLog>();
      CapturedLog* raw = writer.get();
      log::Log().AddFilter("kafka-test", log::Level::kDebug, std::move(writer));
      return raw;
    }();
    return *captured;
  }
  void Close() override {}
  void LogWrite(const log::LogRecord& record) override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    records_.clear();
  }
  // Messages at `level` that begin with `prefix`.
  std::vector<std::string> Lines(log::Level level, const std::string& prefix) {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    for (const auto& record : records_) {
      if (record.level == level && record.message.starts_with(prefix)) {
        lines.push_back(record.message);
      }
    }
    return lines;
  }

 private:
  std::mutex mu_;
  std::vector<log::LogRecord> records_;
};

bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds deadline = 20s) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::shared_ptr<const utils::HashTable> Settings(const nlohmann::json& object) {
  return std::make_shared<const utils::HashTable>(object);
}

// A body that looks like a batch: a JSON array of events, distinct per index.
std::string Body(int index, size_t events = 3) {
  nlohmann::json batch = nlohmann::json::array();
  for (size_t i = 0; i < events; ++i) {
    batch.push_back({{"host", "h"}, {"msg", "line " + std::to_string(index) + "/" +
                                                std::to_string(i) + " \xc3\xa9\t\"q\""}});
  }
  return batch.dump();
}

class KafkaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CapturedLog::Get().Clear();
    auto cluster = kafka_mock::MockCluster::Start();
    ASSERT_TRUE(cluster.ok()) << cluster.message();
    cluster_ = std::move(*cluster);
    ASSERT_TRUE(cluster_->CreateTopic(kTopic, kPartitions).ok());
  }

  std::unique_ptr<KafkaClient> NewClient(nlohmann::json settings,
                                         std::vector<ProducerSetting> overrides = {}) {
    if (!settings.contains("brokers")) settings["brokers"] = cluster_->bootstraps();
    if (!settings.contains("topic")) settings["topic"] = kTopic;
    return std::make_unique<KafkaClient>(Settings(settings), std::move(overrides));
  }

  std::vector<std::string> ConsumeValues(size_t count, std::chrono::milliseconds deadline = 15s) {
    auto consumed = kafka_mock::Consume(cluster_->bootstraps(), kTopic,
                                        {.partitions = kPartitions, .count = count,
                                         .deadline = deadline});
    EXPECT_TRUE(consumed.ok()) << consumed.message();
    std::vector<std::string> values;
    if (!consumed.ok()) return values;
    for (const auto& message : consumed->messages) {
      EXPECT_FALSE(message.has_key);
      values.push_back(message.value);
    }
    return values;
  }

  static constexpr const char* kTopic = "vorpel-logs";
  static constexpr int kPartitions = 3;
  std::unique_ptr<kafka_mock::MockCluster> cluster_;
};

// --- Settings ---------------------------------------------------------------

std::string Compression(const KafkaClient& client) {
  for (const auto& setting : client.producer_settings()) {
    if (setting.name == "compression.codec") return setting.value;
  }
  return "(unset)";
}

TEST(KafkaSettingsTest, FileSettingsChooseCompressionModeBrokersAndTopic) {
  struct Case {
    nlohmann::json settings;
    std::string compression;
    bool is_sync;
  };
  const std::vector<Case> cases = {
      {{{"use_gzip", 1}}, "gzip", false},
      {{{"use_gzip", 2}}, "none", false},
      {{{"use_gzip", 0}}, "none", false},
      {nlohmann::json::object(), "none", false},
      {{{"use_gzip", "1"}}, "none", false},
      {{{"is_sync", true}, {"use_gzip", 1}}, "gzip", true},
      {{{"is_sync", "true"}}, "none", false},
      {{{"is_sync", 1}}, "none", false},
  };
  for (const auto& c : cases) {
    KafkaClient client(Settings(c.settings));
    EXPECT_EQ(Compression(client), c.compression) << c.settings;
    EXPECT_EQ(client.is_sync(), c.is_sync) << c.settings;
    EXPECT_FALSE(client.running());
  }

  KafkaClient client(Settings({{"brokers", "a:9092, b:9093,,c"}, {"topic", "t1"}}));
  EXPECT_THAT(client.brokers(), ElementsAre("a:9092", " b:9093", "", "c"));
  EXPECT_EQ(client.topic(), "t1");
}

TEST(KafkaSettingsTest, OverridesFollowTheStandardProperties) {
  KafkaClient client(Settings({}), {{"message.timeout.ms", "1500"}});
  const auto& settings = client.producer_settings();
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings.back(), (ProducerSetting{"message.timeout.ms", "1500"}));
  std::vector<ProducerSetting> standard(settings.begin(), settings.end() - 1);
  EXPECT_EQ(standard, ProducerSettings(false));
}

// --- Delivery ---------------------------------------------------------------

struct DeliveryCase {
  bool is_sync;
  int use_gzip;
};

class KafkaDeliveryTest : public KafkaClientTest,
                          public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(KafkaDeliveryTest, EveryBatchArrivesAsOneUnkeyedMessageByteForByte) {
  auto client = NewClient({{"is_sync", GetParam().is_sync}, {"use_gzip", GetParam().use_gzip}});
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->running());

  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(Body(i));
  sent.push_back(Body(99, 20000));  // about 1 MiB
  sent.push_back(std::string("\0\x01\xff binary", 10));
  for (const auto& body : sent) {
    std::string handed = body;
    ASSERT_TRUE(client->Write(std::move(handed)).ok());
  }
  const uint64_t count = sent.size();
  ASSERT_TRUE(WaitFor([&] { return client->succeed() == count; }))
      << "delivered " << client->succeed() << " of " << count;
  EXPECT_EQ(client->total(), count);
  EXPECT_EQ(client->errors_count(), 0u);

  auto consumed = kafka_mock::Consume(cluster_->bootstraps(), kTopic,
                                      {.partitions = kPartitions, .count = sent.size()});
  ASSERT_TRUE(consumed.ok()) << consumed.message();
  std::vector<std::string> values;
  std::set<int32_t> partitions;
  for (const auto& message : consumed->messages) {
    EXPECT_FALSE(message.has_key);
    values.push_back(message.value);
    partitions.insert(message.partition);
  }
  EXPECT_THAT(values, UnorderedElementsAreArray(sent));
  // Each message picks its own random partition: 22 messages on one of three
  // partitions by chance is a one in 10^10 event.
  EXPECT_GT(partitions.size(), 1u);

  if (!GetParam().is_sync) {
    EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kDebug, "Send to kafka succeed: ").size(),
              sent.size());
    EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kDebug, "Send to kafka succeed: "),
                ::testing::Contains("Send to kafka succeed: " + sent[0]));
  }
}

INSTANTIATE_TEST_SUITE_P(ModesAndCompression, KafkaDeliveryTest,
                         ::testing::Values(DeliveryCase{false, 0}, DeliveryCase{false, 1},
                                           DeliveryCase{true, 0}, DeliveryCase{true, 1}),
                         [](const auto& info) {
                           return std::string(info.param.is_sync ? "Sync" : "Async") +
                                  (info.param.use_gzip == 1 ? "Gzip" : "Plain");
                         });

TEST_F(KafkaClientTest, GzipShrinksWhatTheBrokersStore) {
  // A compressible body of about 250 KB; what a consumer fetches is what the
  // broker stored, so its received byte count shows the compression.
  const std::string body = Body(1, 2500);
  ASSERT_GT(body.size(), 100000u);
  for (int use_gzip : {1, 0}) {
    SCOPED_TRACE(use_gzip);
    const std::string topic = "gzip-" + std::to_string(use_gzip);
    ASSERT_TRUE(cluster_->CreateTopic(topic, 1).ok());
    auto client = NewClient({{"use_gzip", use_gzip}, {"is_sync", true}, {"topic", topic}});
    ASSERT_TRUE(client->Start().ok());
    std::string handed = body;
    ASSERT_TRUE(client->Write(std::move(handed)).ok());
    auto consumed = kafka_mock::Consume(cluster_->bootstraps(), topic,
                                        {.partitions = 1, .count = 1, .with_statistics = true});
    ASSERT_TRUE(consumed.ok()) << consumed.message();
    ASSERT_EQ(consumed->messages.size(), 1u);
    EXPECT_EQ(consumed->messages[0].value, body);
    if (use_gzip == 1) {
      EXPECT_LT(consumed->received_bytes, static_cast<int64_t>(body.size() / 4));
    } else {
      EXPECT_GT(consumed->received_bytes, static_cast<int64_t>(body.size()));
    }
  }
}

TEST_F(KafkaClientTest, BrokerAddressWithLeadingBlankIsUsedAsGiven) {
  // The first address refuses connections; only the blank-led one works.
  auto client = NewClient({{"brokers", "127.0.0.1:1, " + cluster_->bootstraps()}, {"is_sync", true}});
  ASSERT_EQ(client->brokers().size(), 2u);
  EXPECT_EQ(client->brokers()[1], " " + cluster_->bootstraps());
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write(Body(1)).ok());
  EXPECT_THAT(ConsumeValues(1), ElementsAre(Body(1)));
}

// --- Start ------------------------------------------------------------------

TEST_F(KafkaClientTest, RefusedConfigurationLeavesTheReporterNotRunningAndSaysWhy) {
  struct Case {
    std::string brokers;
    std::string topic;
  };
  const std::vector<Case> cases = {
      {"", kTopic}, {",", kTopic}, {"foo://127.0.0.1:1", kTopic}, {cluster_->bootstraps(), ""}};
  for (const auto& c : cases) {
    for (bool is_sync : {false, true}) {
      SCOPED_TRACE(c.brokers + " / " + c.topic + (is_sync ? " sync" : " async"));
      CapturedLog::Get().Clear();
      auto client = NewClient({{"brokers", c.brokers}, {"topic", c.topic}, {"is_sync", is_sync}});
      EXPECT_TRUE(client->Start().ok());
      EXPECT_FALSE(client->running());
      auto errors = CapturedLog::Get().Lines(log::Level::kError, "kafka producer for brokers");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], HasSubstr("\"" + c.brokers + "\""));
      EXPECT_EQ(client->Write(Body(1)).message(), "not running");
      // Creation is not tried again.
      EXPECT_TRUE(client->Start().ok());
      EXPECT_FALSE(client->running());
      EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kError, "kafka producer for brokers").size(),
                1u);
      EXPECT_EQ(client->total(), 0u);
    }
  }
}

TEST_F(KafkaClientTest, BrokersDownAtStartOnlyDelayDelivery) {
  cluster_->SetBrokersDown();
  auto client = NewClient({});
  ASSERT_TRUE(client->Start().ok());
  EXPECT_TRUE(client->running());
  ASSERT_TRUE(client->Write(Body(1)).ok());
  ASSERT_TRUE(client->Write(Body(2)).ok());
  std::this_thread::sleep_for(500ms);  // let the producer find the brokers down
  EXPECT_EQ(client->succeed(), 0u);
  cluster_->SetBrokersUp();
  ASSERT_TRUE(WaitFor([&] { return client->succeed() == 2; }));
  EXPECT_EQ(client->errors_count(), 0u);
  EXPECT_THAT(ConsumeValues(2), UnorderedElementsAreArray({Body(1), Body(2)}));
}

// --- Asynchronous failures ----------------------------------------------------

TEST_F(KafkaClientTest, AsyncBatchesLostPastTheMessageTimeoutAreLoggedAndCounted) {
  cluster_->SetBrokersDown();
  auto client = NewClient({}, {{"message.timeout.ms", "1500"}});
  ASSERT_TRUE(client->Start().ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(client->Write(Body(i)).ok());
  ASSERT_TRUE(WaitFor([&] { return client->errors_count() == 3; }));
  EXPECT_EQ(client->total(), 3u);
  EXPECT_EQ(client->succeed(), 0u);
  auto errors = CapturedLog::Get().Lines(log::Level::kError, "Send to kafka error: ");
  EXPECT_THAT(errors, ElementsAre("Send to kafka error: Local: Message timed out",
                                  "Send to kafka error: Local: Message timed out",
                                  "Send to kafka error: Local: Message timed out"));
  // The brokers come back: lost batches stay lost, new ones go through.
  cluster_->SetBrokersUp();
  ASSERT_TRUE(client->Write(Body(7)).ok());
  ASSERT_TRUE(WaitFor([&] { return client->succeed() == 1; }));
  EXPECT_THAT(ConsumeValues(1), ElementsAre(Body(7)));
}

TEST_F(KafkaClientTest, OversizedBatchIsRefusedByTheProducer) {
  std::string huge(16777216 + 1, 'x');
  for (bool is_sync : {false, true}) {
    SCOPED_TRACE(is_sync);
    auto client = NewClient({{"is_sync", is_sync}});
    ASSERT_TRUE(client->Start().ok());
    std::string handed = huge;
    Status written = client->Write(std::move(handed));
    EXPECT_EQ(written.message(), "Broker: Message size too large");
    // The caller gets the batch back to log it.
    EXPECT_EQ(handed, huge);
    EXPECT_EQ(client->total(), 1u);
    EXPECT_EQ(client->errors_count(), 1u);
    // The reporter goes on with the next batch.
    ASSERT_TRUE(client->Write(Body(1)).ok());
    ASSERT_TRUE(WaitFor([&] { return client->succeed() == 1; }));
  }
}

// --- A full producer queue ----------------------------------------------------

// About 830 bytes each: a 1 KiB queue holds one of them, and the next waits.
constexpr size_t kQueueFillingEvents = 20;
const std::vector<ProducerSetting> kOneBatchQueue = {{"queue.buffering.max.kbytes", "1"}};

TEST(KafkaSettingsTest, ProducerQueueIsBoundedButHoldsTheLargestBatch) {
  const auto settings = ProducerSettings(false);
  auto cap = std::find_if(settings.begin(), settings.end(), [](const ProducerSetting& s) {
    return s.name == "queue.buffering.max.kbytes";
  });
  ASSERT_NE(cap, settings.end());
  const long long cap_bytes = std::stoll(cap->value) * 1024;
  EXPECT_GE(cap_bytes, 16777216);
  // Far below librdkafka's own 1 GiB.
  EXPECT_LE(cap_bytes, 64LL << 20);
}

TEST_F(KafkaClientTest, WritesWaitForRoomAndEveryBatchArrivesOnce) {
  // linger.ms stays at its 1 s: a write that waited for it per batch would
  // take most of a minute here.
  auto client = NewClient({}, kOneBatchQueue);
  ASSERT_TRUE(client->Start().ok());
  std::vector<std::string> sent;
  for (int i = 0; i < 40; ++i) {
    sent.push_back(Body(i, kQueueFillingEvents));
    std::string handed = sent.back();
    Status written = client->Write(std::move(handed));
    ASSERT_TRUE(written.ok()) << written.message();
  }
  ASSERT_TRUE(WaitFor([&] { return client->succeed() == sent.size(); }))
      << "delivered " << client->succeed() << " of " << sent.size();
  EXPECT_EQ(client->errors_count(), 0u);
  EXPECT_EQ(client->total(), sent.size());
  // Exactly once: one more message than sent would show up here.
  EXPECT_THAT(ConsumeValues(sent.size() + 1, 3s), UnorderedElementsAreArray(sent));
}

TEST_F(KafkaClientTest, DeliveredBodiesGoBackToTheBatchBodyPool) {
  auto& pool = utils::JsonBufferPool();
  while (pool.Idle() > 0) pool.Get();
  auto client = NewClient({});
  ASSERT_TRUE(client->Start().ok());
  const std::string body = Body(1, 100);
  ASSERT_TRUE(client->Write(std::string(body)).ok());
  // The report counts the delivery before it hands the storage back.
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 1; }));
  EXPECT_EQ(client->succeed(), 1u);
  std::string reused = pool.Get();
  EXPECT_TRUE(reused.empty());
  EXPECT_GE(reused.capacity(), body.size());
}

TEST_F(KafkaClientTest, ABatchOfTheLargestSizeFitsTheBoundedQueue) {
  auto client = NewClient({});
  ASSERT_TRUE(client->Start().ok());
  // The producer adds its own framing to the 16 MiB message limit.
  const std::string largest(16777216 - 4096, 'x');
  ASSERT_TRUE(client->Write(Body(1)).ok());
  std::string handed = largest;
  ASSERT_TRUE(client->Write(std::move(handed)).ok());
  ASSERT_TRUE(client->Write(Body(2)).ok());
  ASSERT_TRUE(WaitFor([&] { return client->succeed() == 3; }))
      << "delivered " << client->succeed() << " of 3";
  EXPECT_EQ(client->errors_count(), 0u);
}

TEST_F(KafkaClientTest, AWriteWaitingForRoomGivesTheBatchBackOnQuit) {
  cluster_->SetBrokersDown();
  auto client = NewClient({}, {kOneBatchQueue[0], {"message.timeout.ms", "3000"}});
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write(Body(1, kQueueFillingEvents)).ok());
  // The queue is full and the brokers are away: this write waits.
  std::string waiting = Body(2, kQueueFillingEvents);
  auto written = std::async(std::launch::async, [&] { return client->Write(std::move(waiting)); });
  EXPECT_EQ(written.wait_for(300ms), std::future_status::timeout);
  EXPECT_EQ(client->total(), 1u);
  ASSERT_TRUE(client->Quit().ok());
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(written.get().message(), "not running");
  // Not dropped in silence: the caller has it back to log it.
  EXPECT_EQ(waiting, Body(2, kQueueFillingEvents));
  EXPECT_EQ(client->total(), 1u);
  client.reset();
  // The one batch the producer had is reported lost when the close gives up.
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kError, "Send to kafka error: "),
              ElementsAre("Send to kafka error: Local: Message timed out"));
}

// --- Synchronous retry --------------------------------------------------------

TEST_F(KafkaClientTest, SyncWriteSendsOnceMoreAfterTwoSecondsWhenTheFirstSendFails) {
  // The first send and its 3 producer retries all get a retriable error; the
  // write's own second send finds the broker healthy.
  cluster_->FailProduceRequests(4, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  auto client = NewClient({{"is_sync", true}});
  ASSERT_TRUE(client->Start().ok());
  const auto start = Clock::now();
  Status written = client->Write(Body(1));
  EXPECT_TRUE(written.ok()) << written.message();
  EXPECT_GE(Clock::now() - start, 2s);
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kWarning, "Send to kafka failed"),
              ElementsAre(HasSubstr("Broker: Not enough in-sync replicas")));
  EXPECT_EQ(client->total(), 1u);
  EXPECT_EQ(client->succeed(), 1u);
  EXPECT_EQ(client->errors_count(), 0u);
  EXPECT_THAT(ConsumeValues(2, 3s), ElementsAre(Body(1)));
}

TEST_F(KafkaClientTest, SyncWriteWithinTheProducersRetriesNeedsNoSecondSend) {
  cluster_->FailProduceRequests(3, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  auto client = NewClient({{"is_sync", true}});
  ASSERT_TRUE(client->Start().ok());
  EXPECT_TRUE(client->Write(Body(1)).ok());
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kWarning, "Send to kafka failed"), IsEmpty());
  EXPECT_EQ(client->succeed(), 1u);
}

TEST_F(KafkaClientTest, SyncWriteFailsWithTheProducersErrorWhenBothSendsFail) {
  cluster_->FailProduceRequests(8, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  auto client = NewClient({{"is_sync", true}});
  ASSERT_TRUE(client->Start().ok());
  std::string body = Body(1);
  EXPECT_EQ(client->Write(std::move(body)).message(), "Broker: Not enough in-sync replicas");
  EXPECT_EQ(body, Body(1));
  EXPECT_EQ(client->total(), 1u);
  EXPECT_EQ(client->succeed(), 0u);
  EXPECT_EQ(client->errors_count(), 1u);
}

TEST_F(KafkaClientTest, SyncWriteSucceedsWhenTheBrokersReturnBeforeTheSecondSend) {
  cluster_->SetBrokersDown();
  auto client = NewClient({{"is_sync", true}}, {{"message.timeout.ms", "1500"}});
  ASSERT_TRUE(client->Start().ok());
  auto written = std::async(std::launch::async, [&] { return client->Write(Body(1)); });
  ASSERT_TRUE(WaitFor(
      [&] { return !CapturedLog::Get().Lines(log::Level::kWarning, "Send to kafka failed").empty(); }));
  cluster_->SetBrokersUp();
  Status result = written.get();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_EQ(client->succeed(), 1u);
  EXPECT_THAT(ConsumeValues(1), ElementsAre(Body(1)));
}

TEST_F(KafkaClientTest, SyncWriteFailsWhenTheBrokersStayDown) {
  cluster_->SetBrokersDown();
  auto client = NewClient({{"is_sync", true}}, {{"message.timeout.ms", "1500"}});
  ASSERT_TRUE(client->Start().ok());
  EXPECT_EQ(client->Write(Body(1)).message(), "Local: Message timed out");
  EXPECT_EQ(client->errors_count(), 1u);
  EXPECT_EQ(client->succeed(), 0u);
}

// --- Quit -------------------------------------------------------------------

TEST_F(KafkaClientTest, AfterQuitWritesFailAndASecondQuitDoesNothing) {
  for (bool is_sync : {false, true}) {
    SCOPED_TRACE(is_sync);
    CapturedLog::Get().Clear();
    auto client = NewClient({{"is_sync", is_sync}});
    ASSERT_TRUE(client->Start().ok());
    ASSERT_TRUE(client->Write(Body(1)).ok());
    EXPECT_TRUE(client->Quit().ok());
    EXPECT_FALSE(client->running());
    std::string refused = Body(2);
    EXPECT_EQ(client->Write(std::move(refused)).message(), "not running");
    EXPECT_EQ(refused, Body(2));
    EXPECT_TRUE(client->Quit().ok());
    // A reporter that has quit is not started again.
    EXPECT_TRUE(client->Start().ok());
    EXPECT_FALSE(client->running());
    client.reset();
    EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed.").size(),
              is_sync ? 0u : 1u);
  }
}

TEST_F(KafkaClientTest, ClosingAfterQuitDeliversEveryPendingBatch) {
  auto client = NewClient({});
  ASSERT_TRUE(client->Start().ok());
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(Body(i));
    ASSERT_TRUE(client->Write(Body(i)).ok());
  }
  // linger.ms still holds the batches; Quit must not drop them.
  ASSERT_TRUE(client->Quit().ok());
  client.reset();  // waits for the close
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed."),
              ElementsAre("kafka producer closed."));
  EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kDebug, "Send to kafka succeed: ").size(), 5u);
  EXPECT_THAT(ConsumeValues(sent.size()), UnorderedElementsAreArray(sent));
}

TEST_F(KafkaClientTest, ClosingWithTheBrokersDownReportsTheLostBatches) {
  cluster_->SetBrokersDown();
  auto client = NewClient({}, {{"message.timeout.ms", "1500"}});
  ASSERT_TRUE(client->Start().ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(client->Write(Body(i)).ok());
  ASSERT_TRUE(client->Quit().ok());
  client.reset();
  EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kError, "Send to kafka error: ").size(), 2u);
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed."),
              ElementsAre("kafka producer closed."));
}

TEST_F(KafkaClientTest, FactoryBuildsAWorkingReporter) {
  std::unique_ptr<Client> client = NewKafkaClient(
      Settings({{"brokers", cluster_->bootstraps()}, {"topic", kTopic}, {"is_sync", true}}));
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write(Body(3)).ok());
  EXPECT_TRUE(client->Quit().ok());
  EXPECT_THAT(ConsumeValues(1), ElementsAre(Body(3)));
}

}  // namespace
}  // namespace vorpel::reporters
