/*
 * Checks how NewReporter turns one file's settings into a reporter, and which message comes back
 * when it can't. Settings wraps a JSON object in the shared table that the factory takes, and the
 * tests then look at either the concrete type made or the exact error text. Both kinds of refusal
 * begin with the file's path, so a message can be traced to its entry.
 */
#include "core/logfile/reporter_factory.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "reporters/kafka/kafka.h"
#include "reporters/stdout/stdout.h"

namespace vorpel::core::logfile {
namespace {

// The nested braces at the call sites become a JSON object because each inner pair starts with a
// string; a pair starting with anything else would turn the whole list into an array.
FileSettings Settings(nlohmann::json object) {
  return std::make_shared<const utils::HashTable>(object);
}

TEST(ReporterFactory, MakesTheNamedReporter) {
  reporters::StdoutWriter writer;
  const ReporterContext context{{}, {}, &writer};
  auto made = NewReporter("/var/log/a.log", Settings({{"reporter", "stdout"}, {"format", "[%s]"}}),
                          context, {});
  ASSERT_TRUE(made.ok()) << made.message();
  auto* printer = dynamic_cast<reporters::StdoutClient*>(made->get());
  ASSERT_NE(printer, nullptr);
  // The format gains a line end on its way into the reporter: "[%s]" is held as "[%s]\n".
  EXPECT_EQ(printer->format(), "[%s]\n");

  made = NewReporter("/var/log/a.log",
                     Settings({{"reporter", "kafka"}, {"brokers", "127.0.0.1:1"}, {"topic", "t"}}),
                     context, {});
  ASSERT_TRUE(made.ok()) << made.message();
  EXPECT_NE(dynamic_cast<reporters::KafkaClient*>(made->get()), nullptr);
}

// The Kafka settings are checked when the reporter is made: the entry fails
// with every reason, naming the file, before anything connects anywhere.
TEST(ReporterFactory, RefusesAKafkaFileWhoseSettingsFailTheirChecks) {
  const auto made = NewReporter(
      "/var/log/k.log",
      Settings({{"reporter", "kafka"},
                {"brokers", "127.0.0.1:1"},
                {"topic", "t"},
                {"compression", "brotli"},
                {"kafka_options", {{"no.such.property", "1"}, {"sasl.password", "pw-5521"}}}}),
      {}, {});
  ASSERT_FALSE(made.ok());
  // Comparing the whole text also shows that sasl.password is accepted and that its value stays
  // out of the message. The two reasons are joined by "; ", each with its own file prefix.
  EXPECT_EQ(made.message(),
            "file '/var/log/k.log': \"compression\" is \"brotli\"; it must be \"none\", \"gzip\", "
            "\"snappy\", \"lz4\" or \"zstd\"; file '/var/log/k.log': kafka_options property "
            "\"no.such.property\" is refused: it is not one of the producer properties the agent "
            "accepts");
}

class UnknownReporter : public ::testing::TestWithParam<nlohmann::json> {};

// A file whose destination is unknown is refused, not read and dropped.
TEST_P(UnknownReporter, IsRefusedNamingTheFileAndTheValue) {
  nlohmann::json settings = {{"file_name", "/var/log/odd.log"}};
  // A null parameter stands for settings with no "reporter" key at all.
  if (!GetParam().is_null()) settings["reporter"] = GetParam();
  const auto made = NewReporter("/var/log/odd.log", Settings(settings), {}, {});
  ASSERT_FALSE(made.ok());
  // The number 7 and the missing key are both reported as '', just like the empty string.
  const std::string value = GetParam().is_string() ? GetParam().get<std::string>() : "";
  EXPECT_EQ(made.message(), "file '/var/log/odd.log': unknown reporter '" + value +
                                "' (expected \"stdout\", \"kafka\" or \"metaq\")");
}

// "Stdout" is in the list because the names are matched with their case.
INSTANTIATE_TEST_SUITE_P(Values, UnknownReporter,
                         ::testing::Values(nlohmann::json("smtp"), nlohmann::json("Stdout"),
                                           nlohmann::json(""), nlohmann::json(nullptr),
                                           nlohmann::json(7)));

}  // namespace
}  // namespace vorpel::core::logfile
