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
#include "kafka_test_support.h"
#include "log/log.h"
#include "utils/buffer_pool.h"
#include "utils/secrets.h"

namespace vorpel::reporters {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAreArray;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using kafka_testing::Body;
using kafka_testing::CapturedLog;
using kafka_testing::Settings;
using kafka_testing::WaitFor;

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
                                         std::vector<ProducerSetting> overrides = {},
                                         std::string host_name = "",
                                         engine::Clock& clock = engine::RealClock()) {
    if (!settings.contains("brokers")) settings["brokers"] = cluster_->bootstraps();
    if (!settings.contains("topic")) settings["topic"] = kTopic;
    return std::make_unique<KafkaClient>(Settings(settings), std::move(overrides),
                                         std::move(host_name), clock);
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

  // Writes Body(1) on another thread, and returns once its first send has
  // failed: the write is then in, or about to begin, its pause before a
  // second send.
  std::future<Status> WriteUntilTheFirstSendFailed(KafkaClient& client) {
    auto written = std::async(std::launch::async, [&client] { return client.Write(Body(1)); });
    EXPECT_TRUE(WaitFor([&] {
      return !CapturedLog::Get().Lines(log::Level::kWarning, "Send to kafka failed").empty();
    }));
    return written;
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
    nlohmann::json options = nlohmann::json::object();
    std::string reason = "";
  };
  const std::vector<Case> cases = {
      {"", kTopic},
      {",", kTopic},
      {"foo://127.0.0.1:1", kTopic},
      {cluster_->bootstraps(), "", nlohmann::json::object(), "no topic"},
      // The file's acks is 1: the client creates no idempotent producer.
      {cluster_->bootstraps(), kTopic, {{"enable.idempotence", true}}, "acks"}};
  for (const auto& c : cases) {
    for (bool is_sync : {false, true}) {
      SCOPED_TRACE(c.brokers + " / " + c.topic + " / " + c.options.dump() +
                   (is_sync ? " sync" : " async"));
      CapturedLog::Get().Clear();
      auto client = NewClient({{"brokers", c.brokers},
                               {"topic", c.topic},
                               {"is_sync", is_sync},
                               {"kafka_options", c.options}});
      EXPECT_TRUE(client->Start().ok());
      EXPECT_FALSE(client->running());
      EXPECT_THAT(client->Fault(), StartsWith("kafka producer not created: "));
      EXPECT_THAT(client->Fault(), HasSubstr(c.reason));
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
  EXPECT_EQ(client->Fault(), "");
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
  engine::ManualClock clock;
  auto client = NewClient({{"is_sync", true}}, {}, "", clock);
  ASSERT_TRUE(client->Start().ok());
  auto written = WriteUntilTheFirstSendFailed(*client);
  // The pause is on the clock: the second send comes once it has moved 2 s
  // from when the pause began, which is at or after the warning.
  auto paused = 0ms;
  while (written.wait_for(20ms) != std::future_status::ready) {
    clock.Advance(500ms);
    paused += 500ms;
  }
  Status result = written.get();
  EXPECT_TRUE(result.ok()) << result.message();
  EXPECT_GE(paused, 2s);
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kWarning, "Send to kafka failed"),
              ElementsAre(HasSubstr("Broker: Not enough in-sync replicas")));
  EXPECT_EQ(client->total(), 1u);
  EXPECT_EQ(client->succeed(), 1u);
  EXPECT_EQ(client->errors_count(), 0u);
  EXPECT_THAT(ConsumeValues(2, 3s), ElementsAre(Body(1)));
}

// A stop does not wait out the pause before a second send: the write fails
// as the first send did.
TEST_F(KafkaClientTest, QuitEndsThePauseBeforeASecondSend) {
  cluster_->FailProduceRequests(8, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  engine::ManualClock clock;
  auto client = NewClient({{"is_sync", true}}, {}, "", clock);
  ASSERT_TRUE(client->Start().ok());
  auto written = WriteUntilTheFirstSendFailed(*client);
  EXPECT_TRUE(client->Quit().ok());
  ASSERT_EQ(written.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(written.get().message(), "Broker: Not enough in-sync replicas");
  EXPECT_EQ(client->errors_count(), 1u);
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
  auto written = WriteUntilTheFirstSendFailed(*client);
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
    // Synchronous and asynchronous files share producers, and each producer
    // says when it has closed.
    EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed.").size(), 1u);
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
  auto made = NewKafkaClient(
      "/var/log/app.log",
      Settings({{"brokers", cluster_->bootstraps()}, {"topic", kTopic}, {"is_sync", true}}), "h1");
  ASSERT_TRUE(made.ok()) << made.message();
  std::unique_ptr<Client> client = std::move(made).value();
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write(Body(3)).ok());
  EXPECT_TRUE(client->Quit().ok());
  EXPECT_THAT(ConsumeValues(1), ElementsAre(Body(3)));
}

// --- Codecs, acknowledgements and keys ------------------------------------------

// Every event of every body, in order.
std::vector<nlohmann::json> Events(const std::vector<std::string>& bodies) {
  std::vector<nlohmann::json> events;
  for (const auto& body : bodies) {
    auto batch = nlohmann::json::parse(body, nullptr, false);
    EXPECT_TRUE(batch.is_array()) << body;
    if (!batch.is_array()) continue;
    for (auto& event : batch) events.push_back(std::move(event));
  }
  return events;
}

class KafkaCodecTest : public KafkaClientTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(KafkaCodecTest, BatchesAreStoredCompressedAndAConsumerDecodesThemToTheEvents) {
  const std::string codec = GetParam();
  const std::string topic = std::string("codec-") + codec;
  ASSERT_TRUE(cluster_->CreateTopic(topic, 1).ok());
  nlohmann::json settings = {{"compression", codec}, {"topic", topic}};
  if (codec == "zstd") settings["compression_level"] = 1;
  auto client = NewClient(settings);
  EXPECT_THAT(client->producer_settings(),
              ::testing::Contains(ProducerSetting{"compression.codec", codec}));
  ASSERT_TRUE(client->Start().ok());
  std::vector<std::string> sent;
  size_t sent_bytes = 0;
  for (int i = 0; i < 8; ++i) {
    sent.push_back(Body(i, 400));
    sent_bytes += sent.back().size();
    ASSERT_TRUE(client->Write(std::string(sent.back())).ok());
  }
  ASSERT_TRUE(WaitFor([&] { return client->succeed() == sent.size(); }))
      << "delivered " << client->succeed() << " of " << sent.size();

  auto consumed = kafka_mock::Consume(
      cluster_->bootstraps(), topic,
      {.partitions = 1, .count = sent.size(), .with_statistics = true});
  ASSERT_TRUE(consumed.ok()) << consumed.message();
  std::vector<std::string> values;
  for (const auto& message : consumed->messages) values.push_back(message.value);
  // One partition keeps the order in which the batches were sent.
  EXPECT_EQ(Events(values), Events(sent));
  // What a consumer fetches is what the broker stored.
  if (codec == "none") {
    EXPECT_GT(consumed->received_bytes, static_cast<int64_t>(sent_bytes));
  } else {
    EXPECT_LT(consumed->received_bytes, static_cast<int64_t>(sent_bytes / 3));
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, KafkaCodecTest,
                         ::testing::Values("none", "gzip", "snappy", "lz4", "zstd"));

TEST_F(KafkaClientTest, EveryAcksSettingDelivers) {
  const std::vector<nlohmann::json> choices = {0, 1, "all"};
  for (size_t i = 0; i < choices.size(); ++i) {
    for (bool is_sync : {false, true}) {
      SCOPED_TRACE(choices[i].dump() + (is_sync ? " sync" : " async"));
      const std::string topic = "acks-" + std::to_string(i) + (is_sync ? "-sync" : "-async");
      ASSERT_TRUE(cluster_->CreateTopic(topic, 2).ok());
      auto client = NewClient({{"acks", choices[i]}, {"is_sync", is_sync}, {"topic", topic}});
      ASSERT_TRUE(client->Start().ok());
      std::vector<std::string> sent;
      for (int b = 0; b < 5; ++b) {
        sent.push_back(Body(b));
        ASSERT_TRUE(client->Write(Body(b)).ok());
      }
      ASSERT_TRUE(WaitFor([&] { return client->succeed() == sent.size(); }));
      EXPECT_EQ(client->errors_count(), 0u);
      auto consumed = kafka_mock::Consume(cluster_->bootstraps(), topic,
                                          {.partitions = 2, .count = sent.size() + 1,
                                           .deadline = 3s});
      ASSERT_TRUE(consumed.ok()) << consumed.message();
      std::vector<std::string> values;
      for (const auto& message : consumed->messages) values.push_back(message.value);
      EXPECT_THAT(values, UnorderedElementsAreArray(sent));
    }
  }
}

TEST_F(KafkaClientTest, AKeyKeepsEveryBatchOfAFileOrAHostOnOnePartition) {
  constexpr int kBatches = 24;
  auto a = NewClient({{"key", "file"}, {"file_name", "/var/log/a.log"}});
  auto b = NewClient({{"key", "file"}, {"file_name", "/var/log/b.log"}});
  auto c = NewClient({{"key", "host"}, {"file_name", "/var/log/c.log"}}, {}, "host-7");
  EXPECT_EQ(a->message_key(), "/var/log/a.log");
  EXPECT_EQ(c->message_key(), "host-7");
  for (auto* client : {a.get(), b.get(), c.get()}) ASSERT_TRUE(client->Start().ok());
  for (int i = 0; i < kBatches; ++i) {
    for (auto* client : {a.get(), b.get(), c.get()}) ASSERT_TRUE(client->Write(Body(i)).ok());
  }
  for (auto* client : {a.get(), b.get(), c.get()}) {
    ASSERT_TRUE(WaitFor([&] { return client->succeed() == kBatches; }));
  }
  auto consumed = kafka_mock::Consume(cluster_->bootstraps(), kTopic,
                                      {.partitions = kPartitions, .count = 3 * kBatches});
  ASSERT_TRUE(consumed.ok()) << consumed.message();
  std::map<std::string, std::set<int32_t>> partitions_by_key;
  std::map<std::string, int> messages_by_key;
  for (const auto& message : consumed->messages) {
    ASSERT_TRUE(message.has_key);
    partitions_by_key[message.key].insert(message.partition);
    ++messages_by_key[message.key];
  }
  EXPECT_EQ(messages_by_key, (std::map<std::string, int>{
                                 {"/var/log/a.log", kBatches},
                                 {"/var/log/b.log", kBatches},
                                 {"host-7", kBatches}}));
  for (const auto& [key, partitions] : partitions_by_key) {
    EXPECT_EQ(partitions.size(), 1u) << key;
  }
}

// --- Shared producers -------------------------------------------------------------

TEST_F(KafkaClientTest, FilesWithTheSameBrokersAndSettingsShareOneProducer) {
  const size_t before = ProducerRegistry::Get().size();
  std::vector<std::unique_ptr<KafkaClient>> same;
  for (const char* file : {"/var/log/1.log", "/var/log/2.log", "/var/log/3.log"}) {
    same.push_back(NewClient({{"file_name", file}}));
  }
  // A synchronous file needs no producer of its own either.
  same.push_back(NewClient({{"file_name", "/var/log/4.log"}, {"is_sync", true}}));
  auto gzip = NewClient({{"file_name", "/var/log/5.log"}, {"compression", "gzip"}});
  auto options = NewClient({{"file_name", "/var/log/6.log"},
                            {"kafka_options", {{"client.id", "another-client"}}}});
  for (auto& client : same) ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(gzip->Start().ok());
  ASSERT_TRUE(options->Start().ok());

  ASSERT_NE(same[0]->producer_handle(), nullptr);
  for (auto& client : same) EXPECT_EQ(client->producer_handle(), same[0]->producer_handle());
  EXPECT_NE(gzip->producer_handle(), same[0]->producer_handle());
  EXPECT_NE(options->producer_handle(), same[0]->producer_handle());
  EXPECT_NE(options->producer_handle(), gzip->producer_handle());
  EXPECT_EQ(ProducerRegistry::Get().size(), before + 3);

  std::vector<std::string> sent;
  same.push_back(std::move(gzip));
  same.push_back(std::move(options));
  for (size_t i = 0; i < same.size(); ++i) {
    sent.push_back(Body(static_cast<int>(i)));
    ASSERT_TRUE(same[i]->Write(Body(static_cast<int>(i))).ok());
  }
  for (auto& client : same) {
    ASSERT_TRUE(WaitFor([&] { return client->succeed() == 1; }));
    EXPECT_EQ(client->total(), 1u);
  }
  EXPECT_THAT(ConsumeValues(sent.size()), UnorderedElementsAreArray(sent));
  same.clear();
  EXPECT_EQ(ProducerRegistry::Get().size(), before);
  EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed.").size(), 3u);
}

TEST_F(KafkaClientTest, AFileThatQuitsLeavesTheOthersWritingAndItsOwnBatchesStillArrive) {
  auto stays = NewClient({{"file_name", "/var/log/stays.log"}});
  auto leaves = NewClient({{"file_name", "/var/log/leaves.log"}});
  ASSERT_TRUE(stays->Start().ok());
  ASSERT_TRUE(leaves->Start().ok());
  ASSERT_EQ(stays->producer_handle(), leaves->producer_handle());

  constexpr int kStaying = 300;
  constexpr int kLeaving = 10;
  std::vector<std::string> staying;
  for (int i = 0; i < kStaying; ++i) staying.push_back(Body(1000 + i));
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (const auto& body : staying) {
      if (stays->Write(std::string(body)).ok()) ++written;
    }
  });
  std::vector<std::string> sent = staying;
  for (int i = 0; i < kLeaving; ++i) {
    sent.push_back(Body(i));
    // Not ASSERT: the writer thread must be joined before the test ends.
    EXPECT_TRUE(leaves->Write(Body(i)).ok());
  }
  // linger.ms still holds the leaving file's batches when it goes.
  EXPECT_TRUE(leaves->Quit().ok());
  leaves.reset();
  // The producer is still the other file's: it has not closed.
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed."), IsEmpty());
  writer.join();
  EXPECT_EQ(written, kStaying);
  ASSERT_TRUE(WaitFor([&] { return stays->succeed() == kStaying; }))
      << "delivered " << stays->succeed() << " of " << kStaying;
  EXPECT_EQ(stays->errors_count(), 0u);
  // The leaving file's account is logged once its last batch is reported.
  ASSERT_TRUE(WaitFor([] {
    return !CapturedLog::Get()
                .Lines(log::Level::kInfo, "kafka reporter for file \"/var/log/leaves.log\"")
                .empty();
  }));
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka reporter for file"),
              ElementsAre("kafka reporter for file \"/var/log/leaves.log\" (topic \"vorpel-logs\"): "
                          "10 batches written, 10 delivered, 0 failed"));
  // Exactly once each: one more message than sent would show up here.
  EXPECT_THAT(ConsumeValues(sent.size() + 1, 5s), UnorderedElementsAreArray(sent));
}

TEST_F(KafkaClientTest, DeliveryReportsReachTheFileThatSentTheBatch) {
  // The brokers refuse one topic: only the file writing to it fails.
  cluster_->SetTopicError("refused", RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  const std::vector<ProducerSetting> timeout = {{"message.timeout.ms", "3000"}};
  auto good = NewClient({{"file_name", "/var/log/good.log"}}, timeout);
  auto bad = NewClient({{"file_name", "/var/log/bad.log"}, {"topic", "refused"}}, timeout);
  std::mutex mu;
  std::map<std::string, std::vector<std::pair<uint64_t, std::string>>> reports;
  auto recorder = [&](const std::string& file) {
    return [&, file](uint64_t seq, Status result) {
      std::lock_guard lock(mu);
      reports[file].emplace_back(seq, result.message());
    };
  };
  good->set_batch_callback(recorder("good"));
  bad->set_batch_callback(recorder("bad"));
  ASSERT_TRUE(good->Start().ok());
  ASSERT_TRUE(bad->Start().ok());
  ASSERT_EQ(good->producer_handle(), bad->producer_handle());
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(good->Write(Body(i)).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(bad->Write(Body(10 + i)).ok());
  ASSERT_TRUE(WaitFor([&] { return good->succeed() == 4 && bad->errors_count() == 3; }))
      << good->succeed() << " " << bad->errors_count();
  EXPECT_EQ(good->errors_count(), 0u);
  EXPECT_EQ(bad->succeed(), 0u);
  std::lock_guard lock(mu);
  std::vector<std::pair<uint64_t, std::string>> good_reports = reports["good"];
  std::sort(good_reports.begin(), good_reports.end());
  EXPECT_THAT(good_reports, ElementsAre(std::pair<uint64_t, std::string>{1, ""},
                                        std::pair<uint64_t, std::string>{2, ""},
                                        std::pair<uint64_t, std::string>{3, ""},
                                        std::pair<uint64_t, std::string>{4, ""}));
  std::vector<std::pair<uint64_t, std::string>> bad_reports = reports["bad"];
  std::sort(bad_reports.begin(), bad_reports.end());
  ASSERT_EQ(bad_reports.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(bad_reports[i].first, i + 1);
    EXPECT_FALSE(bad_reports[i].second.empty());
  }
}

TEST_F(KafkaClientTest, ASyncWriteConfirmsItsBatchBeforeItReturns) {
  auto client = NewClient({{"is_sync", true}});
  std::vector<uint64_t> confirmed;
  client->set_batch_callback([&](uint64_t seq, Status result) {
    EXPECT_TRUE(result.ok()) << result.message();
    confirmed.push_back(seq);
  });
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write(Body(1)).ok());
  EXPECT_THAT(confirmed, ElementsAre(1u));
  ASSERT_TRUE(client->Write(Body(2)).ok());
  EXPECT_THAT(confirmed, ElementsAre(1u, 2u));
}

// --- Secrets ------------------------------------------------------------------------

TEST_F(KafkaClientTest, ASaslPasswordShowsNowhere) {
  const std::string password = "pw-9f3a1c77e2d4";
  const nlohmann::json settings = {
      {"file_name", "/var/log/secret.log"},
      {"brokers", cluster_->bootstraps()},
      {"topic", kTopic},
      {"kafka_options",
       {{"security.protocol", "sasl_plaintext"},
        {"sasl.mechanism", "PLAIN"},
        {"sasl.username", "agent"},
        {"sasl.password", password},
        // librdkafka's most talkative logging, all of it into the agent's log.
        {"debug", "all"}}}};
  auto client = NewClient(settings, {{"message.timeout.ms", "2000"}});
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->running());
  ASSERT_TRUE(client->Write(Body(1)).ok());
  // Whatever the mock cluster makes of the login, the batch gets its report.
  ASSERT_TRUE(WaitFor([&] { return client->succeed() + client->errors_count() == 1; }));
  client.reset();

  const std::string logged = CapturedLog::Get().All();
  EXPECT_THAT(logged, HasSubstr("sasl.password=***"));
  EXPECT_THAT(logged, HasSubstr("SASL"));
  EXPECT_THAT(logged, Not(HasSubstr(password)));
  EXPECT_THAT(utils::MaskSecrets(settings).dump(), Not(HasSubstr(password)));
  nlohmann::json refused = settings;
  refused["kafka_options"]["dr_msg_cb"] = password;
  refused["kafka_options"]["sasl.mechanism"] = password;
  Status problem = ValidateKafkaSettings("/var/log/secret.log", utils::HashTable(refused));
  ASSERT_FALSE(problem.ok());
  EXPECT_THAT(problem.message(), Not(HasSubstr(password)));
}

}  // namespace
}  // namespace vorpel::reporters
