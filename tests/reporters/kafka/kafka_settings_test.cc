// A file's Kafka settings: how they become producer properties, what is
// refused and with which message, and how secrets stay out of sight. Nothing
// here connects anywhere.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "reporters/kafka/settings.h"
#include "utils/secrets.h"

namespace vorpel::reporters {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

constexpr const char* kFile = "/var/log/app/app.log";

utils::HashTable Table(const nlohmann::json& object) { return utils::HashTable(object); }

// The value librdkafka is given last for a property, if any.
std::optional<std::string> Property(const KafkaFileSettings& settings, const std::string& name) {
  std::optional<std::string> value;
  for (const auto& property : settings.properties) {
    if (property.name == name) value = property.value;
  }
  return value;
}

KafkaFileSettings ReadOk(const nlohmann::json& object) {
  auto read = ReadKafkaSettings(kFile, Table(object));
  EXPECT_TRUE(read.ok()) << object << ": " << read.message();
  return read.ok() ? *read : KafkaFileSettings{};
}

TEST(KafkaFileSettingsTest, WithoutTheNewSettingsTheProducerIsTheOneOfBefore) {
  for (int use_gzip : {0, 1}) {
    KafkaFileSettings read =
        ReadOk({{"brokers", "a:1,b:2"}, {"topic", "t"}, {"use_gzip", use_gzip}});
    EXPECT_EQ(read.properties, ProducerSettings(use_gzip == 1));
    EXPECT_EQ(read.key, MessageKey::kNone);
    EXPECT_THAT(read.brokers, ElementsAre("a:1", "b:2"));
    EXPECT_THAT(read.secrets, IsEmpty());
  }
}

TEST(KafkaFileSettingsTest, CompressionChoosesTheCodecAndUseGzipCountsOnlyWithoutIt) {
  struct Case {
    nlohmann::json settings;
    std::string codec;
    std::optional<std::string> level;
  };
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
    EXPECT_EQ(Property(read, "compression.codec"), c.codec) << c.settings;
    EXPECT_EQ(Property(read, "compression.level"), c.level) << c.settings;
  }
}

TEST(KafkaFileSettingsTest, AcksAllTurnsIdempotenceOn) {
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
    EXPECT_EQ(Property(read, "enable.idempotence"),
              c.idempotent ? std::optional<std::string>("true") : std::nullopt)
        << c.acks;
  }
  EXPECT_EQ(Property(ReadOk({}), "acks"), "1");
}

TEST(KafkaFileSettingsTest, AKeyHandsThePartitionToTheDefaultPartitioner) {
  EXPECT_EQ(ReadOk({{"key", "file"}}).key, MessageKey::kFileName);
  EXPECT_EQ(ReadOk({{"key", "host"}}).key, MessageKey::kHostName);
  EXPECT_EQ(Property(ReadOk({{"key", "host"}}), "partitioner"), "consistent_random");
  for (const nlohmann::json& none : {nlohmann::json::object(), nlohmann::json{{"key", "none"}}}) {
    KafkaFileSettings read = ReadOk(none);
    EXPECT_EQ(read.key, MessageKey::kNone);
    EXPECT_EQ(Property(read, "partitioner"), "random");
  }
}

TEST(KafkaFileSettingsTest, KafkaOptionsArePassedThroughAfterTheAgentsOwn) {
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
  EXPECT_THAT(read.secrets, ::testing::UnorderedElementsAre("pw-1", "pw-2"));
}

// Each bad setting is refused with its own message naming the file.
TEST(KafkaFileSettingsTest, BadValuesAreRefusedNamingTheFileAndTheSetting) {
  struct Case {
    nlohmann::json settings;
    std::string message;
  };
  const std::string file = std::string("file '") + kFile + "': ";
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
    auto read = ReadKafkaSettings(kFile, Table(c.settings));
    ASSERT_FALSE(read.ok()) << c.settings;
    EXPECT_EQ(read.message(), c.message);
    EXPECT_EQ(ValidateKafkaSettings(kFile, Table(c.settings)).message(), c.message);
  }
}

TEST(KafkaFileSettingsTest, APropertyTheClientRefusesFailsWithTheClientsOwnMessage) {
  struct Case {
    nlohmann::json options;
    std::string message;
  };
  const std::string file = std::string("file '") + kFile + "': ";
  const std::vector<Case> cases = {
      {{{"no.such.property", "1"}},
       file + "kafka_options property \"no.such.property\": No such configuration property: "
              "\"no.such.property\""},
      {{{"linger.ms", "soon"}},
       // librdkafka names the property by its canonical name.
       file + "kafka_options property \"linger.ms\": Invalid value for configuration property "
              "\"queue.buffering.max.ms\""},
      {{{"security.protocol", "tls"}},
       file + "kafka_options property \"security.protocol\": Invalid value \"tls\" for "
              "configuration property \"security.protocol\""},
      {{{"log_cb", "x"}},
       file + "kafka_options property \"log_cb\": Property \"log_cb\" must be set through "
              "dedicated .._set_..() function"},
  };
  for (const auto& c : cases) {
    Status valid = ValidateKafkaSettings(kFile, Table({{"kafka_options", c.options}}));
    EXPECT_EQ(valid.message(), c.message) << c.options;
  }
}

TEST(KafkaFileSettingsTest, PropertiesThatBreakTheAgentsGuaranteesAreRefused) {
  struct Case {
    nlohmann::json options;
    std::string reason;
  };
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
  };
  for (const auto& c : cases) {
    Status valid = ValidateKafkaSettings(kFile, Table({{"kafka_options", c.options}}));
    ASSERT_FALSE(valid.ok()) << c.options;
    EXPECT_THAT(valid.message(), HasSubstr(std::string("file '") + kFile +
                                           "': kafka_options "
                                           "property \""));
    EXPECT_THAT(valid.message(), HasSubstr("is refused: "));
    EXPECT_THAT(valid.message(), HasSubstr(c.reason));
  }
  // Raising both limits together is fine.
  EXPECT_TRUE(ValidateKafkaSettings(kFile, Table({{"kafka_options",
                                                   {{"message.max.bytes", 33554432},
                                                    {"queue.buffering.max.kbytes", 32768}}}}))
                  .ok());
}

TEST(KafkaFileSettingsTest, EveryProblemIsReportedAtOnce) {
  auto problems = KafkaSettingsProblems(
      kFile, Table({{"acks", 7}, {"kafka_options", {{"no.such", 1}, {"dr_cb", "x"}}}}));
  ASSERT_EQ(problems.size(), 3u);
  EXPECT_THAT(problems[0], HasSubstr("\"acks\" is 7"));
  // Options in name order, as JSON objects keep them.
  EXPECT_THAT(problems[1], HasSubstr("\"dr_cb\" is refused"));
  EXPECT_THAT(problems[2], HasSubstr("No such configuration property"));
  EXPECT_EQ(ValidateKafkaSettings(
                kFile, Table({{"acks", 7}, {"kafka_options", {{"no.such", 1}, {"dr_cb", "x"}}}}))
                .message(),
            problems[0] + "; " + problems[1] + "; " + problems[2]);
}

// --- Secrets --------------------------------------------------------------------

TEST(SecretsTest, NamesWithPasswordSecretTokenOrKeyHoldSecrets) {
  for (const char* name : {"sasl.password", "ssl.key.password", "ssl.keystore.password",
                           "sasl.oauthbearer.client.secret", "ssl.key.pem", "ssl.key.location",
                           "api_token", "My.Secret.Value", "PASSWORD"}) {
    EXPECT_TRUE(utils::IsSecretName(name)) << name;
  }
  for (const char* name : {"sasl.username", "ssl.ca.location", "security.protocol",
                           "socket.keepalive.enable", "brokers", "topic"}) {
    EXPECT_FALSE(utils::IsSecretName(name)) << name;
  }
}

TEST(SecretsTest, DisplayedSettingsShowSecretsAsStars) {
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
  EXPECT_EQ(masked["kafka_options"]["linger.ms"], 5);
  EXPECT_EQ(masked["db_password"], "***");
  // The file's choice of message key is not key material.
  EXPECT_EQ(masked["key"], "host");
  EXPECT_EQ(masked["file_name"], kFile);
  const std::string shown = masked.dump();
  for (const char* secret : {"pw-0", "pw-1", "pw-2", "pw-3"}) {
    EXPECT_THAT(shown, Not(HasSubstr(secret)));
  }
  EXPECT_EQ(utils::MaskSecrets(utils::HashTable(settings)), masked);
  // Anything that is not an object is shown as it is.
  EXPECT_EQ(utils::MaskSecrets(nlohmann::json("text")), "text");
}

TEST(SecretsTest, MessagesThatQuoteASecretHaveItMasked) {
  EXPECT_EQ(utils::ScrubSecrets("bad value \"hunter2\", again hunter2", {"hunter2", ""}),
            "bad value \"***\", again ***");
  EXPECT_EQ(utils::ScrubSecrets("nothing here", {"hunter2"}), "nothing here");
}

TEST(SecretsTest, NoProblemMessageQuotesASecretValue) {
  // A refusal of another property, and the client's refusal of a secret's own
  // value, both stay clear of the secret.
  auto problems = KafkaSettingsProblems(
      kFile, Table({{"kafka_options",
                     {{"sasl.password", "pw-77"}, {"dr_cb", "pw-77"}, {"no.such", "pw-77"}}}}));
  ASSERT_EQ(problems.size(), 2u);
  for (const auto& problem : problems) EXPECT_THAT(problem, Not(HasSubstr("pw-77")));
}

}  // namespace
}  // namespace vorpel::reporters
