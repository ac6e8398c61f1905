// The Kafka reporter against librdkafka's mock cluster on loopback, reading
// every message back with a real consumer, and against a listener that never
// answers. Outcomes are read from a recording sink.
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
using namespace std::chrono_literals;
using kafka_testing::Body;
using kafka_testing::CapturedLog;
using kafka_testing::Env;
using kafka_testing::MakeBatch;
using kafka_testing::OutcomeRecorder;
using kafka_testing::Settings;
using kafka_testing::SilentBroker;
using kafka_testing::WaitFor;

// Outcomes by batch number; fails the test when a number comes twice.
std::map<uint64_t, Outcome> ById(const std::vector<Outcome>& outcomes) {
  // emplace keeps the first outcome of a number and ignores a later one, so the checks that follow
  // look at the first. The failure is an EXPECT because gtest's ASSERT macros need a function that
  // returns void.
  std::map<uint64_t, Outcome> by_id;
  for (const auto& outcome : outcomes) {
    EXPECT_TRUE(by_id.emplace(outcome.batch.id, outcome).second)
        << "batch " << outcome.batch.id << " came back twice";
  }
  return by_id;
}

// Keeps the order of arrival and any repeated number, so a batch that came back twice makes a
// comparison of the list fail, where the map of ById would hide it but for its own check.
std::vector<uint64_t> Ids(const std::vector<Outcome>& outcomes) {
  std::vector<uint64_t> ids;
  for (const auto& outcome : outcomes) ids.push_back(outcome.batch.id);
  return ids;
}

// Each test gets a new cluster with one topic of three partitions. A test builds clients with
// NewClient, sends batches, waits on a recorder for their outcomes and then reads the topic back
// with ConsumeValues, so that what the client reports and what the brokers hold are checked
// separately.
class KafkaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The captured log is one object for the whole process. Lines left by an earlier test would
    // spoil the checks that count lines or compare them exactly.
    CapturedLog::Get().Clear();
    auto cluster = kafka_mock::MockCluster::Start();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null
    // cluster_.
    ASSERT_TRUE(cluster.ok()) << cluster.message();
    cluster_ = std::move(*cluster);
    ASSERT_TRUE(cluster_->CreateTopic(kTopic, kPartitions).ok());
  }

  // A client of the mock cluster's kTopic unless `settings` say otherwise,
  // its outcomes to `outcomes` (the fixture's by default).
  std::unique_ptr<KafkaClient> NewClient(nlohmann::json settings,
                                         std::vector<ProducerSetting> overrides = {},
                                         std::string host_name = "",
                                         OutcomeRecorder* outcomes = nullptr,
                                         utils::BufferPool* pool = &utils::JsonBufferPool()) {
    // Defaults go in only where the key is absent, so a test can pass brokers or a topic that the
    // client must refuse and they stay as given. NewClient({}) arrives here as a JSON null:
    // contains() is then false, and the first assignment by key turns the null into an object.
    if (!settings.contains("brokers")) settings["brokers"] = cluster_->bootstraps();
    if (!settings.contains("topic")) settings["topic"] = kTopic;
    // A test that runs several clients passes a recorder for each, because batch numbers are
    // unique only within one client's batches in these tests. A null pointer selects the fixture's
    // recorder.
    return std::make_unique<KafkaClient>(Settings(settings),
                                         Env(outcomes != nullptr ? *outcomes : outcomes_, pool),
                                         std::move(overrides), std::move(host_name));
  }

  // Returns the bodies as the consumer delivers them, which across three partitions is not the
  // order of sending. A count larger than what was sent is a way to look for duplicates: the
  // consumer then reads on until the deadline, and a shortfall is not an error. It also expects
  // messages without a key, so tests that set "key" call Consume themselves.
  std::vector<std::string> ConsumeValues(size_t count, std::chrono::milliseconds deadline = 15s) {
    auto consumed = kafka_mock::Consume(cluster_->bootstraps(), kTopic,
                                        {.partitions = kPartitions, .count = count,
                                         .deadline = deadline});
    EXPECT_TRUE(consumed.ok()) << consumed.message();
    std::vector<std::string> values;
    // After a failed read the empty list also fails the caller's comparison, unless the caller
    // expects nothing; the EXPECT above covers that case.
    if (!consumed.ok()) return values;
    for (const auto& message : consumed->messages) {
      EXPECT_FALSE(message.has_key);
      values.push_back(message.value);
    }
    return values;
  }

  // The topic is created with this number of partitions and the consumers are told to read the
  // same number, so a change here reaches both sides.
  static constexpr const char* kTopic = "vorpel-logs";
  static constexpr int kPartitions = 3;
  // Declared first: it outlives every client of a test.
  OutcomeRecorder outcomes_;
  // Clients are locals of the test bodies, so they are gone before this member is destroyed, and a
  // client that closes at the end of a test still has its cluster.
  std::unique_ptr<kafka_mock::MockCluster> cluster_;
};

// Destroys the client on another thread; false when that has not ended
// within `bound` (a guard against a hang, not a speed target).
bool DestroyedWithin(std::unique_ptr<KafkaClient>& client, std::chrono::seconds bound) {
  // The reference to `client` cannot dangle: the future of std::async joins its thread when it is
  // destroyed, which happens before this function returns. The caller's pointer is null
  // afterwards.
  auto destroyed = std::async(std::launch::async, [&client] { client.reset(); });
  return destroyed.wait_for(bound) == std::future_status::ready;
}

// --- Settings ---------------------------------------------------------------

std::string Compression(const KafkaClient& client) {
  // Gives the first setting of that name, unlike LastValue below. The fallback text is no codec
  // name, so a setting that is absent fails a comparison with "none" too.
  for (const auto& setting : client.producer_settings()) {
    if (setting.name == "compression.codec") return setting.value;
  }
  return "(unset)";
}

// The value librdkafka ends up with: the last setting of that name.
std::string LastValue(const std::vector<ProducerSetting>& settings, const std::string& name) {
  // For linger.ms=100 followed by linger.ms=5 the result is "5". Standard properties come before
  // overrides, so this is how a test sees which of the two takes effect.
  std::string value = "(unset)";
  for (const auto& setting : settings) {
    if (setting.name == name) value = setting.value;
  }
  return value;
}

// Only the number 1 turns gzip on: 2, 0 and the string "1" all give "none". In the same way only a
// JSON true makes a client synchronous, not 1 or "true". The clients are built but not started, so
// no broker is needed and running() stays false.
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
  OutcomeRecorder outcomes;
  for (const auto& c : cases) {
    KafkaClient client(Settings(c.settings), Env(outcomes));
    EXPECT_EQ(Compression(client), c.compression) << c.settings;
    EXPECT_EQ(client.is_sync(), c.is_sync) << c.settings;
    EXPECT_FALSE(client.running());
  }

  // The list is split at commas and nothing else is done to it: the blank before b:9093 stays, and
  // the two commas in a row give an empty entry, which makes four in all.
  KafkaClient client(Settings({{"brokers", "a:9092, b:9093,,c"}, {"topic", "t1"}}), Env(outcomes));
  EXPECT_THAT(client.brokers(), ElementsAre("a:9092", " b:9093", "", "c"));
  EXPECT_EQ(client.topic(), "t1");
}

TEST(KafkaSettingsTest, OverridesFollowTheStandardProperties) {
  OutcomeRecorder outcomes;
  // The third argument holds the overrides. They go to the end of the settings, where they win
  // over a standard property of the same name.
  KafkaClient client(Settings({}), Env(outcomes), {{"message.timeout.ms", "1500"}});
  const auto& settings = client.producer_settings();
  // back() and end() - 1 below are undefined on an empty vector, so the test has to stop here if
  // there are no settings.
  ASSERT_FALSE(settings.empty());
  EXPECT_EQ(settings.back(), (ProducerSetting{"message.timeout.ms", "1500"}));
  // Cutting off the one override must leave exactly the standard list, which shows that the
  // override was appended and did not replace the earlier message.timeout.ms.
  std::vector<ProducerSetting> standard(settings.begin(), settings.end() - 1);
  EXPECT_EQ(standard, ProducerSettings(false));
}

TEST(KafkaSettingsTest, MessagesTimeOutWithinHalfAMinuteAndLingerBriefly) {
  const auto standard = ProducerSettings(false);
  // The values are compared as text because librdkafka's configuration is set from strings.
  EXPECT_EQ(LastValue(standard, "message.timeout.ms"), "30000");
  EXPECT_EQ(LastValue(standard, "linger.ms"), "100");
  // A file may choose its own.
  auto read = ReadKafkaSettings(
      "/var/log/a.log",
      utils::HashTable(nlohmann::json{
          {"brokers", "k:9092"},
          {"topic", "t"},
          {"kafka_options", {{"message.timeout.ms", 120000}, {"linger.ms", 5}}}}));
  // `read` is dereferenced below, which needs a value in it. The options were JSON numbers in the
  // file's settings and come out as strings: 120000 becomes "120000".
  ASSERT_TRUE(read.ok()) << read.message();
  EXPECT_EQ(LastValue(read->properties, "message.timeout.ms"), "120000");
  EXPECT_EQ(LastValue(read->properties, "linger.ms"), "5");
  // librdkafka takes both defaults together.
  EXPECT_TRUE(CheckProducerCreation(standard, {}).ok());
}

// --- Delivery ---------------------------------------------------------------

struct DeliveryCase {
  bool is_sync;
  int use_gzip;
};

// Joins the cluster fixture to the parameter interface, so each combination of mode and
// compression runs against a cluster of its own.
class KafkaDeliveryTest : public KafkaClientTest,
                          public ::testing::WithParamInterface<DeliveryCase> {};

TEST_P(KafkaDeliveryTest, EveryBatchComesBackDeliveredWhole) {
  auto client = NewClient({{"is_sync", GetParam().is_sync}, {"use_gzip", GetParam().use_gzip}});
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->running());

  // There are 22 bodies: 20 small ones, a large one and one that is not text. They are kept here
  // because Send takes its own batch, and the list is compared later with the outcomes and with
  // what the consumer read.
  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back(Body(i));
  sent.push_back(Body(99, 20000));  // about 1 MiB
  // The length is given because the bytes start with a NUL: built from the bare literal, the
  // string would be empty. The count is 3 escaped bytes plus the 7 of " binary". Such a body shows
  // that the client passes on bytes and lengths, not C strings.
  sent.push_back(std::string("\0\x01\xff binary", 10));
  // Numbers run from 1000 to 1021, apart from the index, so an outcome that carried a position in
  // place of the batch's number would not be found below.
  for (size_t i = 0; i < sent.size(); ++i) client->Send(MakeBatch(1000 + i, sent[i]));
  ASSERT_TRUE(outcomes_.WaitFor(sent.size())) << "outcomes " << outcomes_.size();

  // Outcomes of an asynchronous client may arrive in another order than that of sending, since the
  // messages go to different partitions. The lookup by number makes the order irrelevant.
  const auto by_id = ById(outcomes_.outcomes());
  ASSERT_EQ(by_id.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(by_id.count(1000 + i), 1u);
    const Outcome& outcome = by_id.at(1000 + i);
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
    // Beside the body, the data that travels with the batch has to survive: batch 1003 must come
    // back with 3 events and the end offset 100300, which is its number times 100.
    EXPECT_EQ(outcome.batch.body, sent[i]);
    EXPECT_EQ(outcome.batch.events, 3u);
    EXPECT_EQ(outcome.batch.end.offset, static_cast<int64_t>(1000 + i) * 100);
  }
  // The counters are read right after the wait, which relies on a success being counted before its
  // outcome is handed over.
  EXPECT_EQ(client->total(), sent.size());
  EXPECT_EQ(client->succeed(), sent.size());
  EXPECT_EQ(client->errors_count(), 0u);

  // Calls Consume directly and not ConsumeValues because the partition of each message is needed
  // as well.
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
  // Order holds within a partition but not between partitions, so the values are compared as an
  // unordered collection, in which duplicates still count.
  EXPECT_THAT(values, UnorderedElementsAreArray(sent));
  // Each message picks its own random partition: 22 messages on one of three
  // partitions by chance is a one in 10^10 event.
  EXPECT_GT(partitions.size(), 1u);

  // One debug line per delivered batch, and the check below shows that the line carries the whole
  // body.
  EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kDebug, "Send to kafka succeed: ").size(),
            sent.size());
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kDebug, "Send to kafka succeed: "),
              ::testing::Contains("Send to kafka succeed: " + sent[0]));
}

INSTANTIATE_TEST_SUITE_P(ModesAndCompression, KafkaDeliveryTest,
                         ::testing::Values(DeliveryCase{false, 0}, DeliveryCase{false, 1},
                                           DeliveryCase{true, 0}, DeliveryCase{true, 1}),
                         [](const auto& info) {
                           // gtest allows only letters, digits and underscores in these names, and
                           // they must differ within the suite: {true, 1} gives "SyncGzip" and
                           // {false, 0} gives "AsyncPlain".
                           return std::string(info.param.is_sync ? "Sync" : "Async") +
                                  (info.param.use_gzip == 1 ? "Gzip" : "Plain");
                         });

TEST_F(KafkaClientTest, TheBodyComesBackInItsOwnStorage) {
  // The message refers to the body's bytes, and the outcome hands back the
  // same buffer: nothing was copied on the way.
  auto returned = std::make_shared<std::promise<Outcome>>();
  // The promise is held by a shared_ptr because a promise can't be copied, and a lambda that owned
  // one could not be copied either. The future is taken before the lambda goes to the client.
  auto outcome_future = returned->get_future();
  Environment environment;
  // A second outcome would make set_value throw, so this sink accepts exactly one.
  environment.outcomes = [returned](Outcome outcome) { returned->set_value(std::move(outcome)); };
  KafkaClient client(Settings({{"brokers", cluster_->bootstraps()}, {"topic", kTopic}}),
                     std::move(environment));
  ASSERT_TRUE(client.Start().ok());
  // The text is copied for the comparison of contents, and the address is noted before the batch
  // is moved away. With 1000 events the body lies on the heap, far beyond a string's inline
  // buffer, so moving the string keeps its address while copying it would change it.
  Batch batch = MakeBatch(5, Body(1, 1000));
  const std::string body = batch.body;
  const char* bytes = batch.body.data();
  client.Send(std::move(batch));
  ASSERT_EQ(outcome_future.wait_for(20s), std::future_status::ready);
  const Outcome outcome = outcome_future.get();
  EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  EXPECT_EQ(outcome.batch.id, 5u);
  EXPECT_EQ(outcome.batch.body, body);
  // The casts to void pointers make gtest print two addresses on a failure; as char pointers they
  // would be printed as text.
  EXPECT_EQ(static_cast<const void*>(outcome.batch.body.data()), static_cast<const void*>(bytes));
}

TEST_F(KafkaClientTest, GzipShrinksWhatTheBrokersStore) {
  // A compressible body of about 250 KB; what a consumer fetches is what the
  // broker stored, so its received byte count shows the compression.
  const std::string body = Body(1, 2500);
  // The body has to be large enough for the byte counts below to be about the message and not
  // about the rest of the consumer's traffic.
  ASSERT_GT(body.size(), 100000u);
  for (int use_gzip : {1, 0}) {
    SCOPED_TRACE(use_gzip);
    // A topic for each round with a single partition and a single message, so that the received
    // byte count belongs to that message alone.
    const std::string topic = "gzip-" + std::to_string(use_gzip);
    ASSERT_TRUE(cluster_->CreateTopic(topic, 1).ok());
    OutcomeRecorder outcomes;
    auto client =
        NewClient({{"use_gzip", use_gzip}, {"is_sync", true}, {"topic", topic}}, {}, "", &outcomes);
    ASSERT_TRUE(client->Start().ok());
    client->Send(MakeBatch(1, body));
    ASSERT_TRUE(outcomes.WaitFor(1));
    ASSERT_TRUE(outcomes.outcomes()[0].status.ok()) << outcomes.outcomes()[0].status.message();
    auto consumed = kafka_mock::Consume(cluster_->bootstraps(), topic,
                                        {.partitions = 1, .count = 1, .with_statistics = true});
    ASSERT_TRUE(consumed.ok()) << consumed.message();
    ASSERT_EQ(consumed->messages.size(), 1u);
    EXPECT_EQ(consumed->messages[0].value, body);
    if (use_gzip == 1) {
      // The two limits lie far apart on purpose: compressed, the message must stay under a quarter
      // of the body's size; uncompressed, the protocol's framing puts the count above the full
      // size.
      EXPECT_LT(consumed->received_bytes, static_cast<int64_t>(body.size() / 4));
    } else {
      EXPECT_GT(consumed->received_bytes, static_cast<int64_t>(body.size()));
    }
  }
}

TEST_F(KafkaClientTest, BrokerAddressWithLeadingBlankIsUsedAsGiven) {
  // The first address refuses connections; only the blank-led one works.
  auto client = NewClient({{"brokers", "127.0.0.1:1, " + cluster_->bootstraps()}, {"is_sync", true}});
  // The blank has to survive the split at the comma. Since port 1 refuses, a delivered batch below
  // proves that the second address was usable with its blank.
  ASSERT_EQ(client->brokers().size(), 2u);
  EXPECT_EQ(client->brokers()[1], " " + cluster_->bootstraps());
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, Body(1)));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  EXPECT_TRUE(outcomes_.outcomes()[0].status.ok()) << outcomes_.outcomes()[0].status.message();
  EXPECT_THAT(ConsumeValues(1), ElementsAre(Body(1)));
}

// --- Start ------------------------------------------------------------------

TEST_F(KafkaClientTest, RefusedConfigurationLeavesTheReporterNotRunningAndSaysWhy) {
  // A row that names no reason has only the common prefix of the fault checked. The options
  // default to an empty object, so a row without them adds no properties of its own.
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
    // Both modes are tried because a client without a producer has to give batches back in the
    // same way in either.
    for (bool is_sync : {false, true}) {
      SCOPED_TRACE(c.brokers + " / " + c.topic + " / " + c.options.dump() +
                   (is_sync ? " sync" : " async"));
      CapturedLog::Get().Clear();
      OutcomeRecorder outcomes;
      auto client = NewClient({{"brokers", c.brokers},
                               {"topic", c.topic},
                               {"is_sync", is_sync},
                               {"kafka_options", c.options}},
                              {}, "", &outcomes);
      // Start reports success although no producer was created: the failure shows in running(), in
      // Fault() and in one error line in the log. A caller that looks at the status alone would
      // take the client for a working one.
      EXPECT_TRUE(client->Start().ok());
      EXPECT_FALSE(client->running());
      EXPECT_THAT(client->Fault(), StartsWith("kafka producer not created: "));
      EXPECT_THAT(client->Fault(), HasSubstr(c.reason));
      auto errors = CapturedLog::Get().Lines(log::Level::kError, "kafka producer for brokers");
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_THAT(errors[0], HasSubstr("\"" + c.brokers + "\""));
      // Every batch comes back failed before Send returns, with the reason.
      client->Send(MakeBatch(7, Body(1)));
      // There is no wait before this read, so the outcome must have been recorded during Send
      // itself.
      auto given_back = outcomes.outcomes();
      ASSERT_EQ(given_back.size(), 1u);
      EXPECT_EQ(given_back[0].status.code(), StatusCode::kError);
      EXPECT_EQ(given_back[0].status.message(), client->Fault());
      EXPECT_EQ(given_back[0].batch.id, 7u);
      EXPECT_EQ(given_back[0].batch.body, Body(1));
      // Creation is not tried again.
      EXPECT_TRUE(client->Start().ok());
      EXPECT_FALSE(client->running());
      // Still one line after the second Start. A new attempt at creation would have failed again
      // and logged a second one.
      EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kError, "kafka producer for brokers").size(),
                1u);
      // A batch that no producer took is not counted, unlike one that the producer itself refuses,
      // as the oversized batch does in a later test.
      EXPECT_EQ(client->total(), 0u);
    }
  }
}

// Unreachable brokers are not a configuration error. Creating the producer contacts none of them,
// so the client runs, reports no fault and holds what it is given until a broker answers.
TEST_F(KafkaClientTest, BrokersDownAtStartOnlyDelayDelivery) {
  cluster_->SetBrokersDown();
  auto client = NewClient({});
  ASSERT_TRUE(client->Start().ok());
  EXPECT_TRUE(client->running());
  EXPECT_EQ(client->Fault(), "");
  client->Send(MakeBatch(1, Body(1)));
  client->Send(MakeBatch(2, Body(2)));
  std::this_thread::sleep_for(500ms);  // let the producer find the brokers down
  // No outcome yet, neither good nor bad: the half second is short beside the default message
  // timeout of 30 s, so the batches are still waiting in the producer.
  EXPECT_EQ(outcomes_.size(), 0u);
  cluster_->SetBrokersUp();
  ASSERT_TRUE(outcomes_.WaitFor(2));
  for (const auto& outcome : outcomes_.outcomes()) {
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  }
  EXPECT_THAT(ConsumeValues(2), UnorderedElementsAreArray({Body(1), Body(2)}));
}

// --- Failures -----------------------------------------------------------------

TEST_F(KafkaClientTest, BatchesLostPastTheMessageTimeoutComeBackFailedAndAreLogged) {
  // The brokers stay down for both rounds of the loop and come back after it.
  cluster_->SetBrokersDown();
  for (bool is_sync : {false, true}) {
    SCOPED_TRACE(is_sync);
    CapturedLog::Get().Clear();
    OutcomeRecorder outcomes;
    // The limit on repeated log lines takes its time from this clock, which moves only when the
    // test advances it. Declared before the client, it is destroyed after it, as the client's
    // environment holds a pointer to it.
    engine::ManualClock clock;
    Environment environment = Env(outcomes);
    environment.clock = &clock;
    // Built by hand because NewClient makes an environment of its own and has no way to take a
    // clock. The 1.5 s timeout runs in real time inside librdkafka and not by the manual clock.
    auto client = std::make_unique<KafkaClient>(
        Settings({{"brokers", cluster_->bootstraps()}, {"topic", kTopic}, {"is_sync", is_sync}}),
        std::move(environment), std::vector<ProducerSetting>{{"message.timeout.ms", "1500"}});
    ASSERT_TRUE(client->Start().ok());
    for (int i = 0; i < 3; ++i) client->Send(MakeBatch(i + 1, Body(i)));
    ASSERT_TRUE(outcomes.WaitFor(3));
    const auto by_id = ById(outcomes.outcomes());
    for (int i = 0; i < 3; ++i) {
      // Batches are numbered from 1 and bodies from 0, so batch 2 has to bring back Body(1).
      const Outcome& outcome = by_id.at(i + 1);
      EXPECT_EQ(outcome.status.code(), StatusCode::kError);
      EXPECT_EQ(outcome.status.message(), "Local: Message timed out");
      EXPECT_EQ(outcome.batch.body, Body(i));
    }
    EXPECT_EQ(client->total(), 3u);
    EXPECT_EQ(client->errors_count(), 3u);
    // Each lost batch counts as an error, whether or not its log line was held back: three errors
    // are counted here, and one line is logged.
    EXPECT_EQ(client->succeed(), 0u);
    // The same error of one file is logged once in ten seconds, then with
    // the count of those held back.
    EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kError, "Send to kafka error: "),
                ElementsAre("Send to kafka error: Local: Message timed out"));
    // The first of the three errors was logged and two were held back. Once the ten seconds have
    // passed on this clock, the next error, that of batch 4, is logged with "2 more".
    clock.Advance(10s);
    client->Send(MakeBatch(4, Body(3)));
    ASSERT_TRUE(outcomes.WaitFor(4));
    EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kError, "Send to kafka error: "),
                ElementsAre("Send to kafka error: Local: Message timed out",
                            "Send to kafka error: Local: Message timed out (2 more in the last "
                            "10 s)"));
    // The reporter sends nothing again by itself.
    EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kWarning, "Send to kafka failed"), IsEmpty());
  }
  // The brokers come back: lost batches stay lost, new ones go through.
  cluster_->SetBrokersUp();
  // This client reports to the fixture's recorder. The rounds above used recorders of their own,
  // so the first outcome in it belongs to batch 7.
  auto client = NewClient({});
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(7, Body(7)));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  EXPECT_TRUE(outcomes_.outcomes()[0].status.ok());
  EXPECT_THAT(ConsumeValues(1), ElementsAre(Body(7)));
}

TEST_F(KafkaClientTest, OversizedBatchComesBackRefusedDuringSend) {
  // One byte above 16 MiB, the limit for a message.
  const std::string huge(16777216 + 1, 'x');
  for (bool is_sync : {false, true}) {
    SCOPED_TRACE(is_sync);
    OutcomeRecorder outcomes;
    auto client = NewClient({{"is_sync", is_sync}}, {}, "", &outcomes);
    ASSERT_TRUE(client->Start().ok());
    client->Send(MakeBatch(1, huge));
    // Read without a wait: the producer refuses the message when it is handed over, and the client
    // passes that on before Send returns, in both modes.
    auto given_back = outcomes.outcomes();
    ASSERT_EQ(given_back.size(), 1u);
    EXPECT_EQ(given_back[0].status.code(), StatusCode::kError);
    EXPECT_EQ(given_back[0].status.message(), "Broker: Message size too large");
    // A plain comparison inside EXPECT_TRUE, because EXPECT_EQ would print both 16 MiB strings on
    // a failure.
    EXPECT_TRUE(given_back[0].batch.body == huge);
    // The batch reached the producer and was refused there, so it counts as written and as failed.
    // A client with no producer leaves both counters alone.
    EXPECT_EQ(client->total(), 1u);
    EXPECT_EQ(client->errors_count(), 1u);
    // The reporter goes on with the next batch.
    client->Send(MakeBatch(2, Body(1)));
    ASSERT_TRUE(outcomes.WaitFor(2));
    EXPECT_TRUE(outcomes.outcomes()[1].status.ok());
  }
}

// A synchronous batch is sent once: the producer's own retries, then its
// outcome. Sending it again is the pipeline's business.
TEST_F(KafkaClientTest, SyncBatchFailsWithTheProducersErrorAfterItsOwnRetries) {
  // The send and its 3 producer retries all get a retriable error.
  cluster_->FailProduceRequests(8, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  // The 8 errors set up above outnumber the 4 attempts, one send and 3 retries, so no attempt can
  // succeed and the count need not be exact.
  auto client = NewClient({{"is_sync", true}});
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, Body(1)));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  const Outcome outcome = outcomes_.outcomes()[0];
  EXPECT_EQ(outcome.status.code(), StatusCode::kError);
  // The outcome carries the broker's last error and not a timeout, which shows that the retries
  // ran out before the message timeout did.
  EXPECT_EQ(outcome.status.message(), "Broker: Not enough in-sync replicas");
  EXPECT_EQ(outcome.batch.body, Body(1));
  EXPECT_EQ(client->total(), 1u);
  EXPECT_EQ(client->errors_count(), 1u);
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kWarning, "Send to kafka failed"), IsEmpty());
  // Waits two seconds for a message that must not come: a batch reported as failed was not stored,
  // and the client did not send it again later.
  EXPECT_THAT(ConsumeValues(1, 2s), IsEmpty());
}

TEST_F(KafkaClientTest, SyncBatchWithinTheProducersRetriesIsDelivered) {
  cluster_->FailProduceRequests(3, RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS);
  // The three errors set above use up the first send and two retries; the third retry gets
  // through. One more error would exhaust the attempts, as in the test before.
  auto client = NewClient({{"is_sync", true}});
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, Body(1)));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  EXPECT_TRUE(outcomes_.outcomes()[0].status.ok()) << outcomes_.outcomes()[0].status.message();
  // Asks for two messages and expects one, so the consumer reads on until the deadline and a copy
  // stored by a retry would show.
  EXPECT_THAT(ConsumeValues(2, 3s), ElementsAre(Body(1)));
}

// --- Never waiting --------------------------------------------------------------

// About 830 bytes each: a 1 KiB queue holds one of them, and the next waits.
constexpr size_t kQueueFillingEvents = 20;
// Given as an override, it follows the standard queue limit and replaces it. Clients with this
// setting reach the state where batches wait for room after a single batch.
const std::vector<ProducerSetting> kOneBatchQueue = {{"queue.buffering.max.kbytes", "1"}};

TEST(KafkaSettingsTest, ProducerQueueIsBoundedButHoldsTheLargestBatch) {
  const auto settings = ProducerSettings(false);
  // The property is in KiB and the message limit in bytes. The two checks allow values from 16384
  // to 65536 KiB: a smaller queue could not take a batch of the largest size.
  const long long cap_bytes = std::stoll(LastValue(settings, "queue.buffering.max.kbytes")) * 1024;
  EXPECT_GE(cap_bytes, 16777216);
  // Far below librdkafka's own 1 GiB.
  EXPECT_LE(cap_bytes, 64LL << 20);
}

// Here the peer accepts connections and stays silent, so no delivery report arrives while a test
// runs, short of the message timeout. Any outcome seen must have come from the client itself. The
// parameter is the value of is_sync.
class KafkaSilentBrokerTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    CapturedLog::Get().Clear();
    ASSERT_TRUE(broker_.listening());
  }
  // Each test passes a recorder that it declared before the client, so the recorder is still there
  // when the client is destroyed.
  std::unique_ptr<KafkaClient> NewClient(OutcomeRecorder& outcomes) {
    return std::make_unique<KafkaClient>(
        Settings({{"file_name", "/var/log/silent.log"},
                  {"brokers", broker_.address()},
                  {"topic", "t"},
                  {"is_sync", GetParam()}}),
        Env(outcomes), kOneBatchQueue);
  }
  SilentBroker broker_;
};

TEST_P(KafkaSilentBrokerTest, SendReturnsAndAbandonGivesEveryBatchBackAtOnce) {
  OutcomeRecorder outcomes;
  auto client = NewClient(outcomes);
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->running());
  // The first batch fills the producer's queue; the others wait for room.
  constexpr int kBatches = 20;
  // The sends run on another thread so that a Send that waits for the broker turns into a failed
  // check below and does not simply stop the test at this point.
  auto sending = std::async(std::launch::async, [&] {
    for (int i = 1; i <= kBatches; ++i) client->Send(MakeBatch(i, Body(i, kQueueFillingEvents)));
  });
  // A guard against a hang, not a speed target.
  ASSERT_EQ(sending.wait_for(10s), std::future_status::ready) << "Send waited for the broker";
  // Nothing has come back, yet all 20 count as written: batches that wait for room in the queue
  // are counted as soon as Send takes them.
  EXPECT_EQ(outcomes.size(), 0u);
  EXPECT_EQ(client->total(), static_cast<uint64_t>(kBatches));

  client->Abandon();
  // Every one is back before Abandon returns, in the order sent, body whole.
  const auto abandoned = outcomes.outcomes();
  // The loop below indexes the list, so a wrong size must end the test here.
  ASSERT_EQ(abandoned.size(), static_cast<size_t>(kBatches));
  for (int i = 1; i <= kBatches; ++i) {
    const Outcome& outcome = abandoned[i - 1];
    // Position i - 1 holds batch i. Order matters here because the first batch was in the
    // producer's queue and the rest were waiting outside it, and Abandon has to join the two in
    // the order of sending.
    EXPECT_EQ(outcome.batch.id, static_cast<uint64_t>(i));
    EXPECT_EQ(outcome.status.code(), StatusCode::kAbandoned);
    EXPECT_EQ(outcome.batch.body, Body(i, kQueueFillingEvents));
    EXPECT_EQ(outcome.batch.end.offset, i * 100);
  }
  EXPECT_FALSE(client->running());

  // After Abandon a batch is refused with kStopped, not kAbandoned, so the caller can tell a batch
  // that was once handed to the producer's side from one that never was.
  client->Send(MakeBatch(99, Body(99)));
  const auto after = outcomes.outcomes();
  ASSERT_EQ(after.size(), static_cast<size_t>(kBatches + 1));
  EXPECT_EQ(after.back().batch.id, 99u);
  EXPECT_EQ(after.back().status.code(), StatusCode::kStopped);
  EXPECT_EQ(after.back().batch.body, Body(99));

  client->Quit();
  // The producer drops what it holds instead of waiting for the broker (its
  // flush would wait 10 s).
  ASSERT_TRUE(DestroyedWithin(client, 5s)) << "the close waited for a silent broker";
  // Closing adds no outcome: the 20 abandoned batches are not reported a second time when the
  // producer drops them.
  EXPECT_EQ(outcomes.size(), static_cast<size_t>(kBatches + 1));
  // The 20 abandoned batches count as failed, and batch 99, refused after Abandon, is in none of
  // the three numbers.
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka reporter for file"),
              ElementsAre("kafka reporter for file \"/var/log/silent.log\" (topic \"t\"): 20 "
                          "batches written, 0 delivered, 20 failed"));
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed."),
              ElementsAre("kafka producer closed."));
}

TEST_P(KafkaSilentBrokerTest, DestroyingAnAbandonedClientDoesNotWaitForTheBroker) {
  OutcomeRecorder outcomes;
  auto client = NewClient(outcomes);
  ASSERT_TRUE(client->Start().ok());
  // With the 1 KiB queue, one of the three is held by the producer and two wait for room, so the
  // destructor meets batches in both states.
  for (int i = 1; i <= 3; ++i) client->Send(MakeBatch(i, Body(i, kQueueFillingEvents)));
  client->Abandon();
  EXPECT_EQ(outcomes.size(), 3u);
  // Without Quit: the destructor lets go of the producer.
  ASSERT_TRUE(DestroyedWithin(client, 5s)) << "the close waited for a silent broker";
}

TEST_P(KafkaSilentBrokerTest, AbandonFromAnotherThreadGivesEachBatchBackOnce) {
  OutcomeRecorder outcomes;
  auto client = NewClient(outcomes);
  ASSERT_TRUE(client->Start().ok());
  // Enough batches that Abandon is likely to land while the sender is still at work. If it comes
  // after the last Send, all 300 are abandoned and the checks below still hold.
  constexpr int kBatches = 300;
  std::thread sender([&] {
    for (int i = 1; i <= kBatches; ++i) client->Send(MakeBatch(i, Body(i)));
  });
  // Guarantees that at least 50 batches were taken before Abandon, which is the lower bound
  // checked at the end.
  WaitFor([&] { return client->total() >= 50; });
  client->Abandon();
  // Joined before the outcomes are read: a Send still under way could otherwise add its outcome
  // after the copy was made.
  sender.join();
  const auto all = outcomes.outcomes();
  ASSERT_EQ(all.size(), static_cast<size_t>(kBatches));
  const auto by_id = ById(all);
  ASSERT_EQ(by_id.size(), static_cast<size_t>(kBatches));
  // Those handed over before Abandon are abandoned, the later ones refused.
  uint64_t abandoned = 0;
  // The map runs through the numbers in ascending order, so comparing each abandoned one with the
  // count so far demands an unbroken run from 1. With 1 to 120 abandoned, 121 to 300 must all be
  // refused; an abandoned 122 would fail against the expected 121.
  for (const auto& [id, outcome] : by_id) {
    EXPECT_EQ(outcome.batch.body, Body(static_cast<int>(id)));
    if (outcome.status.code() == StatusCode::kAbandoned) {
      EXPECT_EQ(id, abandoned + 1) << "an abandoned batch after a refused one";
      ++abandoned;
    } else {
      EXPECT_EQ(outcome.status.code(), StatusCode::kStopped);
    }
  }
  EXPECT_GE(abandoned, 50u);
  // The counter and the outcomes must agree on the moment of the cut: a batch is either counted
  // and abandoned, or refused and not counted.
  EXPECT_EQ(client->total(), abandoned);
  ASSERT_TRUE(DestroyedWithin(client, 5s));
}

TEST_P(KafkaSilentBrokerTest, ABatchWaitsForItsReportWithoutHoldingSend) {
  OutcomeRecorder outcomes;
  auto client = NewClient(outcomes);
  ASSERT_TRUE(client->Start().ok());
  // A single small batch, so this is about a batch in flight and not about one waiting for room.
  // Hurry must not wait for its delivery either.
  client->Send(MakeBatch(1, Body(1)));
  client->Hurry();
  // Send returned without an outcome: the broker never answers, so none came.
  EXPECT_EQ(outcomes.size(), 0u);
  client->Abandon();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes.outcomes()[0].status.code(), StatusCode::kAbandoned);
}

INSTANTIATE_TEST_SUITE_P(Modes, KafkaSilentBrokerTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Sync" : "Async"; });

TEST_F(KafkaClientTest, AbandonedBatchesLaterReportedAreOnlyFreed) {
  cluster_->SetBrokersDown();
  // A pool of the test's own: the bodies librdkafka was done with land here.
  utils::BufferPool pool;
  // The short timeout makes the producer give up on the messages while the test is still watching
  // the pool.
  auto client = NewClient({}, {{"message.timeout.ms", "1500"}}, "", &outcomes_, &pool);
  ASSERT_TRUE(client->Start().ok());
  // The bodies belong to the producer until it reports on the messages, so an abandoned batch
  // can't give them back at once. They reach the pool only with the late reports.
  for (int i = 1; i <= 3; ++i) client->Send(MakeBatch(i, Body(i, 100)));
  client->Abandon();
  ASSERT_EQ(outcomes_.size(), 3u);
  // The messages time out in the producer: their reports free the original
  // bytes, and are not outcomes again.
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 3; })) << pool.Idle();
  EXPECT_EQ(outcomes_.size(), 3u);
  // Checked after the original bytes went to the pool: the abandoned outcomes hold bodies that do
  // not depend on them.
  for (const auto& outcome : outcomes_.outcomes()) {
    EXPECT_EQ(outcome.status.code(), StatusCode::kAbandoned);
    EXPECT_EQ(outcome.batch.body, Body(static_cast<int>(outcome.batch.id), 100));
  }
  // The timeouts of abandoned messages are not logged as errors, since their batches have already
  // been given back.
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kError, "Send to kafka error: "), IsEmpty());
}

TEST_F(KafkaClientTest, AbandonedBatchesWaitingForRoomAreNotSent) {
  cluster_->SetBrokersDown();
  utils::BufferPool pool;
  // The message timeout is left at its default of 30 s, so the first message is still alive when
  // the brokers return.
  auto client = NewClient({}, kOneBatchQueue, "", &outcomes_, &pool);
  ASSERT_TRUE(client->Start().ok());
  // The first fills the queue; the other four wait for room.
  for (int i = 0; i < 5; ++i) client->Send(MakeBatch(i + 1, Body(i, kQueueFillingEvents)));
  client->Abandon();
  ASSERT_EQ(outcomes_.size(), 5u);
  cluster_->SetBrokersUp();
  // The four are dropped when their turn comes, and the first is delivered:
  // all five original bodies are freed.
  ASSERT_TRUE(WaitFor([&] { return pool.Idle() == 5; })) << pool.Idle();
  // Asks for five messages and expects one. The one that arrives had already been given back as
  // abandoned: a batch with that status may still reach the brokers if the producer held it, so
  // sending it again can store it twice.
  EXPECT_THAT(ConsumeValues(5, 3s), ElementsAre(Body(0, kQueueFillingEvents)));
}

TEST_F(KafkaClientTest, BatchesWaitingForRoomKeepEachFilesOrderAndArriveOnce) {
  // Each file's key keeps its batches on one partition, where the consumer
  // reads them in the order they were queued.
  OutcomeRecorder a_outcomes;
  // Both files number their batches from 1 to 30, so a shared recorder would see each number
  // twice.
  OutcomeRecorder b_outcomes;
  auto a = NewClient({{"key", "file"}, {"file_name", "/var/log/a.log"}}, kOneBatchQueue, "",
                     &a_outcomes);
  auto b = NewClient({{"key", "file"}, {"file_name", "/var/log/b.log"}}, kOneBatchQueue, "",
                     &b_outcomes);
  ASSERT_TRUE(a->Start().ok());
  ASSERT_TRUE(b->Start().ok());
  // The rest of the test depends on the shared producer: both files then compete for one 1 KiB
  // queue, and their batches wait for room in turn.
  ASSERT_EQ(a->producer_handle(), b->producer_handle());
  constexpr int kBatches = 30;
  std::map<std::string, std::vector<std::string>> sent;
  // The sends alternate between the files, so a waiting line that mixed up batches or let one
  // overtake another would change the order within a file. Bodies of the second file start at 1000
  // and can't be taken for the first one's.
  for (int i = 0; i < kBatches; ++i) {
    sent["/var/log/a.log"].push_back(Body(i, kQueueFillingEvents));
    sent["/var/log/b.log"].push_back(Body(1000 + i, kQueueFillingEvents));
    a->Send(MakeBatch(i + 1, sent["/var/log/a.log"].back()));
    b->Send(MakeBatch(i + 1, sent["/var/log/b.log"].back()));
  }
  ASSERT_TRUE(a_outcomes.WaitFor(kBatches));
  ASSERT_TRUE(b_outcomes.WaitFor(kBatches));
  for (auto* outcomes : {&a_outcomes, &b_outcomes}) {
    for (const auto& outcome : outcomes->outcomes()) {
      EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
    }
    EXPECT_EQ(ById(outcomes->outcomes()).size(), static_cast<size_t>(kBatches));
  }
  // 61 messages are asked for where 60 were sent, so a duplicate has until the deadline to appear.
  auto consumed = kafka_mock::Consume(cluster_->bootstraps(), kTopic,
                                      {.partitions = kPartitions, .count = 2 * kBatches + 1,
                                       .deadline = 3s});
  ASSERT_TRUE(consumed.ok()) << consumed.message();
  std::map<std::string, std::vector<std::string>> received;
  // Grouped by key, since the two files may be on different partitions or on the same one. Within
  // a key the messages keep the order of their partition, and the comparison below covers
  // contents, order and number together.
  for (const auto& message : consumed->messages) received[message.key].push_back(message.value);
  EXPECT_EQ(received, sent);
}

TEST_F(KafkaClientTest, ABatchOfTheLargestSizeFitsTheBoundedQueue) {
  // No override here: the test runs with the standard queue limit.
  auto client = NewClient({});
  ASSERT_TRUE(client->Start().ok());
  // The producer adds its own framing to the 16 MiB message limit.
  const std::string largest(16777216 - 4096, 'x');
  // A small batch on each side of the large one shows that the large one neither blocks the queue
  // nor pushes out its neighbours.
  client->Send(MakeBatch(1, Body(1)));
  client->Send(MakeBatch(2, largest));
  client->Send(MakeBatch(3, Body(2)));
  ASSERT_TRUE(outcomes_.WaitFor(3));
  for (const auto& outcome : outcomes_.outcomes()) {
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  }
  EXPECT_EQ(client->errors_count(), 0u);
}

// --- Lingering --------------------------------------------------------------------

// linger.ms of 10 s: a batch held for it would not come back within 5 s.
const std::vector<ProducerSetting> kLongLinger = {{"linger.ms", "10000"}};

TEST_F(KafkaClientTest, ASynchronousBatchIsSentWithoutLingering) {
  // The mode is what counts: this client has the same ten seconds of linger as the asynchronous
  // one in the next test, but needs no Hurry.
  auto client = NewClient({{"is_sync", true}}, kLongLinger);
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, Body(1)));
  ASSERT_TRUE(outcomes_.WaitFor(1, 5s)) << "the batch lingered";
  EXPECT_TRUE(outcomes_.outcomes()[0].status.ok()) << outcomes_.outcomes()[0].status.message();
}

TEST_F(KafkaClientTest, HurrySendsWhatLingers) {
  auto client = NewClient({}, kLongLinger);
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, Body(1)));
  // Without this call the asynchronous batch would stay in the producer for the full ten seconds,
  // and the wait below would give up after five.
  client->Hurry();
  ASSERT_TRUE(outcomes_.WaitFor(1, 5s)) << "the batch lingered";
  EXPECT_TRUE(outcomes_.outcomes()[0].status.ok()) << outcomes_.outcomes()[0].status.message();
}

// --- Quit -------------------------------------------------------------------

TEST_F(KafkaClientTest, AfterQuitBatchesComeBackStoppedAndASecondQuitDoesNothing) {
  for (bool is_sync : {false, true}) {
    SCOPED_TRACE(is_sync);
    CapturedLog::Get().Clear();
    OutcomeRecorder outcomes;
    auto client = NewClient({{"is_sync", is_sync}}, {}, "", &outcomes);
    ASSERT_TRUE(client->Start().ok());
    client->Send(MakeBatch(1, Body(1)));
    // The first batch has to be finished before Quit, so that the outcomes below are known by
    // position: index 0 is batch 1 and index 1 is the refused batch 2.
    ASSERT_TRUE(outcomes.WaitFor(1));
    client->Quit();
    EXPECT_FALSE(client->running());
    client->Send(MakeBatch(2, Body(2)));
    auto given_back = outcomes.outcomes();
    ASSERT_EQ(given_back.size(), 2u);
    EXPECT_EQ(given_back[1].status.code(), StatusCode::kStopped);
    EXPECT_EQ(given_back[1].batch.body, Body(2));
    client->Quit();
    // A reporter that has quit is not started again.
    EXPECT_TRUE(client->Start().ok());
    EXPECT_FALSE(client->running());
    // This client is the last user of its producer, so destroying it closes the producer, and the
    // line it logs is there when reset returns.
    client.reset();
    // Synchronous and asynchronous files share producers, and each producer
    // says when it has closed.
    EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed.").size(), 1u);
  }
}

TEST_F(KafkaClientTest, ClosingAfterQuitDeliversEveryPendingBatch) {
  auto client = NewClient({}, kLongLinger);
  ASSERT_TRUE(client->Start().ok());
  std::vector<std::string> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(Body(i));
    client->Send(MakeBatch(i + 1, Body(i)));
  }
  // linger.ms still holds the batches; Quit must not drop them.
  client->Quit();
  // Outcomes still reach the recorder after Quit, as long as the client object exists. Five
  // seconds is less than the linger time, so Quit must also have set the batches moving.
  ASSERT_TRUE(outcomes_.WaitFor(5, 5s));
  for (const auto& outcome : outcomes_.outcomes()) {
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
  }
  client.reset();  // waits for the close
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed."),
              ElementsAre("kafka producer closed."));
  EXPECT_THAT(ConsumeValues(sent.size()), UnorderedElementsAreArray(sent));
}

TEST_F(KafkaClientTest, ClosingWithTheBrokersDownReportsTheLostBatches) {
  cluster_->SetBrokersDown();
  auto client = NewClient({}, {{"message.timeout.ms", "1500"}});
  ASSERT_TRUE(client->Start().ok());
  for (int i = 0; i < 2; ++i) client->Send(MakeBatch(i + 1, Body(i)));
  // Quit and the destruction follow at once, so the 1.5 s timeout runs out while the client
  // closes. The log is read right after, which requires that the close waits for both failures to
  // be reported.
  client->Quit();
  client.reset();
  // Both are counted; the second falls in the first one's ten seconds.
  EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kError, "Send to kafka error: ").size(), 1u);
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka reporter for file"),
              ElementsAre(HasSubstr("2 batches written, 0 delivered, 2 failed")));
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed."),
              ElementsAre("kafka producer closed."));
}

TEST_F(KafkaClientTest, FactoryBuildsAWorkingReporter) {
  auto made = NewKafkaClient(
      "/var/log/app.log",
      Settings({{"brokers", cluster_->bootstraps()}, {"topic", kTopic}, {"is_sync", true}}), "h1",
      Env(outcomes_));
  // The factory returns either a reporter or an error, and value() may be taken only after this
  // check.
  ASSERT_TRUE(made.ok()) << made.message();
  std::unique_ptr<Client> client = std::move(made).value();
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(3, Body(3)));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  EXPECT_TRUE(outcomes_.outcomes()[0].status.ok());
  client->Quit();
  EXPECT_THAT(ConsumeValues(1), ElementsAre(Body(3)));

  // Settings that the factory refuses give no client at all, unlike a producer that can't be
  // created, which leaves a client that exists but does not run. The message names the file whose
  // settings are wrong.
  auto refused = NewKafkaClient("/var/log/app.log", Settings({{"use_gzip", "x"}, {"acks", 7}}),
                                "h1", Env(outcomes_));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.message(), HasSubstr("/var/log/app.log"));
}

// --- Codecs, acknowledgements and keys ------------------------------------------

// Every event of every body, in order.
std::vector<nlohmann::json> Events(const std::vector<std::string>& bodies) {
  std::vector<nlohmann::json> events;
  for (const auto& body : bodies) {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
    // array. It is then reported with its text and skipped, where an exception would end the test.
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
  // A level is set for zstd alone, so the other codecs run at their defaults.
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
    client->Send(MakeBatch(i + 1, sent.back()));
  }
  // Waits on the client's own counter. A failed batch is never counted as a success, so it shows
  // as a timeout with the number that got through.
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
    // The same idea as in the gzip test: framing puts uncompressed data above the sum of the
    // bodies, and each real codec must bring it below a third of that sum.
    EXPECT_GT(consumed->received_bytes, static_cast<int64_t>(sent_bytes));
  } else {
    EXPECT_LT(consumed->received_bytes, static_cast<int64_t>(sent_bytes / 3));
  }
}

INSTANTIATE_TEST_SUITE_P(Codecs, KafkaCodecTest,
                         ::testing::Values("none", "gzip", "snappy", "lz4", "zstd"));

// Idempotence turned off beside "all" is a choice the client takes and the
// brokers serve; so is the longest client id the checks accept.
TEST_F(KafkaClientTest, EveryAcksSettingDelivers) {
  // The position in this list becomes part of the topic name. With acks 0 the broker sends no
  // answer, so a success there means that the message was sent, and the consumer below is the
  // proof that it arrived.
  const std::vector<nlohmann::json> choices = {
      {{"acks", 0}},
      {{"acks", 1}},
      {{"acks", "all"}},
      {{"acks", "all"}, {"kafka_options", {{"enable.idempotence", false}}}},
      {{"acks", "all"}, {"kafka_options", {{"client.id", std::string(32767, 'c')}}}},
  };
  for (size_t i = 0; i < choices.size(); ++i) {
    for (bool is_sync : {false, true}) {
      // Cut to 80 characters because one choice contains a client id of 32767.
      SCOPED_TRACE(choices[i].dump().substr(0, 80) + (is_sync ? " sync" : " async"));
      // Each choice and mode gets its own topic, so the consumer finds the five batches of that
      // round and no others.
      const std::string topic = "acks-" + std::to_string(i) + (is_sync ? "-sync" : "-async");
      ASSERT_TRUE(cluster_->CreateTopic(topic, 2).ok());
      nlohmann::json settings = choices[i];
      settings["is_sync"] = is_sync;
      settings["topic"] = topic;
      auto client = NewClient(settings);
      ASSERT_TRUE(client->Start().ok());
      std::vector<std::string> sent;
      for (int b = 0; b < 5; ++b) {
        sent.push_back(Body(b));
        client->Send(MakeBatch(b + 1, Body(b)));
      }
      ASSERT_TRUE(WaitFor([&] { return client->succeed() == sent.size(); }));
      EXPECT_EQ(client->errors_count(), 0u);
      // Six messages are asked for and five expected: the extra one gives a duplicate the chance
      // to show.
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
  // The host name is the last argument of NewClient here; with "key" set to "host" it becomes the
  // message key, and the file name plays no part in it.
  auto c = NewClient({{"key", "host"}, {"file_name", "/var/log/c.log"}}, {}, "host-7");
  EXPECT_EQ(a->message_key(), "/var/log/a.log");
  EXPECT_EQ(c->message_key(), "host-7");
  for (auto* client : {a.get(), b.get(), c.get()}) ASSERT_TRUE(client->Start().ok());
  for (int i = 0; i < kBatches; ++i) {
    for (auto* client : {a.get(), b.get(), c.get()}) client->Send(MakeBatch(i + 1, Body(i)));
  }
  for (auto* client : {a.get(), b.get(), c.get()}) {
    // Waits on the counters because the three clients share the fixture's recorder and use the
    // same batch numbers.
    ASSERT_TRUE(WaitFor([&] { return client->succeed() == kBatches; }));
  }
  auto consumed = kafka_mock::Consume(cluster_->bootstraps(), kTopic,
                                      {.partitions = kPartitions, .count = 3 * kBatches});
  ASSERT_TRUE(consumed.ok()) << consumed.message();
  std::map<std::string, std::set<int32_t>> partitions_by_key;
  std::map<std::string, int> messages_by_key;
  for (const auto& message : consumed->messages) {
    // These messages need a key, the opposite of what ConsumeValues expects.
    ASSERT_TRUE(message.has_key);
    partitions_by_key[message.key].insert(message.partition);
    ++messages_by_key[message.key];
  }
  EXPECT_EQ(messages_by_key, (std::map<std::string, int>{
                                 {"/var/log/a.log", kBatches},
                                 {"/var/log/b.log", kBatches},
                                 {"host-7", kBatches}}));
  for (const auto& [key, partitions] : partitions_by_key) {
    // One partition per key is what is promised. Two keys may still fall on the same partition, so
    // the sets are not compared with each other.
    EXPECT_EQ(partitions.size(), 1u) << key;
  }
}

// --- Shared producers -------------------------------------------------------------

TEST_F(KafkaClientTest, FilesWithTheSameBrokersAndSettingsShareOneProducer) {
  // The registry serves the whole process, so the test compares with its size at the start and not
  // with fixed numbers.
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

  // Null handles would be equal to each other, so the comparison below means something only if the
  // first handle is not null.
  ASSERT_NE(same[0]->producer_handle(), nullptr);
  for (auto& client : same) EXPECT_EQ(client->producer_handle(), same[0]->producer_handle());
  EXPECT_NE(gzip->producer_handle(), same[0]->producer_handle());
  EXPECT_NE(options->producer_handle(), same[0]->producer_handle());
  EXPECT_NE(options->producer_handle(), gzip->producer_handle());
  // Three new producers for six clients: one for the four files with equal settings, one for gzip
  // and one for the other client.id.
  EXPECT_EQ(ProducerRegistry::Get().size(), before + 3);

  std::vector<std::string> sent;
  // From here on the list holds all six clients, so the loops below cover them and a single
  // clear() destroys them together.
  same.push_back(std::move(gzip));
  same.push_back(std::move(options));
  for (size_t i = 0; i < same.size(); ++i) {
    sent.push_back(Body(static_cast<int>(i)));
    same[i]->Send(MakeBatch(i + 1, Body(static_cast<int>(i))));
  }
  // A success is counted just before its outcome is handed over.
  ASSERT_TRUE(outcomes_.WaitFor(same.size()));
  for (auto& client : same) {
    ASSERT_TRUE(WaitFor([&] { return client->succeed() == 1; }));
    EXPECT_EQ(client->total(), 1u);
  }
  // Ids keeps repeats, so six numbers, each once, also rules out a batch reported twice on a
  // shared producer.
  EXPECT_THAT(Ids(outcomes_.outcomes()), UnorderedElementsAreArray({1u, 2u, 3u, 4u, 5u, 6u}));
  EXPECT_THAT(ConsumeValues(sent.size()), UnorderedElementsAreArray(sent));
  // A producer closes when its last client goes. The size of the registry and the three log lines
  // are read at once, so each close must have finished before clear() returns.
  same.clear();
  EXPECT_EQ(ProducerRegistry::Get().size(), before);
  EXPECT_EQ(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed.").size(), 3u);
}

// The count comes from the client's statistics, here every 100 ms.
TEST_F(KafkaClientTest, ConnectedBrokersFollowTheConnectionsUpAndDown) {
  auto client = NewClient({}, {{"statistics.interval.ms", "100"}});
  // -1 means that there is no count to give, which is the case before Start and after Quit. It
  // differs from 0, a running client with no connection.
  EXPECT_EQ(client->ConnectedBrokers(), -1);
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, Body(1)));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  // Polled because the number changes only when the next statistics arrive, up to 100 ms after the
  // connection itself changed.
  EXPECT_TRUE(WaitFor([&] { return client->ConnectedBrokers() == 1; }))
      << client->ConnectedBrokers();
  cluster_->SetBrokersDown();
  EXPECT_TRUE(WaitFor([&] { return client->ConnectedBrokers() == 0; }))
      << client->ConnectedBrokers();
  cluster_->SetBrokersUp();
  client->Send(MakeBatch(2, Body(2)));
  EXPECT_TRUE(WaitFor([&] { return client->ConnectedBrokers() == 1; }))
      << client->ConnectedBrokers();
  client->Quit();
  EXPECT_EQ(client->ConnectedBrokers(), -1);
}

TEST_F(KafkaClientTest, AFileThatQuitsLeavesTheOthersSendingAndItsOwnBatchesStillArrive) {
  OutcomeRecorder staying_outcomes;
  auto stays = NewClient({{"file_name", "/var/log/stays.log"}}, {}, "", &staying_outcomes);
  auto leaves = NewClient({{"file_name", "/var/log/leaves.log"}});
  ASSERT_TRUE(stays->Start().ok());
  ASSERT_TRUE(leaves->Start().ok());
  // The test is about a shared producer, so it has no meaning if the two clients were given
  // separate ones.
  ASSERT_EQ(stays->producer_handle(), leaves->producer_handle());

  constexpr int kStaying = 300;
  constexpr int kLeaving = 10;
  std::vector<std::string> staying;
  // Filled before the thread starts and not changed afterwards, so the thread and this one can
  // both read it without a lock.
  for (int i = 0; i < kStaying; ++i) staying.push_back(Body(1000 + i));
  std::thread sender([&] {
    for (int i = 0; i < kStaying; ++i) stays->Send(MakeBatch(i + 1, staying[i]));
  });
  std::vector<std::string> sent = staying;
  for (int i = 0; i < kLeaving; ++i) {
    sent.push_back(Body(i));
    leaves->Send(MakeBatch(i + 1, Body(i)));
  }
  // The leaving file's batches may still be in the producer when it goes.
  leaves->Quit();
  // Returns while the other file is still using the producer, so the client can't rely on the
  // producer's close to finish its batches. They stay with the producer and are reported later.
  leaves.reset();
  // The producer is still the other file's: it has not closed.
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kInfo, "kafka producer closed."), IsEmpty());
  // Joined before the wait below, so all 300 batches have been handed over and `stays` is used by
  // one thread again.
  sender.join();
  ASSERT_TRUE(staying_outcomes.WaitFor(kStaying)) << staying_outcomes.size();
  EXPECT_EQ(ById(staying_outcomes.outcomes()).size(), static_cast<size_t>(kStaying));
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
  // Its outcomes stopped with the client.
  EXPECT_EQ(outcomes_.size(), 0u);
  // Exactly once each: one more message than sent would show up here.
  EXPECT_THAT(ConsumeValues(sent.size() + 1, 5s), UnorderedElementsAreArray(sent));
}

TEST_F(KafkaClientTest, OutcomesReachTheFileThatSentTheBatch) {
  // The brokers refuse one topic: only the file writing to it fails.
  cluster_->SetTopicError("refused", RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  // Both clients get the same overrides, because different settings would give them separate
  // producers. Three seconds also bounds the wait for the refused topic's failures.
  const std::vector<ProducerSetting> timeout = {{"message.timeout.ms", "3000"}};
  OutcomeRecorder good_outcomes;
  OutcomeRecorder bad_outcomes;
  auto good = NewClient({{"file_name", "/var/log/good.log"}}, timeout, "", &good_outcomes);
  auto bad = NewClient({{"file_name", "/var/log/bad.log"}, {"topic", "refused"}}, timeout, "",
                       &bad_outcomes);
  ASSERT_TRUE(good->Start().ok());
  ASSERT_TRUE(bad->Start().ok());
  // With one producer, the reports of both files come through the same channel, and each must find
  // the client that sent the batch.
  ASSERT_EQ(good->producer_handle(), bad->producer_handle());
  for (int i = 0; i < 4; ++i) good->Send(MakeBatch(i + 1, Body(i)));
  // The numbers 1 to 3 are used by both files, so a mix-up would show as a wrong body: batch 2 is
  // Body(1) for the good file and Body(11) for the bad one.
  for (int i = 0; i < 3; ++i) bad->Send(MakeBatch(i + 1, Body(10 + i)));
  ASSERT_TRUE(good_outcomes.WaitFor(4));
  ASSERT_TRUE(bad_outcomes.WaitFor(3));
  const auto good_by_id = ById(good_outcomes.outcomes());
  ASSERT_EQ(good_by_id.size(), 4u);
  for (const auto& [id, outcome] : good_by_id) {
    EXPECT_TRUE(outcome.status.ok()) << outcome.status.message();
    EXPECT_EQ(outcome.batch.body, Body(static_cast<int>(id) - 1));
  }
  const auto bad_by_id = ById(bad_outcomes.outcomes());
  ASSERT_EQ(bad_by_id.size(), 3u);
  for (const auto& [id, outcome] : bad_by_id) {
    EXPECT_EQ(outcome.status.code(), StatusCode::kError);
    // The text depends on how the client library ends the attempt, so the test asks only that
    // there is one.
    EXPECT_FALSE(outcome.status.message().empty());
    EXPECT_EQ(outcome.batch.body, Body(10 + static_cast<int>(id) - 1));
  }
  EXPECT_EQ(good->succeed(), 4u);
  EXPECT_EQ(bad->errors_count(), 3u);
  // Nothing of either file reached the fixture's sink.
  EXPECT_EQ(outcomes_.size(), 0u);
}

// --- Secrets ------------------------------------------------------------------------

TEST_F(KafkaClientTest, ASaslPasswordShowsNowhere) {
  const std::string password = "pw-9f3a1c77e2d4";
  // The same settings serve three checks: the log of a running client, the masked form of the
  // settings, and the error text for settings that are refused.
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
  client->Send(MakeBatch(1, Body(1)));
  // Whatever the mock cluster makes of the login, the batch gets its outcome.
  ASSERT_TRUE(outcomes_.WaitFor(1));
  // The client is closed before the log is read, so the lines written during the close are
  // searched too.
  client.reset();

  const std::string logged = CapturedLog::Get().All();
  // These two checks give the third its meaning: the masked entry shows that the property was
  // logged, and "SASL" shows that the library's debug output reached the log. Without them an
  // empty log would pass.
  EXPECT_THAT(logged, HasSubstr("sasl.password=***"));
  EXPECT_THAT(logged, HasSubstr("SASL"));
  EXPECT_THAT(logged, Not(HasSubstr(password)));
  EXPECT_THAT(utils::MaskSecrets(settings).dump(), Not(HasSubstr(password)));
  // The copy puts the same text into two properties that are not known to be secret, one a
  // callback that can't be set from text and one with a fixed set of values. The error must
  // describe the problem without quoting the value.
  nlohmann::json refused = settings;
  refused["kafka_options"]["dr_msg_cb"] = password;
  refused["kafka_options"]["sasl.mechanism"] = password;
  Status problem = ValidateKafkaSettings("/var/log/secret.log", utils::HashTable(refused));
  ASSERT_FALSE(problem.ok());
  EXPECT_THAT(problem.message(), Not(HasSubstr(password)));
}

}  // namespace
}  // namespace vorpel::reporters
