// The built agent against settings whose values come from references
// ("${file:...}"), each holding a value that a check refuses or warns about:
// every message about such a setting names the reference and never shows the
// value, wherever it goes (the configuration check's output, the log of a
// start, /ready, the answer to a reload, the start's fatal error).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/agent_process.h"
#include "support/file_list.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

enum class Where { kList, kConfiguration };
enum class Outcome {
  kRefused,  // an error: the entry is left out, the configuration stops the start
  kWarned,   // a warning: the value reads as missing
  // Only creating the Kafka producer finds fault: the check reports it as an
  // error, the running agent shows the file failed.
  kNotCreated,
};

struct ReferencedCase {
  const char* name;  // also the name of the file that holds the value
  Where where;
  // A list entry's members over a stdout entry of its own file, or the one
  // key of the configuration file; the text "{ref}" stands for the reference.
  json setting;
  const char* value;  // the referenced file's first line
  Outcome outcome;
  // A reading of the value that a message might show instead of it.
  const char* also_never = "";
};

constexpr char kRef[] = "{ref}";
const json kKafka = {{"reporter", "kafka"}, {"brokers", "127.0.0.1:1"}, {"topic", "logs"}};

json Kafka(const json& members) {
  json entry = kKafka;
  entry.update(members);
  return entry;
}

// Every setting a check finds fault with, one value each that it refuses or
// warns about. Each value is a text no message holds by chance.
const std::vector<ReferencedCase>& Cases() {
  static const std::vector<ReferencedCase> cases = {
      {"reporter", Where::kList, {{"reporter", kRef}}, "syslog-7c1e", Outcome::kRefused},
      {"delivery", Where::kList, {{"delivery", kRef}}, "always-4b2d", Outcome::kRefused},
      {"brokers", Where::kList, Kafka({{"brokers", kRef}}), "kafka-9f3a:99999", Outcome::kRefused,
       "99999"},
      {"queue_size", Where::kList, {{"queue_size", kRef}}, "5e2f1-events", Outcome::kWarned},
      {"clean_removed", Where::kList, {{"clean_removed", kRef}}, "hour-3d5a", Outcome::kWarned},
      {"use_gzip", Where::kList, {{"use_gzip", kRef}}, "yes-6a2b", Outcome::kWarned},
      {"is_sync", Where::kList, {{"is_sync", kRef}}, "true-1c8e", Outcome::kWarned},
      {"multiline_pattern",
       Where::kList,
       {{"multiline_pattern", kRef}},
       "(unclosed-8d4e",
       Outcome::kWarned},
      // URL-safe base64 of "(bad-2a9c", a pattern that does not compile.
      {"regex", Where::kList, {{"regex", kRef}}, "KGJhZC0yYTlj", Outcome::kWarned, "bad-2a9c"},
      {"exclude_item",
       Where::kList,
       {{"exclude", {"*.gz", kRef}}},
       "/var/log/[open-6b1f",
       Outcome::kRefused},
      {"exclude_text", Where::kList, {{"exclude", kRef}}, "*.gz-3c7d", Outcome::kRefused},
      {"compression", Where::kList, Kafka({{"compression", kRef}}), "zip-5d8e", Outcome::kRefused},
      {"compression_level", Where::kList, Kafka({{"compression_level", kRef}}), "high-1f9b",
       Outcome::kRefused},
      {"acks", Where::kList, Kafka({{"acks", kRef}}), "most-2e6c", Outcome::kRefused},
      {"key", Where::kList, Kafka({{"key", kRef}}), "user-8a3f", Outcome::kRefused},
      // The client's own messages quote a choice, or the number it read.
      {"partitioner", Where::kList, Kafka({{"kafka_options", {{"partitioner", kRef}}}}),
       "dice-4c1b", Outcome::kRefused},
      {"linger_ms", Where::kList, Kafka({{"kafka_options", {{"linger.ms", kRef}}}}), "900000123",
       Outcome::kRefused},
      {"message_max_bytes", Where::kList, Kafka({{"kafka_options", {{"message.max.bytes", kRef}}}}),
       "1357911", Outcome::kRefused},
      {"queue_kbytes", Where::kList,
       Kafka({{"kafka_options", {{"queue.buffering.max.kbytes", kRef}}}}), "16383",
       Outcome::kRefused},
      {"client_id", Where::kList, Kafka({{"kafka_options", {{"client.id", kRef}}}}),
       "cid-7e4a-padded-to-forty-thousand-bytes", Outcome::kRefused},
      {"token_endpoint", Where::kList,
       Kafka({{"kafka_options", {{"sasl.oauthbearer.token.endpoint.url", kRef}}}}),
       "file:///etc/tok-3b8d", Outcome::kRefused},
      {"kerberos_principal", Where::kList,
       Kafka({{"kafka_options",
               {{"security.protocol", "sasl_plaintext"},
                {"sasl.kerberos.principal", kRef},
                {"sasl.kerberos.keytab", "/etc/krb5.keytab"}}}}),
       "x;touch-9d2e", Outcome::kRefused},
      // The client quotes the path it cannot open; the name holds "key",
      // so its value is a secret besides.
      {"keystore_location", Where::kList,
       Kafka({{"kafka_options",
               {{"security.protocol", "ssl"},
                {"ssl.keystore.location", kRef},
                {"ssl.keystore.password", "pw"}}}}),
       "/nonexistent/ks-6f1a.p12", Outcome::kNotCreated},
      {"port", Where::kConfiguration, {{"port", kRef}}, "port-4d7a", Outcome::kRefused},
      {"log_level", Where::kConfiguration, {{"log_level", kRef}}, "loud-2b8f", Outcome::kWarned},
      {"log_rotate_size",
       Where::kConfiguration,
       {{"log_rotate_size", kRef}},
       "big-7a3c",
       Outcome::kWarned},
      {"conf_delivery",
       Where::kConfiguration,
       {{"delivery", kRef}},
       "mostly-5e9d",
       Outcome::kRefused},
      {"stop_timeout",
       Where::kConfiguration,
       {{"stop_timeout", kRef}},
       "later-3f6b",
       Outcome::kRefused},
      {"console_log",
       Where::kConfiguration,
       {{"console_log", kRef}},
       "tty-8c2a",
       Outcome::kRefused},
      {"secret_dir",
       Where::kConfiguration,
       {{"secret_dir", kRef}},
       "relative/dir-1d7e",
       Outcome::kRefused},
      {"zkhost", Where::kConfiguration, {{"zkhost", kRef}}, "zk-6e4f", Outcome::kWarned},
  };
  return cases;
}

// The referenced file's whole first line: the client id is long enough to
// be refused for its length.
std::string Value(const ReferencedCase& c) {
  std::string value = c.value;
  if (std::string(c.name) == "client_id") value.resize(40000, 'c');
  return value;
}

// `setting` with each "{ref}" text, at any depth, replaced by `reference`.
json WithReference(json setting, const std::string& reference) {
  if (setting.is_string() && setting.get<std::string>() == kRef) return reference;
  if (setting.is_structured()) {
    for (auto& member : setting) member = WithReference(member, reference);
  }
  return setting;
}

class ReferencesProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(secrets_);
    ::chmod(secrets_.c_str(), 0700);
    for (const ReferencedCase& c : Cases()) {
      WriteFile(SecretPath(c), Value(c) + "\n");
      ::chmod(SecretPath(c).c_str(), 0600);
    }
    config_["secret_dir"] = secrets_.string();
    config_["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort());
  }

  fs::path SecretPath(const ReferencedCase& c) const { return secrets_ / c.name; }
  std::string Reference(const ReferencedCase& c) const {
    return "${file:" + SecretPath(c).string() + "}";
  }
  fs::path FileOf(const ReferencedCase& c) const { return dir_ / (std::string(c.name) + ".log"); }

  // Every list case as an entry of its own file, in the table's order.
  std::string List() const {
    std::vector<json> entries;
    for (const ReferencedCase& c : Cases()) {
      if (c.where != Where::kList) continue;
      json entry = StdoutEntry(FileOf(c));
      entry.update(WithReference(c.setting, Reference(c)));
      entries.push_back(entry);
    }
    return ListDocument(entries);
  }

  // The configuration with `key = ${file:...}` for the configuration cases
  // `chosen` accepts.
  fs::path WriteConfiguration(const std::string& name, bool (*chosen)(const ReferencedCase&)) {
    ConfigValues config = config_;
    for (const ReferencedCase& c : Cases()) {
      if (c.where != Where::kConfiguration || !chosen(c)) continue;
      config[c.setting.begin().key()] = Reference(c);
    }
    const fs::path path = dir_ / name;
    WriteConfig(path, config);
    return path;
  }

  // Fails for every value, or reading of one, that `text` shows.
  static void ExpectNoValueIn(const std::string& text, const std::string& where) {
    for (const ReferencedCase& c : Cases()) {
      EXPECT_THAT(text, Not(HasSubstr(Value(c).substr(0, 24)))) << c.name << " in " << where;
      if (*c.also_never != '\0') {
        EXPECT_THAT(text, Not(HasSubstr(c.also_never))) << c.name << " in " << where;
      }
    }
  }

  // The line of `output` that names the case's reference, with its severity.
  std::string LineOf(const std::string& output, const ReferencedCase& c) {
    const std::string reference = Reference(c);
    size_t at = output.find(reference);
    if (at == std::string::npos) return "";
    const size_t begin = output.rfind('\n', at) + 1;
    return output.substr(begin, output.find('\n', at) - begin);
  }

  httplib::Result Request(const std::string& method, const std::string& target) {
    httplib::Client client("127.0.0.1", std::stoi(config_.at("port")));
    client.set_read_timeout(30, 0);
    return method == "GET" ? client.Get(target.c_str()) : client.Post(target.c_str());
  }

  ScratchDir dir_;
  const fs::path secrets_ = dir_ / "secrets";
  ConfigValues config_ = DefaultConfig(dir_.path());
};

bool InList(const ReferencedCase& c) { return c.where == Where::kList; }
bool Refused(const ReferencedCase& c) { return c.outcome == Outcome::kRefused; }
bool Any(const ReferencedCase&) { return true; }

TEST_F(ReferencesProcessTest, MessagesNameTheReferenceAndNeverTheValue) {
  // The configuration check of a configuration file with every
  // configuration case.
  const fs::path bad_conf = WriteConfiguration("bad.conf", Any);
  AgentProcess conf_check;
  ASSERT_TRUE(
      conf_check
          .Start({.args = {"-c", bad_conf.string(), "--check-config"}, .working_dir = dir_.path()})
          .ok());
  EXPECT_EQ(conf_check.WaitForExit(60s), 1);
  const std::string conf_checked = conf_check.Output(Stream::kStdout);
  ExpectNoValueIn(conf_checked + conf_check.Output(Stream::kStderr), "the check of the file");
  for (const ReferencedCase& c : Cases()) {
    if (InList(c)) continue;
    const std::string line = LineOf(conf_checked, c);
    EXPECT_THAT(line, HasSubstr(bad_conf.string() + ": \"" + c.setting.begin().key() + "\": "))
        << c.name << conf_checked;
    EXPECT_THAT(line, HasSubstr(Refused(c) ? "error: " : "warning: ")) << c.name << ": " << line;
  }

  // The configuration check, over the list with every list case.
  WriteFile(dir_ / "list.json", List());
  config_["logfiles_config_file"] = (dir_ / "list.json").string();
  const fs::path good_conf =
      WriteConfiguration("vorpel.conf", [](const ReferencedCase&) { return false; });
  AgentProcess check;
  ASSERT_TRUE(
      check
          .Start({.args = {"-c", good_conf.string(), "--check-config"}, .working_dir = dir_.path()})
          .ok());
  EXPECT_EQ(check.WaitForExit(60s), 1);
  const std::string checked = check.Output(Stream::kStdout);
  ExpectNoValueIn(checked + check.Output(Stream::kStderr), "the check of the list");
  for (const ReferencedCase& c : Cases()) {
    if (!InList(c)) continue;
    const std::string line = LineOf(checked, c);
    EXPECT_THAT(line, HasSubstr("file \"" + FileOf(c).string() + "\"")) << c.name << checked;
    EXPECT_THAT(line, HasSubstr(c.outcome == Outcome::kWarned ? "warning: " : "error: "))
        << c.name << ": " << line;
  }

  // A start on the list: refused entries and warnings are logged, /ready
  // shows the refused and failed files, and a reload of the same list is
  // refused as a whole.
  AgentProcess agent;
  ASSERT_TRUE(agent.Start({.args = {"-c", good_conf.string()}, .working_dir = dir_.path()}).ok());
  ASSERT_TRUE(agent.WaitForOutput("start vorpel.")) << agent.Output(Stream::kStdout);
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!Request("GET", "/health") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  for (const ReferencedCase& c : Cases()) {
    if (InList(c) && Refused(c)) {
      EXPECT_TRUE(agent.WaitForOutput("list entry refused: " + (dir_ / "list.json").string() +
                                      ": file \"" + FileOf(c).string() + "\""))
          << c.name;
    }
  }
  std::string ready;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(100ms)) {
    auto answer = Request("GET", "/ready");
    ASSERT_TRUE(answer);
    ready = answer->body;
    if (ready.find("kafka producer not created") != std::string::npos) break;
  }
  ExpectNoValueIn(ready, "/ready");
  for (const ReferencedCase& c : Cases()) {
    if (!InList(c) || c.outcome == Outcome::kWarned) continue;
    EXPECT_THAT(ready, HasSubstr(FileOf(c).string())) << c.name;
  }
  EXPECT_THAT(ready, HasSubstr("kafka producer not created")) << ready;
  auto reload = Request("POST", "/reload");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 500) << reload->body;
  EXPECT_THAT(reload->body, HasSubstr("${file:" + secrets_.string())) << reload->body;
  ExpectNoValueIn(reload->body, "the answer to the reload");
  ASSERT_TRUE(agent.Signal(SIGTERM).ok());
  EXPECT_EQ(agent.WaitForExit(60s), 0);
  ExpectNoValueIn(agent.Output(Stream::kStdout) + agent.Output(Stream::kStderr), "the console");
  ExpectNoValueIn(ReadFile(config_.at("log_file")), "the log file");

  // A value of the configuration file that stops the start.
  const fs::path stopping = WriteConfiguration("stopping.conf", [](const ReferencedCase& c) {
    return std::string(c.name) == "conf_delivery";
  });
  AgentProcess stopped;
  ASSERT_TRUE(stopped.Start({.args = {"-c", stopping.string()}, .working_dir = dir_.path()}).ok());
  EXPECT_EQ(stopped.WaitForExit(60s), 1);
  const std::string fatal = stopped.Output(Stream::kStdout) + stopped.Output(Stream::kStderr);
  EXPECT_THAT(fatal, HasSubstr("FATAL ERROR: invalid setting: " + stopping.string() +
                               ": \"delivery\": the value of \"${file:" + secrets_.string() +
                               "/conf_delivery}\" is not best_effort or at_least_once"))
      << fatal;
  ExpectNoValueIn(fatal, "the fatal error");
}

}  // namespace
}  // namespace vorpel::testing
