// A file's Kafka settings: how they become producer properties, what is
// refused and with which message, which combinations the client cannot make
// a producer of, and how secrets stay out of sight. Nothing here connects
// anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "reporters/kafka/settings.h"
#include "reporters/kafka/shared_producer.h"
#include "utils/secrets.h"

namespace vorpel::reporters {
namespace {

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

// Feeds one file's Kafka settings, written as JSON, to the settings readers and checks what comes
// out: an ordered property list, the broker list, the message key, the secret values, or problem
// messages. ReadKafkaSettings gives the parsed result, KafkaSettingsProblems the single problems,
// and ValidateKafkaSettings one status that joins them. Property lists then go on to the creation
// checks, which find combinations that pass one by one but that the client cannot make a producer
// of. The last tests cover the masking of secrets in displayed settings and messages. The tests
// share no mutable state, so their order does not matter.
constexpr const char* kFile = "/var/log/app/app.log";

// Lets a case be written as a JSON literal while the readers get the HashTable they take.
utils::HashTable Table(const nlohmann::json& object) { return utils::HashTable(object); }

// The value librdkafka is given last for a property, if any.
std::optional<std::string> Property(const KafkaFileSettings& settings, const std::string& name) {
  // Stays empty when the property is not in the list at all. That is a different result from a
  // property listed with some value, and several tests below rely on the difference.
  std::optional<std::string> value;
  for (const auto& property : settings.properties) {
    // There is no break at the first match, because a name can be in the list twice: once from the
    // agent's own properties and once from kafka_options. The later entry has to replace the
    // earlier one here, as it does in the client.
    if (property.name == name) value = property.value;
  }
  return value;
}

// For settings that must be accepted. It returns a value, so it cannot use ASSERT, which needs a
// void function; a refusal is recorded as a failure and the caller goes on with default settings
// instead of dereferencing a failed result.
KafkaFileSettings ReadOk(const nlohmann::json& object) {
  auto read = ReadKafkaSettings(kFile, Table(object));
  EXPECT_TRUE(read.ok()) << object << ": " << read.message();
  return read.ok() ? *read : KafkaFileSettings{};
}

TEST(KafkaFileSettingsTest, WithoutTheNewSettingsTheProducerIsTheOneOfBefore) {
  // Both values are tried because use_gzip is the one setting here that changes the producer: 1
  // must give the list of ProducerSettings(true), and 0 that of ProducerSettings(false).
  for (int use_gzip : {0, 1}) {
    KafkaFileSettings read =
        ReadOk({{"brokers", "a:1,b:2"}, {"topic", "t"}, {"use_gzip", use_gzip}});
    // The whole lists are compared, so an added property or a changed order fails here as well as
    // a changed value.
    EXPECT_EQ(read.properties, ProducerSettings(use_gzip == 1));
    EXPECT_EQ(read.key, MessageKey::kNone);
    // The text "a:1,b:2" is split at the comma, and the brokers keep the order in which they were
    // written.
    EXPECT_THAT(read.brokers, ElementsAre("a:1", "b:2"));
    EXPECT_THAT(read.secrets, IsEmpty());
  }
}

TEST(KafkaFileSettingsTest, CompressionChoosesTheCodecAndUseGzipCountsOnlyWithoutIt) {
  // An empty level means that compression.level must be missing from the property list, which
  // leaves the client's own default in force.
  struct Case {
    nlohmann::json settings;
    std::string codec;
    std::optional<std::string> level;
  };
  // The pairs show who decides. "none" together with use_gzip 1 stays "none", so compression wins
  // even when it turns compression off. A use_gzip of 2 also gives "none", as 1 is the value that
  // means gzip. A level works with use_gzip too, and the JSON number 3.0 is taken as whole and
  // passed on as "3", not "3.0".
  const std::vector<Case> cases = {
      {{{"use_gzip", 1}}, "gzip", std::nullopt},
      {{{"use_gzip", 2}}, "none", std::nullopt},
      {{{"compression", "lz4"}}, "lz4", std::nullopt},
      {{{"compression", "zstd"}, {"compression_level", 1}}, "zstd", "1"},
      {{{"compression", "snappy"}}, "snappy", std::nullopt},
      {{{"compression", "none"}, {"use_gzip", 1}}, "none", std::nullopt},
      {{{"compression", "zstd"}, {"use_gzip", 1}}, "zstd", std::nullopt},
      {{{"use_gzip", 1}, {"compression_level", 9}}, "gzip", "9"},
      {{{"compression", "gzip"}, {"compression_level", 3.0}}, "gzip", "3"},
  };
  for (const auto& c : cases) {
    KafkaFileSettings read = ReadOk(c.settings);
    // Property returns an optional, and an empty one is unequal to any string, so a codec that was
    // never set fails this comparison too.
    EXPECT_EQ(Property(read, "compression.codec"), c.codec) << c.settings;
    EXPECT_EQ(Property(read, "compression.level"), c.level) << c.settings;
  }
}

TEST(KafkaFileSettingsTest, AcksAllTurnsIdempotenceOn) {
  // The setting is kept as JSON because its type is part of the case: the number 1 and the text
  // "1" must both be taken, and both become the text "1".
  struct Case {
    nlohmann::json acks;
    std::string value;
    bool idempotent;
  };
  const std::vector<Case> cases = {
      {0, "0", false}, {1, "1", false}, {"0", "0", false}, {"1", "1", false}, {"all", "all", true}};
  for (const auto& c : cases) {
    KafkaFileSettings read = ReadOk({{"acks", c.acks}});
    EXPECT_EQ(Property(read, "acks"), c.value) << c.acks;
    // Without acks "all" the property has to be absent, not "false", so that the agent's list says
    // nothing about idempotence. The explicit optional type is needed because the two branches of
    // the conditional must have a common type.
    EXPECT_EQ(Property(read, "enable.idempotence"),
              c.idempotent ? std::optional<std::string>("true") : std::nullopt)
        << c.acks;
  }
  // Empty braces make a null JSON value here, not an empty object. With no settings at all, acks
  // still gets the explicit value "1".
  EXPECT_EQ(Property(ReadOk({}), "acks"), "1");
}

TEST(KafkaFileSettingsTest, AKeyHandsThePartitionToTheDefaultPartitioner) {
  // The settings "file" and "host" choose which name becomes the key of a message. The reader
  // reports this as an enum value; it is not a producer property.
  EXPECT_EQ(ReadOk({{"key", "file"}}).key, MessageKey::kFileName);
  EXPECT_EQ(ReadOk({{"key", "host"}}).key, MessageKey::kHostName);
  // consistent_random picks the partition from a hash of the key, so messages with the same key go
  // to the same partition. With "random" the key would have no influence on the partition.
  EXPECT_EQ(Property(ReadOk({{"key", "host"}}), "partitioner"), "consistent_random");
  // A missing key setting and an explicit "none" must lead to the same result: no key, and
  // partitions chosen at random.
  for (const nlohmann::json& none : {nlohmann::json::object(), nlohmann::json{{"key", "none"}}}) {
    KafkaFileSettings read = ReadOk(none);
    EXPECT_EQ(read.key, MessageKey::kNone);
    EXPECT_EQ(Property(read, "partitioner"), "random");
  }
}

TEST(KafkaFileSettingsTest, KafkaOptionsArePassedThroughAfterTheAgentsOwn) {
  // The options mix texts, a number and a boolean because the client takes property values as
  // text. The reader has to turn 50 into "50" and true into "true" before it appends them to the
  // agent's own properties.
  KafkaFileSettings read = ReadOk({{"kafka_options",
                                    {{"security.protocol", "sasl_ssl"},
                                     {"linger.ms", 50},
                                     {"socket.keepalive.enable", true},
                                     {"sasl.mechanism", "SCRAM-SHA-512"},
                                     {"sasl.username", "agent"},
                                     {"sasl.password", "pw-1"},
                                     {"ssl.key.password", "pw-2"}}}});
  EXPECT_EQ(Property(read, "security.protocol"), "sasl_ssl");
  EXPECT_EQ(Property(read, "linger.ms"), "50");
  EXPECT_EQ(Property(read, "socket.keepalive.enable"), "true");
  EXPECT_EQ(Property(read, "sasl.mechanism"), "SCRAM-SHA-512");
  // The file's own value comes after the standard 1000 ms, so it wins.
  EXPECT_EQ(read.properties.back().name, "ssl.key.password");
  // The values of the two password properties are collected so that later messages can have them
  // masked. The user name is not among them, and the order of collection is left open.
  EXPECT_THAT(read.secrets, ::testing::UnorderedElementsAre("pw-1", "pw-2"));
}

// Each bad setting is refused with its own message naming the file.
TEST(KafkaFileSettingsTest, BadValuesAreRefusedNamingTheFileAndTheSetting) {
  // The message is the complete expected text, so a case also fixes the quoting: a refused text is
  // shown in quotes and a refused number without them.
  struct Case {
    nlohmann::json settings;
    std::string message;
  };
  const std::string file = std::string("file '") + kFile + "': ";
  // The expected texts come from two sources. Most are the agent's own, but for level 13 the agent
  // puts its prefix before the client's range error, which gives -1..12 as the allowed range. The
  // text "-1" is refused for acks although librdkafka itself takes it as another way to write
  // "all". The braces {1, 2} become a JSON array, which has no form as a property value.
  const std::vector<Case> cases = {
      {{{"compression", "brotli"}},
       file + "\"compression\" is \"brotli\"; it must be \"none\", \"gzip\", \"snappy\", \"lz4\" "
              "or \"zstd\""},
      {{{"compression", 1}},
       file + "\"compression\" is 1; it must be \"none\", \"gzip\", \"snappy\", \"lz4\" or "
              "\"zstd\""},
      {{{"compression_level", "fast"}},
       file + "\"compression_level\" is \"fast\"; it must be a whole number"},
      {{{"compression", "zstd"}, {"compression_level", 13}},
       file + "\"compression_level\": Configuration property \"compression.level\" value 13 is "
              "outside allowed range -1..12"},
      {{{"acks", 2}}, file + "\"acks\" is 2; it must be 0, 1 or \"all\""},
      {{{"acks", "-1"}}, file + "\"acks\" is \"-1\"; it must be 0, 1 or \"all\""},
      {{{"key", "user"}}, file + "\"key\" is \"user\"; it must be \"none\", \"file\" or \"host\""},
      {{{"kafka_options", "linger.ms=5"}},
       file + "\"kafka_options\" must be a JSON object of producer properties"},
      {{{"kafka_options", {{"linger.ms", {1, 2}}}}},
       file + "kafka_options property \"linger.ms\" must be a text, a number or a boolean"},
  };
  for (const auto& c : cases) {
    // The same settings go through both entry points, which must agree word for word. Each case
    // has one mistake, so the joined message of ValidateKafkaSettings holds no separator.
    auto read = ReadKafkaSettings(kFile, Table(c.settings));
    ASSERT_FALSE(read.ok()) << c.settings;
    EXPECT_EQ(read.message(), c.message);
    EXPECT_EQ(ValidateKafkaSettings(kFile, Table(c.settings)).message(), c.message);
  }
}

TEST(KafkaFileSettingsTest, APropertyTheClientRefusesFailsWithTheClientsOwnMessage) {
  // These options have names the agent accepts but values the client rejects, so the reason in the
  // message is librdkafka's own text.
  struct Case {
    nlohmann::json options;
    std::string message;
  };
  const std::string file = std::string("file '") + kFile + "': ";
  // Each expected message has two parts: the agent's prefix with the file and the property as the
  // user wrote it, then the client's text unchanged. The comparison is exact, so a librdkafka
  // release that words its errors differently would fail these cases.
  const std::vector<Case> cases = {
      {{{"batch.size", 0}},
       file + "kafka_options property \"batch.size\": Configuration property \"batch.size\" "
              "value 0 is outside allowed range 1..2147483647"},
      {{{"linger.ms", "soon"}},
       // librdkafka names the property by its canonical name.
       file + "kafka_options property \"linger.ms\": Invalid value for configuration property "
              "\"queue.buffering.max.ms\""},
      {{{"security.protocol", "tls"}},
       file + "kafka_options property \"security.protocol\": Invalid value \"tls\" for "
              "configuration property \"security.protocol\""},
      {{{"broker.address.family", "v5"}},
       file + "kafka_options property \"broker.address.family\": Invalid value \"v5\" for "
              "configuration property \"broker.address.family\""},
  };
  for (const auto& c : cases) {
    Status valid = ValidateKafkaSettings(kFile, Table({{"kafka_options", c.options}}));
    EXPECT_EQ(valid.message(), c.message) << c.options;
  }
}

TEST(KafkaFileSettingsTest, PropertiesThatBreakTheAgentsGuaranteesAreRefused) {
  // The reason is just the part of the message that tells the cases apart; the common beginning is
  // checked separately in the loop.
  struct Case {
    nlohmann::json options;
    std::string reason;
  };
  // The size cases depend on two limits that must fit together. The largest batch is 16777216
  // bytes, which is 16384 KiB, so a queue of 1024 KiB (1048576 bytes) is too small for it. Raising
  // message.max.bytes alone to 33554432 needs a queue of 32768 KiB, while the limit in force is
  // still 16384. The length cases go over their bounds: 32768 is one more than 32767, and the PEM
  // text of 1048577 bytes is one more than 1048576.
  const std::vector<Case> cases = {
      {{{"delivery.report.only.error", true}}, "every delivery must be reported"},
      {{{"dr_msg_cb", "f"}}, "delivery reports go to the agent's own callback"},
      {{{"enabled_events", 1}}, "events would take the delivery reports away"},
      {{{"message.max.bytes", 1000000}},
       "1000000 is below 16777216, the size of the largest batch the agent sends"},
      {{{"queue.buffering.max.kbytes", 1024}}, "1024 KiB cannot hold one batch of 16777216 bytes"},
      {{{"message.max.bytes", 33554432}}, "16384 KiB cannot hold one batch of 33554432 bytes"},
      {{{"acks", "all"}}, "set by the file's \"acks\" setting"},
      {{{"compression.type", "lz4"}}, "set by the file's \"compression\" setting"},
      {{{"bootstrap.servers", "x:1"}}, "set by the file's \"brokers\" setting"},
      {{{"plugin.library.paths", "/tmp/evil"}}, "would load a library"},
      {{{"sasl.kerberos.kinit.cmd", "touch /tmp/x"}}, "would run a command"},
      // The protocol carries no longer text: every request would be unreadable.
      {{{"client.id", std::string(32768, 'c')}}, "must be at most 32767 bytes long, not 32768"},
      {{{"sasl.username", std::string(40000, 'u')}}, "must be at most 32767 bytes long"},
      {{{"ssl.ca.pem", std::string((size_t{1} << 20) + 1, 'p')}},
       "must be at most 1048576 bytes long"},
  };
  for (const auto& c : cases) {
    Status valid = ValidateKafkaSettings(kFile, Table({{"kafka_options", c.options}}));
    // Stops the test at the first case that is wrongly accepted, since the message checks below
    // make sense only for a refusal.
    ASSERT_FALSE(valid.ok()) << c.options;
    // Checked in pieces because the property name and parts of some reasons vary; the file name
    // and the words "is refused: " must be in each message.
    EXPECT_THAT(valid.message(), HasSubstr(std::string("file '") + kFile +
                                           "': kafka_options "
                                           "property \""));
    EXPECT_THAT(valid.message(), HasSubstr("is refused: "));
    EXPECT_THAT(valid.message(), HasSubstr(c.reason));
  }
  // Values at their bounds are taken: an in-line PEM may hold a bundle.
  EXPECT_TRUE(ValidateKafkaSettings(kFile, Table({{"kafka_options",
                                                   {{"client.id", std::string(32767, 'c')},
                                                    {"ssl.ca.pem", std::string(40000, 'p')}}}}))
                  .ok());
  // Raising both limits together is fine.
  EXPECT_TRUE(ValidateKafkaSettings(kFile, Table({{"kafka_options",
                                                   {{"message.max.bytes", 33554432},
                                                    {"queue.buffering.max.kbytes", 32768}}}}))
                  .ok());
}

// Only the properties the agent lists are passed to the client; the others
// are refused before the client sees them, each naming the file and the
// property, with the reason where there is one.
TEST(KafkaFileSettingsTest, OnlyAcceptedPropertiesReachTheClient) {
  // Each entry is one set of options read together. The sets are grouped by subject and no
  // producer is created from them, so the files they name need not exist.
  const std::vector<nlohmann::json> accepted = {
      {{"client.id", "agent-7"}, {"linger.ms", 20}, {"batch.num.messages", 500}},
      {{"queue.buffering.max.ms", 5}, {"queue.buffering.max.messages", 1000}},
      {{"message.timeout.ms", 60000}, {"request.timeout.ms", 10000}, {"retries", 5}},
      {{"retry.backoff.ms", 250}, {"enable.idempotence", true}, {"max.in.flight", 5}},
      {{"socket.keepalive.enable", true}, {"socket.timeout.ms", 30000}},
      {{"reconnect.backoff.ms", 50}, {"reconnect.backoff.max.ms", 5000}},
      {{"topic.metadata.refresh.interval.ms", 60000}, {"metadata.max.age.ms", 180000}},
      {{"api.version.request", false}, {"broker.version.fallback", "0.8.2"}},
      {{"partitioner", "murmur2_random"}, {"debug", "broker,msg"}},
      {{"security.protocol", "ssl"},
       {"ssl.ca.location", "/etc/ssl/ca.pem"},
       {"ssl.certificate.location", "/etc/ssl/agent.pem"},
       {"ssl.key.location", "/etc/ssl/agent.key"},
       {"ssl.key.password", "pw"},
       {"ssl.endpoint.identification.algorithm", "none"},
       {"enable.ssl.certificate.verification", false}},
      {{"security.protocol", "sasl_ssl"},
       {"sasl.mechanisms", "SCRAM-SHA-256"},
       {"sasl.username", "agent"},
       {"sasl.password", "pw"}},
      {{"sasl.mechanism", "OAUTHBEARER"},
       {"enable.sasl.oauthbearer.unsecure.jwt", true},
       {"sasl.oauthbearer.config", "principal=agent"}},
      {{"sasl.mechanism", "GSSAPI"},
       {"sasl.kerberos.principal", "agent/host-1.example.net@EXAMPLE.NET"},
       {"sasl.kerberos.keytab", "/etc/security/keytabs/agent.keytab"},
       {"sasl.kerberos.service.name", "kafka"},
       {"sasl.kerberos.min.time.before.relogin", 0}},
  };
  for (const auto& options : accepted) {
    // ReadOk already fails the test if any option in the set is refused; the loop below adds that
    // none of them is silently dropped.
    KafkaFileSettings read = ReadOk({{"kafka_options", options}});
    for (const auto& [name, value] : options.items()) {
      // The lookup uses the name as written in the options. An alias such as sasl.mechanism or
      // max.in.flight must therefore stay under that name in the list. Only presence is checked,
      // not the value.
      EXPECT_TRUE(Property(read, name).has_value()) << name;
    }
  }

  // Unlike the accepted sets, each refused property is tried alone, so that the single problem
  // expected for it can be tied to its name.
  struct Refused {
    std::string name;
    nlohmann::json value;
    std::string reason;
  };
  // The reason given for a name that is not on the agent's list and has no more specific
  // explanation. The cases below show which names get this text and which get their own.
  const std::string generic = "it is not one of the producer properties the agent accepts";
  // Names are compared exactly: "Client.Id" is refused although client.id is accepted above, and
  // so is an empty name. Both test.mock names get the same reason. A property that the client does
  // know, such as statistics.interval.ms, is refused in the same way as one that does not exist.
  const std::vector<Refused> refused = {
      {"plugin.library.paths", "/tmp/evil.so", "would load a library"},
      {"interceptors", "x", "would load code"},
      {"ssl.providers", "/tmp/evil.so", "would load a library"},
      {"ssl.engine.location", "/tmp/evil.so", "would load a library"},
      {"ssl.engine.id", "dynamic", "would load a library"},
      {"sasl.kerberos.kinit.cmd", "touch /tmp/x", "would run a command"},
      {"test.mock.num.brokers", 3, "in-process imitation"},
      {"test.mock.broker.rtt", 10, "in-process imitation"},
      {"delivery.report.only.error", true, "every delivery must be reported"},
      {"dr_msg_cb", "f", "delivery reports go to the agent's own callback"},
      {"log_cb", "f", generic},
      {"enabled_events", 1, "events would take the delivery reports away"},
      {"transactional.id", "agent", generic},
      {"statistics.interval.ms", 1000, generic},
      {"internal.termination.signal", 10, generic},
      {"log.queue", true, generic},
      {"group.id", "g", generic},
      {"no.such.property", "1", generic},
      {"Client.Id", "x", generic},
      {"", "x", generic},
  };
  const std::string file = std::string("file '") + kFile + "': ";
  for (const auto& c : refused) {
    auto problems = KafkaSettingsProblems(kFile, Table({{"kafka_options", {{c.name, c.value}}}}));
    // Exactly one problem also shows that a refused property is not reported a second time by the
    // client. The assertion protects the index into the list on the next lines.
    ASSERT_EQ(problems.size(), 1u) << c.name;
    EXPECT_THAT(problems[0],
                StartsWith(file + "kafka_options property \"" + c.name + "\" is refused: "));
    EXPECT_THAT(problems[0], HasSubstr(c.reason)) << c.name;
  }
  // The client would take a value only up to its first NUL.
  EXPECT_THAT(
      KafkaSettingsProblems(kFile,
                            Table({{"kafka_options", {{"client.id", std::string("a\0b", 3)}}}})),
      ElementsAre(file + "kafka_options property \"client.id\" is refused: must not hold a NUL "
                         "character"));
}

// librdkafka pastes the principal and the keytab into its kinit command, which
// it runs through the shell: only values that cannot leave their place in it
// are accepted.
TEST(KafkaFileSettingsTest, KerberosNamesAreCheckedCharacterByCharacter) {
  // One property and one value per case, so a refusal can have no other cause than that value.
  struct Case {
    std::string property;
    std::string value;
    bool accepted;
  };
  // The rules differ by property. A principal may hold letters, digits and the characters / - . _
  // @ shown here, but a leading "-" is refused, since a command would read it as an option. A
  // service name may not hold a slash. A keytab path must be absolute, and ".." is refused as a
  // whole path component, while "a..b" is an ordinary directory name. The string with a NUL is
  // built with its length, 7, because otherwise it would end at "agent".
  const std::vector<Case> cases = {
      {"sasl.kerberos.principal", "agent", true},
      {"sasl.kerberos.principal", "agent/host-1.example.net@EXAMPLE.NET", true},
      {"sasl.kerberos.principal", "svc_log.agent-2@REALM", true},
      {"sasl.kerberos.principal", "x; id > /tmp/f; #", false},
      {"sasl.kerberos.principal", "$(id)", false},
      {"sasl.kerberos.principal", "`id`", false},
      {"sasl.kerberos.principal", "agent name", false},
      {"sasl.kerberos.principal", "agent\nid", false},
      {"sasl.kerberos.principal", "agent|id", false},
      {"sasl.kerberos.principal", "agent&", false},
      {"sasl.kerberos.principal", "agent\"", false},
      {"sasl.kerberos.principal", "agent'", false},
      {"sasl.kerberos.principal", "agent*", false},
      {"sasl.kerberos.principal", "~root", false},
      {"sasl.kerberos.principal", "-c/etc/passwd", false},
      {"sasl.kerberos.principal", "", false},
      {"sasl.kerberos.principal", std::string(1025, 'a'), false},
      {"sasl.kerberos.principal", std::string("agent\0x", 7), false},
      {"sasl.kerberos.service.name", "kafka", true},
      {"sasl.kerberos.service.name", "kafka-logs_2", true},
      {"sasl.kerberos.service.name", "kafka/host", false},
      {"sasl.kerberos.service.name", "kafka;id", false},
      {"sasl.kerberos.service.name", "-kafka", false},
      {"sasl.kerberos.keytab", "/etc/security/keytabs/agent.keytab", true},
      {"sasl.kerberos.keytab", "/etc/krb5.keytab", true},
      {"sasl.kerberos.keytab", "/etc/a..b/agent.keytab", true},
      {"sasl.kerberos.keytab", "agent.keytab", false},
      {"sasl.kerberos.keytab", "./agent.keytab", false},
      {"sasl.kerberos.keytab", "/etc/../root/agent.keytab", false},
      {"sasl.kerberos.keytab", "/etc/keytabs/..", false},
      {"sasl.kerberos.keytab", "/etc/\"; id; \"", false},
      {"sasl.kerberos.keytab", "/etc/$(id)", false},
      {"sasl.kerberos.keytab", "/etc/`id`", false},
      {"sasl.kerberos.keytab", "/etc/agent keytab", false},
      {"sasl.kerberos.keytab", "/etc/agent\n.keytab", false},
      {"sasl.kerberos.keytab", "/etc/agent\\.keytab", false},
  };
  for (const auto& c : cases) {
    auto problems =
        KafkaSettingsProblems(kFile, Table({{"kafka_options", {{c.property, c.value}}}}));
    // An accepted value must leave the problem list empty, which means that the client took it as
    // well. There is no message to look at, so the rest of the loop is skipped.
    if (c.accepted) {
      EXPECT_THAT(problems, IsEmpty()) << c.property << " " << c.value;
      continue;
    }
    ASSERT_EQ(problems.size(), 1u) << c.property << " " << c.value;
    EXPECT_THAT(problems[0], HasSubstr("kafka_options property \"" + c.property + "\" is refused: "))
        << c.value;
    // The refused value is not repeated: it may be anything.
    if (c.value.size() > 3) {
      // The length condition leaves out the empty value, the only refused one that short. Every
      // text contains the empty string, so this expectation could not hold for it.
      EXPECT_THAT(problems[0], Not(HasSubstr(c.value)));
    }
  }
}

// The OIDC properties pass the agent's list; a client built without an HTTP
// library (Debian's) refuses them itself.
TEST(KafkaFileSettingsTest, AnOauthTokenEndpointIsAnHttpAddress) {
  const std::string property = "sasl.oauthbearer.token.endpoint.url";
  for (const char* url : {"https://auth.example.net/token", "http://127.0.0.1:8080/token"}) {
    // Does not ask for an empty list, because a client without OIDC support reports a problem of
    // its own. Each also holds for an empty list, so both kinds of client pass as long as the
    // agent's words "is refused" do not appear.
    EXPECT_THAT(KafkaSettingsProblems(kFile, Table({{"kafka_options", {{property, url}}}})),
                Each(Not(HasSubstr("is refused"))))
        << url;
  }
  // Other schemes, a bare path and an empty value are all refused with the same text. ElementsAre
  // asks for exactly one problem, so the client must not add its own.
  for (const char* url : {"file:///etc/shadow", "ldap://x/", "gopher://x/", "/etc/shadow", ""}) {
    EXPECT_THAT(KafkaSettingsProblems(kFile, Table({{"kafka_options", {{property, url}}}})),
                ElementsAre(HasSubstr("kafka_options property \"" + property +
                                      "\" is refused: must begin with \"https://\" or "
                                      "\"http://\"")))
        << url;
  }
  // The value "oidc" is one that sasl.oauthbearer.method knows; the other properties take free
  // text, so it serves for them too. As above, a refusal by the client itself is tolerated.
  for (const char* name : {"sasl.oauthbearer.method", "sasl.oauthbearer.client.id",
                           "sasl.oauthbearer.client.secret", "sasl.oauthbearer.scope",
                           "sasl.oauthbearer.extensions"}) {
    EXPECT_THAT(KafkaSettingsProblems(kFile, Table({{"kafka_options", {{name, "oidc"}}}})),
                Each(Not(HasSubstr("is refused"))))
        << name;
  }
}

TEST(KafkaFileSettingsTest, EveryProblemIsReportedAtOnce) {
  // Three mistakes in one file: one in a setting of the agent and two in kafka_options. Reading
  // must go on after the first, and the problem with the agent's setting comes before those of the
  // options.
  auto problems = KafkaSettingsProblems(
      kFile, Table({{"acks", 7}, {"kafka_options", {{"no.such", 1}, {"dr_cb", "x"}}}}));
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_THAT(problems[0], HasSubstr("\"acks\" is 7"));
  // Options in name order, as JSON objects keep them.
  EXPECT_THAT(problems[1], HasSubstr("\"dr_cb\" is refused"));
  EXPECT_THAT(problems[2], HasSubstr("\"no.such\" is refused"));
  // The status holds the same three messages in the same order, joined with "; ", so nothing is
  // lost for a caller that shows just one text.
  EXPECT_EQ(ValidateKafkaSettings(
                kFile, Table({{"acks", 7}, {"kafka_options", {{"no.such", 1}, {"dr_cb", "x"}}}}))
                .message(),
            problems[0] + "; " + problems[1] + "; " + problems[2]);
}

// --- Creating the producer -------------------------------------------------------

// The properties the agent would give the producer for these kafka_options.
std::vector<ProducerSetting> Producer(const nlohmann::json& options) {
  // Goes through ReadOk, so the options must pass the settings check first. A failure in the
  // creation tests that use this is then about the combination and not about a single value.
  return ReadOk({{"kafka_options", options}}).properties;
}

TEST(ProducerCreationTest, CombinationsTheClientRefusesAtCreationFailWithItsReason) {
  struct Case {
    nlohmann::json options;
    std::string reason;  // empty: the producer can be created
  };
  // An options set without sasl.mechanism falls back to GSSAPI, librdkafka's default, which is why
  // the sasl_plaintext cases run into the Kerberos checks. They form a series: without a keytab
  // the kinit command cannot be built, with a keytab it can, and with a relogin time of 0 the
  // keytab is not needed at all.
  const std::vector<Case> cases = {
      {nlohmann::json::object(), ""},
      {{{"linger.ms", 5}, {"enable.idempotence", false}}, ""},
      // The file's acks is 1.
      {{{"enable.idempotence", true}}, "acks"},
      // Not above the standard linger.ms of 100.
      {{{"message.timeout.ms", 50}}, "linger.ms"},
      {{{"security.protocol", "ssl"}, {"ssl.ca.location", "/nonexistent/ca.pem"}},
       "ssl.ca.location"},
      // Kerberos's kinit command names the keytab, which has no value.
      {{{"security.protocol", "sasl_plaintext"}, {"sasl.kerberos.principal", "agent"}},
       "Invalid sasl.kerberos.kinit.cmd value: Property not available: \"sasl.kerberos.keytab\""},
      {{{"security.protocol", "sasl_plaintext"},
        {"sasl.kerberos.principal", "agent"},
        {"sasl.kerberos.keytab", "/etc/krb5.keytab"}},
       ""},
      // Without a refresh, no kinit command is needed.
      {{{"security.protocol", "sasl_plaintext"}, {"sasl.kerberos.min.time.before.relogin", 0}},
       ""},
      {{{"security.protocol", "sasl_ssl"}, {"sasl.mechanism", "PLAIN"}, {"sasl.username", "a"},
        {"sasl.password", "pw-creation-1"}},
       ""},
  };
  for (const auto& c : cases) {
    // The second argument lists the texts to be masked in the reason. None of the reasons expected
    // here quotes a secret, so it is empty.
    Status created = CheckProducerCreation(Producer(c.options), {});
    if (c.reason.empty()) {
      EXPECT_TRUE(created.ok()) << c.options << ": " << created.message();
    } else {
      EXPECT_THAT(created.message(), HasSubstr(c.reason)) << c.options;
    }
  }
}

// librdkafka runs its kinit command through the shell as soon as a Kerberos
// producer is created, even one destroyed at once; the check's producer runs
// none. The principal here never passes the settings check: it stands for
// anything the command could be given.
TEST(ProducerCreationTest, TheCheckRunsNoKinit) {
  // The process id in the name keeps test runs apart, so a marker left by another process is not
  // mistaken for one made here.
  const std::string marker =
      ::testing::TempDir() + "kinit-marker-" + std::to_string(::getpid());
  // Starts from the agent's own properties without gzip and adds the Kerberos ones by hand, since
  // ReadOk would refuse this principal.
  std::vector<ProducerSetting> properties = ProducerSettings(false);
  properties.push_back({"security.protocol", "sasl_plaintext"});
  // If a shell ever ran a command with this text pasted in, the first semicolon would end kinit,
  // touch would create the marker, and # would turn the rest into a comment. The marker file is
  // thus the evidence that a command ran.
  properties.push_back({"sasl.kerberos.principal", "x; touch " + marker + "; #"});
  properties.push_back({"sasl.kerberos.keytab", "/etc/krb5.keytab"});
  EXPECT_TRUE(CheckProducerCreation(properties, {}).ok());
  // The object form is asked twice with the same list, so a repeated check on one object must give
  // the same answer and start no command either.
  ProducerCreationCheck check;
  EXPECT_TRUE(check.Check(properties, {}).ok());
  EXPECT_TRUE(check.Check(properties, {}).ok());
  // Looked at after all three checks, so a command started by any of them before this point would
  // show. It is an EXPECT, so the removal below still runs when it fails; removing a file that
  // does not exist is not an error.
  EXPECT_FALSE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);
}

// The client quotes a value it refuses; the same text given to a secret
// property stays out of the reason.
TEST(ProducerCreationTest, TheReasonHoldsNoSecret) {
  // The same text is given to two properties on purpose. As a password it is never quoted, but as
  // an address family it is not a valid choice, and the client's error repeats it.
  std::vector<ProducerSetting> properties = ProducerSettings(false);
  properties.push_back({"ssl.key.password", "pw-creation-2"});
  properties.push_back({"broker.address.family", "pw-creation-2"});
  Status created = CheckProducerCreation(properties, {"pw-creation-2"});
  // Shows that the client really quoted the value and that it was replaced. Without this, the next
  // check would also pass on a message that never mentioned the value.
  EXPECT_THAT(created.message(), HasSubstr("Invalid value \"***\""));
  EXPECT_THAT(created.message(), Not(HasSubstr("pw-creation")));
}

// --- Secrets --------------------------------------------------------------------

TEST(SecretsTest, NamesWithPasswordSecretTokenOrKeyHoldSecrets) {
  // The words are found anywhere in the name and in any case, as "My.Secret.Value" and "PASSWORD"
  // show. The rule looks at the name alone, so ssl.key.location counts as secret although it holds
  // a path.
  for (const char* name : {"sasl.password", "ssl.key.password", "ssl.keystore.password",
                           "sasl.oauthbearer.client.secret", "ssl.key.pem", "ssl.key.location",
                           "api_token", "My.Secret.Value", "PASSWORD"}) {
    EXPECT_TRUE(utils::IsSecretName(name)) << name;
  }
  // These include near misses: "keepalive" begins like "key" and "brokers" shares letters with
  // "token", but neither contains the word.
  for (const char* name : {"sasl.username", "ssl.ca.location", "security.protocol",
                           "socket.keepalive.enable", "brokers", "topic"}) {
    EXPECT_FALSE(utils::IsSecretName(name)) << name;
  }
}

TEST(SecretsTest, DisplayedSettingsShowSecretsAsStars) {
  // Secrets sit on two levels, db_password at the top and the others inside kafka_options, so
  // masking has to go down into nested objects. Each has a different value, so a leak can be
  // traced to its setting.
  const nlohmann::json settings = {{"file_name", kFile},
                                   {"reporter", "kafka"},
                                   {"key", "host"},
                                   {"db_password", "pw-0"},
                                   {"kafka_options",
                                    {{"sasl.username", "agent"},
                                     {"sasl.password", "pw-1"},
                                     {"ssl.key.password", "pw-2"},
                                     {"sasl.oauthbearer.client.secret", "pw-3"},
                                     {"linger.ms", 5}}}};
  const nlohmann::json masked = utils::MaskSecrets(settings);
  EXPECT_EQ(masked["kafka_options"]["sasl.password"], "***");
  EXPECT_EQ(masked["kafka_options"]["ssl.key.password"], "***");
  EXPECT_EQ(masked["kafka_options"]["sasl.oauthbearer.client.secret"], "***");
  EXPECT_EQ(masked["kafka_options"]["sasl.username"], "agent");
  // A setting that is not secret keeps its JSON type: the number 5 stays a number and does not
  // become text.
  EXPECT_EQ(masked["kafka_options"]["linger.ms"], 5);
  EXPECT_EQ(masked["db_password"], "***");
  // The file's choice of message key is not key material.
  EXPECT_EQ(masked["key"], "host");
  EXPECT_EQ(masked["file_name"], kFile);
  // The whole document is searched as text too, which would find a secret left in a place that the
  // single checks above do not look at.
  const std::string shown = masked.dump();
  for (const char* secret : {"pw-0", "pw-1", "pw-2", "pw-3"}) {
    EXPECT_THAT(shown, Not(HasSubstr(secret)));
  }
  // The HashTable overload must give the same JSON as the JSON one, so both ways of showing
  // settings hide the same values.
  EXPECT_EQ(utils::MaskSecrets(utils::HashTable(settings)), masked);
  // Anything that is not an object is shown as it is.
  EXPECT_EQ(utils::MaskSecrets(nlohmann::json("text")), "text");
}

TEST(SecretsTest, MessagesThatQuoteASecretHaveItMasked) {
  // Both occurrences are replaced, not just the first. The empty entry in the list must be
  // ignored: an empty text matches at every position, so replacing it would spoil the message.
  EXPECT_EQ(utils::ScrubSecrets("bad value \"hunter2\", again hunter2", {"hunter2", ""}),
            "bad value \"***\", again ***");
  // A message that quotes none of the secrets comes back unchanged.
  EXPECT_EQ(utils::ScrubSecrets("nothing here", {"hunter2"}), "nothing here");
}

TEST(SecretsTest, NoProblemMessageQuotesASecretValue) {
  // A refusal of another property, and the client's refusal of a secret's own
  // value, both stay clear of the secret.
  auto problems = KafkaSettingsProblems(
      kFile, Table({{"kafka_options",
                     {{"sasl.password", "pw-77"}, {"dr_cb", "pw-77"}, {"no.such", "pw-77"}}}}));
  // Two problems for three options: sasl.password is accepted, and the other two are refused. Both
  // refused options carry the password's text, so a message that repeated its value would give the
  // password away.
  ASSERT_EQ(problems.size(), 2u);
  for (const auto& problem : problems) EXPECT_THAT(problem, Not(HasSubstr("pw-77")));
}

}  // namespace
}  // namespace vorpel::reporters
