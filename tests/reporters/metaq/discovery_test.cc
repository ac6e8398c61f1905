/*
 * Checks how a MetaQ client finds its brokers in ZooKeeper: which topic children count, how master
 * addresses and partition records are parsed, and what reaches the log when a node is missing,
 * malformed or too big. Fixture tests write nodes to one server shared by the suite, then run
 * discovery and compare the brokers, the partition list and the captured log. Some go on to start
 * a client and look at what a test broker received. The two record parsers are also tested alone
 * through parameter tables, and the tests at the end run without the shared server. The captured
 * log is shared by all tests, so those that count its lines clear it first.
 */
#include "reporters/metaq/discovery.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "log_capture.h"
#include "metaq_broker/metaq_broker.h"
#include "outcome_recorder.h"
#include "reporters/metaq/metaq.h"
#include "zookeeper/zookeeper_server.h"

namespace vorpel::reporters::metaq {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::MakeBatch;
using testing::OutcomeRecorder;
using ::testing::Pair;

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialisation leaves sin_port at 0, which makes bind pick a free port; getsockname then
  // reads the chosen port back into the same struct.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket was bound but never listened on, and it is closed by now, so a connection to this
  // port is refused. The struct holds the port in network byte order.
  return ntohs(addr.sin_port);
}

// Fixture for discovery against a running server. The server is started once for the suite, while
// the root path and settings are fresh for each test, so nodes left by one test are not seen by
// another.
class DiscoveryTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new tools::ZooKeeperServer();
    Status started = server_->Start();
    ASSERT_TRUE(started.ok()) << started.message();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    // Tests assert exact line counts, so lines left by an earlier test would break them.
    LogCapture::Get().Clear();
    // Every test works under a root of its own.
    root_ = "/" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name());
    settings_.Set("zk_root", root_).Set("topic", "logs");
  }

  // Writes one node below the test's root. Callers pass deep paths without creating the parents
  // first, and one test writes the same path twice to change its data, so both must keep working
  // in Create. A failed assertion here returns from this helper only; the test itself goes on.
  void Node(const std::string& path, const std::string& data) {
    Status created = server_->Create(root_ + path, data);
    ASSERT_TRUE(created.ok()) << created.message();
  }
  // A publisher child of the topic with its partition record, and its master node.
  void Publisher(const std::string& child, const std::string& record, const std::string& master) {
    Node("/brokers/topics-pub/logs/" + child, record);
    // Only the "-m" suffix is cut: "3-m" gives id "3" and the path /brokers/ids/3/master. "3-s"
    // stays whole and gets /brokers/ids/3-s/master, so a slave's address cannot overwrite that of
    // the master with the same number.
    std::string id = child.ends_with("-m") ? child.substr(0, child.size() - 2) : child;
    Node("/brokers/ids/" + id + "/master", master);
  }
  // The topic's children in the order the server returns them. ZooKeeper promises no order for
  // children, so a test that checks partition order has to ask for it.
  std::vector<std::string> Listing() {
    return server_->Children(root_ + "/brokers/topics-pub/logs");
  }

  // Leaves the wait at its default; the tests without a server pass a short one instead.
  Result<MetaqInfo> Discover() { return GetMetaQInfoFromZK(settings_, {server_->hosts()}); }

  // Static because the suite-level set-up and tear-down are static and run without a fixture
  // object.
  static tools::ZooKeeperServer* server_;
  std::string root_;
  utils::HashTable settings_;
};

tools::ZooKeeperServer* DiscoveryTest::server_ = nullptr;

TEST_F(DiscoveryTest, ReadsMastersOnlyAndGroupsPartitionsInListingOrder) {
  Publisher("3-m", R"({"broker":"3-m","numParts":2})", "meta://10.0.0.5:8123");
  // The slave has its own address and a different partition count, so reading it by mistake would
  // show up in the brokers or as extra partitions.
  Publisher("3-s", R"({"broker":"3-s","numParts":5})", "meta://10.0.0.6:8123");
  Publisher("4-m", R"({"broker":"4-m","numParts":1})", "meta://127.0.0.1:8124");

  auto info = Discover();
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_THAT(info->brokers, ElementsAre(Pair("3", "10.0.0.5:8123"), Pair("4", "127.0.0.1:8124")));

  // Partitions of one broker stay together and count up from 0, so numParts 2 for "3" gives 3-0
  // and 3-1. Which broker comes first depends on the listing, so the expected list is built from
  // it.
  std::vector<Partition> expected;
  for (const auto& child : Listing()) {
    if (child == "3-m") expected.insert(expected.end(), {{"3", "0", "3-0"}, {"3", "1", "3-1"}});
    if (child == "4-m") expected.push_back({"4", "0", "4-0"});
  }
  EXPECT_EQ(info->partition_list, expected);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "failed"), 0);
}

TEST_F(DiscoveryTest, RemovesOnlyTheExactMetaPrefixFromTheHost) {
  Publisher("1-m", R"({"numParts":1})", "meta://meta.example:1");
  Publisher("2-m", R"({"numParts":1})", "metahost:2");

  auto info = Discover();
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_THAT(info->brokers, ElementsAre(Pair("1", "meta.example:1"), Pair("2", "metahost:2")));
}

struct AddressCase {
  const char* name;
  std::string record;
  std::optional<std::string> address;  // none: not a broker address
};
// GoogleTest finds this overload by argument-dependent lookup and prints the case name instead of
// the raw bytes of the struct.
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class BrokerAddressTest : public ::testing::TestWithParam<AddressCase> {};

TEST_P(BrokerAddressTest, Reads) {
  const AddressCase& c = GetParam();
  auto address = BrokerAddress(c.record);
  if (!c.address) {
    // The streamed part is evaluated only when the assertion fails, that is when address is ok, so
    // the dereference never touches a result without a value.
    EXPECT_FALSE(address.ok()) << *address;
  } else {
    ASSERT_TRUE(address.ok()) << address.message();
    EXPECT_EQ(*address, *c.address);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Records, BrokerAddressTest,
    ::testing::Values(
        AddressCase{"Name", "meta://broker-1.example_x:8123", "broker-1.example_x:8123"},
        AddressCase{"NoPrefix", "10.0.0.5:1", "10.0.0.5:1"},
        AddressCase{"IPv6", "meta://[::1]:65535", "[::1]:65535"},
        AddressCase{"Empty", "", std::nullopt},
        AddressCase{"OnlyPrefix", "meta://", std::nullopt},
        AddressCase{"NoPort", "meta://broker", std::nullopt},
        AddressCase{"EmptyPort", "meta://broker:", std::nullopt},
        AddressCase{"NoHost", "meta://:8123", std::nullopt},
        AddressCase{"PortZero", "meta://broker:0", std::nullopt},
        AddressCase{"PortTooLarge", "meta://broker:65536", std::nullopt},
        AddressCase{"PortNotDecimal", "meta://broker:http", std::nullopt},
        AddressCase{"PortSigned", "meta://broker:+80", std::nullopt},
        AddressCase{"OtherScheme", "meta:/x:5", std::nullopt},
        AddressCase{"BlankInHost", "meta://a b:1", std::nullopt},
        AddressCase{"LineFeedInHost", "meta://a\nb:1", std::nullopt},
        AddressCase{"NulInHost", std::string("meta://a\0b:1", 12), std::nullopt},
        AddressCase{"UnclosedIPv6", "meta://[::1:80", std::nullopt},
        AddressCase{"IPv6WithoutPort", "meta://[::1]", std::nullopt},
        AddressCase{"HostTooLong", "meta://" + std::string(254, 'h') + ":1", std::nullopt},
        AddressCase{"HostAtTheBound", "meta://" + std::string(253, 'h') + ":1",
                    std::string(253, 'h') + ":1"}),
    [](const auto& info) { return std::string(info.param.name); });

// One broker's bad master record costs that broker only: discovery keeps the
// others, and a file's client starts and delivers to them.
TEST_F(DiscoveryTest, BadMasterRecordIsSkippedWithAWarningAndTheOthersAreUsed) {
  tools::MetaqTestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  // Each bad record fails differently: "garbage" has no port, 99999 is above 65535, and the last
  // has a blank and a line feed in its host.
  Publisher("3-m", R"({"numParts":2})", "meta://garbage");
  Publisher("4-m", R"({"numParts":1})", "meta://" + broker.address());
  Publisher("5-m", R"({"numParts":3})", "meta://127.0.0.1:99999");
  Publisher("6-m", R"({"numParts":1})", "meta://a b\n[ERROR] forged:1");

  auto info = Discover();
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_THAT(info->brokers, ElementsAre(Pair("4", broker.address())));
  // A skipped broker loses its partitions too: the two of "3", the three of "5" and the one of "6"
  // are absent, although their partition records are valid.
  EXPECT_EQ(info->partition_list, (std::vector<Partition>{{"4", "0", "4-0"}}));
  auto& log = LogCapture::Get();
  for (const char* id : {"3", "5", "6"}) {
    EXPECT_EQ(log.Count(log::Level::kWarning, "metaq master record " + root_ + "/brokers/ids/" +
                                                  id + "/master skipped: "),
              1)
        << id;
  }
  // The warning names the node but must not repeat the record's text, since a line feed in it
  // would make the rest look like a log entry of its own.
  for (const auto& line : log.Lines()) EXPECT_EQ(line.message.find("forged"), std::string::npos);

  auto settings = std::make_shared<utils::HashTable>();
  settings->Set("zk_root", root_).Set("topic", "logs");
  // Declared before the client, so it is destroyed after it and outlives the client that reports
  // to it.
  OutcomeRecorder outcomes;
  auto client = NewMetaqClient(settings, {server_->hosts()}, outcomes.Env());
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, "[\"a\"]"));
  // Outcomes may arrive after Send returns, so the test waits for this one before it stops the
  // client.
  ASSERT_TRUE(outcomes.WaitFor(1));
  EXPECT_TRUE(outcomes.Outcomes()[0].status.ok()) << outcomes.Outcomes()[0].status.message();
  client->Quit();
  ASSERT_EQ(broker.Received().size(), 1u);
  EXPECT_EQ(broker.Received()[0].body, "[\"a\"]");
}

struct RecordCase {
  const char* name;
  std::string record;
  // Signed, because a negative count decodes as it stands; discovery is what turns it into no
  // partitions.
  std::optional<int64_t> parts;  // none: not decodable
};
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class PartitionRecordTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(PartitionRecordTest, Decodes) {
  const RecordCase& c = GetParam();
  auto parts = DecodePartitionRecord(c.record);
  if (!c.parts) {
    EXPECT_FALSE(parts.ok()) << *parts;
  } else {
    ASSERT_TRUE(parts.ok()) << parts.message();
    EXPECT_EQ(*parts, c.parts);
  }
}

// A missing numParts reads as 0, but a member of the wrong type fails the record, even when it is
// only the broker name. 100000000000 fits the result type and is still refused. The nesting limit
// is 16 levels with the outer object counted: 1 + 15 arrays pass, 1 + 16 do not. Brackets inside a
// string do not count, and the escaped quote in the last case checks that the scan does not take
// it for the end of the string.
INSTANTIATE_TEST_SUITE_P(
    Records, PartitionRecordTest,
    ::testing::Values(
        RecordCase{"Full", R"({"broker":"3-m","numParts":4})", 4},
        RecordCase{"OtherMembersIgnored", R"({"numParts":2,"extra":[1]})", 2},
        RecordCase{"MissingNumParts", R"({"broker":"3-m"})", 0}, RecordCase{"EmptyObject", "{}", 0},
        RecordCase{"Negative", R"({"numParts":-3})", -3},
        RecordCase{"NotJson", "not json", std::nullopt}, RecordCase{"Empty", "", std::nullopt},
        RecordCase{"Array", "[1,2]", std::nullopt},
        RecordCase{"NumPartsAsText", R"({"numParts":"2"})", std::nullopt},
        RecordCase{"NumPartsFraction", R"({"numParts":2.5})", std::nullopt},
        RecordCase{"BrokerNotText", R"({"broker":3,"numParts":1})", std::nullopt},
        RecordCase{"AbsurdCount", R"({"numParts":100000000000})", std::nullopt},
        RecordCase{"NestedToTheLimit",
                   R"({"numParts":2,"x":)" + std::string(15, '[') + std::string(15, ']') + "}", 2},
        RecordCase{"NestedPastTheLimit",
                   R"({"numParts":2,"x":)" + std::string(16, '[') + std::string(16, ']') + "}",
                   std::nullopt},
        RecordCase{"NestedFarPastTheLimit", std::string(100000, '[') + std::string(100000, ']'),
                   std::nullopt},
        RecordCase{
            "BracketsInTextAreNotNesting",
            R"({"numParts":3,"broker":")" + std::string(40, '[') + R"(\"{{{{{{{{{{{{{{{{{{{{"})",
            3}),
    [](const auto& info) { return std::string(info.param.name); });

// Three ways for a broker to end up with no partitions: a record that cannot be decoded, a count
// of zero and a negative count. In each case the address is good, so the broker stays in the list.
TEST_F(DiscoveryTest, UndecodableRecordIsLoggedAndTheBrokerKeptWithoutPartitions) {
  Publisher("3-m", "not json", "meta://127.0.0.1:1");
  Publisher("4-m", R"({"numParts":0})", "meta://127.0.0.1:2");
  Publisher("6-m", R"({"numParts":-2})", "meta://127.0.0.1:3");

  auto info = Discover();
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_THAT(info->brokers, ElementsAre(Pair("3", "127.0.0.1:1"), Pair("4", "127.0.0.1:2"),
                                         Pair("6", "127.0.0.1:3")));
  EXPECT_THAT(info->partition_list, IsEmpty());
  // The error line quotes the record's text, here "not json".
  EXPECT_EQ(
      LogCapture::Get().Count(log::Level::kError, "failed unmarshal from zookeeper not json: "), 1);
}

TEST_F(DiscoveryTest, OversizedNodesAreRefusedUnreadAndLogged) {
  // The padding alone is as long as the limit, so whatever is put around it makes the node too
  // large.
  std::string padding(kMaxZooKeeperNode, 'x');
  // This is well-formed JSON, so size is the only reason to refuse it. An unread partition record
  // costs the broker its partitions but not its entry; an unread master record, as for "4" below,
  // drops the broker altogether.
  Publisher("3-m", R"({"numParts":2,"pad":")" + padding + R"("})", "meta://127.0.0.1:1");
  Publisher("4-m", R"({"numParts":1})", "meta://" + padding);
  Publisher("5-m", R"({"numParts":1})", "meta://127.0.0.1:5");

  auto info = Discover();
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_THAT(info->brokers, ElementsAre(Pair("3", "127.0.0.1:1"), Pair("5", "127.0.0.1:5")));
  EXPECT_EQ(info->partition_list, (std::vector<Partition>{{"5", "0", "5-0"}}));
  auto& log = LogCapture::Get();
  // The path in the message tells which read failed: the topic child for "3", the master node for
  // "4".
  EXPECT_EQ(log.Count(log::Level::kError,
                      "failed get metaq master " + root_ + "/brokers/topics-pub/logs/3-m: "),
            1);
  EXPECT_EQ(
      log.Count(log::Level::kError, "failed get metaq master " + root_ + "/brokers/ids/4/master: "),
      1);
  EXPECT_EQ(log.Count(log::Level::kError, "is larger than 65536 bytes"), 2);
}

TEST_F(DiscoveryTest, BrokerWithoutMasterNodeIsLoggedAndSkipped) {
  // Written with Node rather than Publisher, so that no master node exists for this child.
  Node("/brokers/topics-pub/logs/7-m", R"({"numParts":3})");
  Publisher("8-m", R"({"numParts":1})", "meta://127.0.0.1:8");
  Node("/brokers/topics-pub/logs/-m", R"({"numParts":1})");

  auto info = Discover();
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_THAT(info->brokers, ElementsAre(Pair("8", "127.0.0.1:8")));
  // Neither the three partitions of "7" nor the one of "-m" may appear, because their brokers have
  // no address.
  EXPECT_EQ(info->partition_list, (std::vector<Partition>{{"8", "0", "8-0"}}));
  auto& log = LogCapture::Get();
  EXPECT_EQ(
      log.Count(log::Level::kError, "failed get metaq master " + root_ + "/brokers/ids/7/master: "),
      1);
  // The child "-m" has an empty id: its master path is read like any other (and is no valid path).
  EXPECT_EQ(
      log.Count(log::Level::kError, "failed get metaq master " + root_ + "/brokers/ids//master: "),
      1);
}

// Nothing was written under this root, so listing the topic itself fails, and the error has to
// name the path. Compare the next test, where the topic exists but has no master: that is a
// success with empty lists.
TEST_F(DiscoveryTest, TopicWithoutPublishersFailsWithTheClientError) {
  auto info = Discover();
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.message(), HasSubstr(root_ + "/brokers/topics-pub/logs"));
}

TEST_F(DiscoveryTest, NoMasterChildrenGiveAnEmptyResult) {
  Publisher("3-s", R"({"numParts":2})", "meta://127.0.0.1:1");
  auto info = Discover();
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_THAT(info->brokers, IsEmpty());
  EXPECT_THAT(info->partition_list, IsEmpty());
}

TEST_F(DiscoveryTest, ClientProgressGoesToTheLogAtDebugLevel) {
  Publisher("3-m", R"({"numParts":1})", "meta://127.0.0.1:1");
  ASSERT_TRUE(Discover().ok());
  auto lines = LogCapture::Get().Lines();
  bool session = std::any_of(lines.begin(), lines.end(), [](const auto& l) {
    // Leaving out the first letter matches both "Session" and "session".
    return l.level == log::Level::kDebug && l.message.find("ession") != std::string::npos;
  });
  EXPECT_TRUE(session) << "no session progress from the ZooKeeper client in the log";
}

TEST_F(DiscoveryTest, NewMetaqClientDeliversToTheDiscoveredBroker) {
  tools::MetaqTestBroker broker;
  ASSERT_TRUE(broker.Start().ok());
  Publisher("9-m", R"({"broker":"9-m","numParts":2})", "meta://" + broker.address());
  auto settings = std::make_shared<utils::HashTable>();
  settings->Set("zk_root", root_).Set("topic", "logs");

  OutcomeRecorder outcomes;
  auto client = NewMetaqClient(settings, {server_->hosts()}, outcomes.Env());
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, "[\"a\"]"));
  // A second batch is needed to show that the client moves on to the next partition: with two
  // partitions, the first batch goes to "0" and the second to "1".
  client->Send(MakeBatch(2, "[\"b\"]"));
  ASSERT_TRUE(outcomes.WaitFor(2));
  for (const auto& outcome : outcomes.Outcomes()) EXPECT_TRUE(outcome.status.ok());
  client->Quit();
  auto puts = broker.Received();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].partition, "0");
  EXPECT_EQ(puts[1].partition, "1");
  EXPECT_EQ(puts[1].body, "[\"b\"]");
}

// Files of one ensemble, root and topic share one discovery while any of them
// lives: a broker moved meanwhile is seen only once they have all gone.
TEST_F(DiscoveryTest, FilesOfOneTopicShareTheirDiscoveryWhileAnyOfThemLives) {
  tools::MetaqTestBroker before;
  tools::MetaqTestBroker after;
  ASSERT_TRUE(before.Start().ok());
  ASSERT_TRUE(after.Start().ok());
  Publisher("9-m", R"({"numParts":1})", "meta://" + before.address());
  OutcomeRecorder outcomes;
  // Starts a client for one file, sends one batch and waits for its outcome. With only one batch
  // under way at a time, the last outcome is the one just sent. The count taken first serves as
  // the batch id too: the first file sends batch 0 and waits for 1 outcome, the second sends batch
  // 1 and waits for 2. EXPECT is used because ASSERT cannot return from a lambda that yields a
  // value.
  auto file = [&](const std::string& name) {
    auto settings = std::make_shared<utils::HashTable>();
    settings->Set("zk_root", root_).Set("topic", "logs").Set("file_name", name);
    auto client = NewMetaqClient(settings, {server_->hosts()}, outcomes.Env());
    EXPECT_TRUE(client->Start().ok());
    // Hides the outer broker of the same name; inside the lambda this is the number of outcomes so
    // far.
    const size_t before = outcomes.Count();
    client->Send(MakeBatch(before, "[\"" + name + "\"]"));
    EXPECT_TRUE(outcomes.WaitFor(before + 1));
    EXPECT_TRUE(outcomes.Outcomes().back().status.ok());
    return client;
  };

  auto first = file("first");
  // Moves the broker while the first client is alive, so the second must still deliver to the old
  // address.
  Node("/brokers/ids/9/master", "meta://" + after.address());
  auto second = file("second");
  first->Quit();
  second->Quit();
  // Quit alone leaves the client objects in place. Both are released here so that the third client
  // has to read the moved record.
  first.reset();
  second.reset();
  auto third = file("third");
  third->Quit();

  auto bodies = [](const tools::MetaqTestBroker& broker) {
    std::vector<std::string> found;
    for (const auto& put : broker.Puts()) found.push_back(put.body);
    return found;
  };
  EXPECT_THAT(bodies(before), ElementsAre("[\"first\"]", "[\"second\"]"));
  EXPECT_THAT(bodies(after), ElementsAre("[\"third\"]"));
  // The first two clients also shared a single connection to the broker.
  EXPECT_EQ(before.ConnectionsAccepted(), 1);
}

TEST(DiscoveryUnreachableTest, UnreachableEnsembleFailsWithinTheWaitAndLogsLittle) {
  LogCapture::Get().Clear();
  utils::HashTable settings;
  settings.Set("zk_root", "/r").Set("topic", "logs");
  auto started = std::chrono::steady_clock::now();
  // The short wait keeps the test quick. The bound of 15 s below is far wider, so a slow machine
  // does not fail it.
  auto info = GetMetaQInfoFromZK(settings, {"127.0.0.1:" + std::to_string(ClosedPort())}, 1500ms);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(info.ok());
  EXPECT_THAT(info.message(), HasSubstr("zookeeper"));
  EXPECT_LT(took, 15s);
  // The client retries many times a second; the log gets a handful of lines, not one per
  // retry. (The limiter is process-wide: this test runs before others that reach no ensemble.)
  int errors = 0;
  // The comparison adds 1 for an error line and 0 for any other.
  for (const auto& line : LogCapture::Get().Lines()) errors += line.level == log::Level::kError;
  EXPECT_GE(errors, 1);
  EXPECT_LE(errors, 5);
}

TEST(DiscoveryUnreachableTest, NewMetaqClientWithoutZooKeeperFailsItsBatches) {
  LogCapture::Get().Clear();
  auto settings = std::make_shared<utils::HashTable>();
  settings->Set("zk_root", "/r").Set("topic", "logs");
  OutcomeRecorder outcomes;
  auto client =
      NewMetaqClient(settings, {"127.0.0.1:" + std::to_string(ClosedPort())}, outcomes.Env());
  // Discovery runs while the client is being created, so its failure is in the log before Start is
  // called.
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "zookeeper [127.0.0.1:"), 1);
  // Start succeeds even though discovery failed. The failure is reported through Fault and through
  // the outcome of the batch, so a caller must not take a good Start as proof that brokers were
  // found.
  EXPECT_TRUE(client->Start().ok());
  EXPECT_THAT(client->Fault(), HasSubstr("discovery failed"));
  client->Send(MakeBatch(1, "[1]"));
  // There is no wait here: with no broker to send to, the batch must have failed by the time Send
  // returns.
  ASSERT_EQ(outcomes.Count(), 1u);
  EXPECT_EQ(outcomes.Outcomes()[0].status.code(), StatusCode::kError);
  EXPECT_THAT(outcomes.Outcomes()[0].status.message(), HasSubstr("discovery failed"));
  client->Quit();
}

TEST(DiscoveryUnreachableTest, EmptyHostListFails) {
  utils::HashTable settings;
  auto info = GetMetaQInfoFromZK(settings, {""}, 500ms);
  EXPECT_FALSE(info.ok());
}

// The limiter is process-wide and keyed by the reporting function: this test
// uses function names of its own.
TEST(ZooKeeperLogTest, ProgressAtDebugFailuresAtErrorRepeatsHeldBack) {
  auto& log = LogCapture::Get();
  log.Clear();
  // A client log line carries time, process and thread, then level@function@line, then the
  // message. The callback maps the level, drops everything before the message and removes the
  // final line feed.
  ZooKeeperLogCallback(
      "2026-12-15 02:40:00,123:77(0x7f):ZOO_INFO@limiter_test_progress@2500: initiated connection "
      "to server "
      "127.0.0.1:2181\n");
  // Five identical errors from one function must leave a single line in the log.
  for (int i = 0; i < 5; ++i) {
    ZooKeeperLogCallback(
        "2026-12-15 02:40:00,200:77(0x7f):ZOO_ERROR@limiter_test_error@2200: Socket "
        "[127.0.0.1:2181] zk retcode=-4, errno=111(Connection refused): server refused\n");
  }
  ZooKeeperLogCallback(
      "2026-12-15 02:40:00,300:77(0x7f):ZOO_WARN@limiter_test_warning@2100: Exceeded deadline by "
      "12ms\n");

  EXPECT_EQ(log.Count(log::Level::kDebug, "initiated connection to server 127.0.0.1:2181"), 1);
  EXPECT_EQ(log.Count(log::Level::kError, "Socket [127.0.0.1:2181] zk retcode=-4"), 1);
  // ZOO_WARN is logged as an error too, not as a warning.
  EXPECT_EQ(log.Count(log::Level::kError, "Exceeded deadline by 12ms"), 1);
  for (const auto& line : log.Lines()) {
    EXPECT_EQ(line.message.find('\n'), std::string::npos) << line.message;
    EXPECT_EQ(line.message.find("ZOO_"), std::string::npos) << line.message;
  }
}

}  // namespace
}  // namespace vorpel::reporters::metaq
