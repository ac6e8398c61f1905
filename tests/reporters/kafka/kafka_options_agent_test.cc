// The built agent against Kafka producer properties that must not reach the
// client: each is refused by the configuration check, by the agent at start
// and at a reload, naming the file and the property, and none of them acts.
// A producer that the client cannot create is reported by the check, and the
// running agent shows its file failed on /ready and in the metrics.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "config_service/config_service.h"
#include "core/leveldb/leveldb.h"
#include "support/agent_process.h"

namespace vorpel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

std::string ListDocument(const std::vector<json>& entries) {
  return json{{"status", 1000}, {"msg", "ok"}, {"data", {{"list", entries}}}}.dump();
}

class KafkaOptionsAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start().ok());
    config_["config_api"] = service_.Url("/list");
    config_["global_config_api"] = service_.Url("/global");
    config_["debug_listen"] = "127.0.0.1:" + std::to_string(FreePort());
    WriteFile(followed_, "");
    WriteFile(shipped_, "");
  }
  void TearDown() override { service_.Stop(); }

  // A Kafka entry for the followed file with these producer properties. No
  // broker listens at its address; nothing here needs one.
  json KafkaEntry(const json& options) const {
    return {{"file_name", followed_.string()}, {"reporter", "kafka"}, {"brokers", brokers_},
            {"topic", "logs"}, {"type", "app"}, {"kafka_options", options}};
  }
  json StdoutEntry() const {
    return {{"file_name", shipped_.string()}, {"reporter", "stdout"}, {"type", "app"}};
  }

  // Runs the configuration check on `list` as a standalone list file.
  std::optional<int> Check(AgentProcess& check, const std::string& list) {
    WriteFile(dir_ / "list.json", list);
    ConfigValues config = config_;
    config["logfiles_config_file"] = (dir_ / "list.json").string();
    WriteConfig(dir_ / "check.conf", config);
    Status started =
        check.Start({.args = {"-c", (dir_ / "check.conf").string(), "--check-config"},
                     .working_dir = dir_.path()});
    EXPECT_TRUE(started.ok()) << started.message();
    return check.WaitForExit(30s);
  }

  // Starts the agent on `stored`, a list stored by an earlier run.
  std::unique_ptr<AgentProcess> StartAgent(const std::string& stored) {
    {
      auto store = core::DatabaseStruct::Open((dir_ / "datas").string());
      EXPECT_TRUE(store.ok()) << store.message();
      if (store.ok()) {
        (*store)->PutBytes(core::kLogfilesConfigKey, stored);
        (*store)->Put(core::kLogfileGlobalSumKey, "sum-stored");
        EXPECT_TRUE((*store)->Close().ok());
      }
    }
    WriteConfig(dir_ / "vorpel.conf", config_);
    auto agent = std::make_unique<AgentProcess>();
    Status started = agent->Start(
        {.args = {"-c", (dir_ / "vorpel.conf").string()}, .working_dir = dir_.path()});
    EXPECT_TRUE(started.ok()) << started.message();
    EXPECT_TRUE(agent->WaitForOutput("start vorpel.")) << agent->Output(Stream::kStderr);
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!Get(control_port(), "/health") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
    return agent;
  }

  httplib::Result Get(int port, const std::string& target) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    return client.Get(target.c_str());
  }
  int control_port() const { return std::stoi(config_.at("port")); }
  int debug_port() const {
    const std::string& listen = config_.at("debug_listen");
    return std::stoi(listen.substr(listen.rfind(':') + 1));
  }
  // Asks the running agent to load the list the service now answers.
  httplib::Result Reload(const std::string& list) {
    service_.SetResponse("/list", {.status = 200, .body = list});
    httplib::Client client("127.0.0.1", control_port());
    client.set_read_timeout(30, 0);
    const std::string params = json{{"logfile_global_sum", "sum-reload"}}.dump();
    return client.Post("/config_update_check", httplib::Params{{"params", params}});
  }
  void Stop(AgentProcess& agent) {
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(30s), 0) << agent.Output(Stream::kStdout);
  }

  ScratchDir dir_;
  ConfigValues config_ = DefaultConfig(dir_.path());
  tools::ConfigService service_;
  const fs::path followed_ = dir_ / "app.log";
  const fs::path shipped_ = dir_ / "shipped.log";
  const fs::path marker_ = dir_ / "marker";
  const std::string brokers_ = "127.0.0.1:" + std::to_string(FreePort());
};

std::string Expand(std::string text, const fs::path& dir) {
  for (size_t at = text.find("{dir}"); at != std::string::npos; at = text.find("{dir}")) {
    text.replace(at, 5, dir.string());
  }
  return text;
}

struct RefusedCase {
  const char* name;
  const char* property;  // the one refused
  json options;          // "{dir}" in a text value stands for the scratch directory
};

class RefusedPropertyTest : public KafkaOptionsAgentTest,
                            public ::testing::WithParamInterface<RefusedCase> {
 protected:
  json Options() const {
    json options = GetParam().options;
    for (auto& [name, value] : options.items()) {
      if (value.is_string()) value = Expand(value.get<std::string>(), dir_.path());
    }
    return options;
  }
  std::string Refusal() const {
    return "file \"" + followed_.string() + "\": kafka_options property \"" +
           GetParam().property + "\" is refused: ";
  }
};

TEST_P(RefusedPropertyTest, IsRefusedByTheCheckAtStartAndAtAReloadAndNeverActs) {
  const std::string poisoned = ListDocument({StdoutEntry(), KafkaEntry(Options())});

  AgentProcess check;
  EXPECT_EQ(Check(check, poisoned), 1) << check.Output(Stream::kStdout);
  EXPECT_THAT(check.Output(Stream::kStdout), HasSubstr("error: " + (dir_ / "list.json").string() +
                                                       ": " + Refusal()));

  // Stored by an earlier version: the entry is left out, the others start.
  auto agent = StartAgent(poisoned);
  EXPECT_TRUE(agent->WaitForOutput("list entry refused: stored log-file list: " + Refusal()))
      << agent->Output(Stream::kStdout);
  // From the configuration service: the reload is refused as a whole.
  auto answer = Reload(ListDocument({KafkaEntry(Options())}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 500) << answer->body;
  EXPECT_THAT(json::parse(answer->body).value("msg", ""), HasSubstr(Refusal()));
  Stop(*agent);

  const std::string output = agent->Output(Stream::kStdout) + agent->Output(Stream::kStderr);
  EXPECT_THAT(output, Not(HasSubstr("kafka producer created"))) << output;
  EXPECT_FALSE(fs::exists(marker_)) << "a command named in the list ran";
}

INSTANTIATE_TEST_SUITE_P(
    Properties, RefusedPropertyTest,
    ::testing::Values(
        // librdkafka pastes the principal unquoted into the kinit command it
        // runs through the shell when the producer is created.
        RefusedCase{"kerberos_principal_injection",
                    "sasl.kerberos.principal",
                    {{"security.protocol", "sasl_plaintext"},
                     {"sasl.mechanism", "GSSAPI"},
                     {"sasl.kerberos.principal", "x; touch {dir}/marker; #"},
                     {"sasl.kerberos.keytab", "/etc/krb5.keytab"}}},
        RefusedCase{"kerberos_keytab_injection",
                    "sasl.kerberos.keytab",
                    {{"security.protocol", "sasl_plaintext"},
                     {"sasl.kerberos.principal", "agent"},
                     {"sasl.kerberos.keytab", "/etc/x\"; touch {dir}/marker; \""}}},
        RefusedCase{"ssl_providers",
                    "ssl.providers",
                    {{"security.protocol", "ssl"}, {"ssl.providers", "{dir}/provider.so"}}},
        RefusedCase{"mock_cluster", "test.mock.num.brokers", {{"test.mock.num.brokers", 3}}},
        RefusedCase{"plugin", "plugin.library.paths", {{"plugin.library.paths", "{dir}/plugin.so"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Idempotence needs acks from every replica; the file's acks is 1, so the
// client refuses to create the producer.
TEST_F(KafkaOptionsAgentTest, AProducerThatCannotBeCreatedIsReportedAndItsFileIsFailed) {
  const std::string list = ListDocument({StdoutEntry(), KafkaEntry({{"enable.idempotence", true}})});

  AgentProcess check;
  EXPECT_EQ(Check(check, list), 1) << check.Output(Stream::kStdout);
  EXPECT_THAT(check.Output(Stream::kStdout),
              HasSubstr("error: " + (dir_ / "list.json").string() + ": file \"" +
                        followed_.string() + "\": the Kafka producer cannot be created: "));
  EXPECT_THAT(check.Output(Stream::kStdout), HasSubstr("acks"));
  EXPECT_THAT(check.Output(Stream::kStdout), HasSubstr("1 problem found"));

  auto agent = StartAgent(list);
  json files;
  std::string answered;
  for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(50ms)) {
    auto ready = Get(control_port(), "/ready");
    if (!ready) continue;
    answered = std::to_string(ready->status) + " " + ready->body;
    if (ready->status == 503) {
      files = json::parse(ready->body)["files"];
      break;
    }
  }
  ASSERT_EQ(files.size(), 1u) << answered << "\n" << agent->Output(Stream::kStdout);
  EXPECT_EQ(files[0]["file_name"], followed_.string());
  EXPECT_EQ(files[0]["state"], "failed");
  EXPECT_THAT(files[0]["reason"].get<std::string>(), HasSubstr("kafka producer not created: "));
  EXPECT_THAT(files[0]["reason"].get<std::string>(), HasSubstr("acks"));

  auto metrics = Get(debug_port(), "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body, HasSubstr("vorpel_file_state{file=\"" + followed_.string() +
                                       "\",state=\"failed\"} 1"));
  EXPECT_THAT(metrics->body, HasSubstr("vorpel_file_state{file=\"" + shipped_.string() +
                                       "\",state=\"following\"} 1"));
  Stop(*agent);
}

}  // namespace
}  // namespace vorpel::testing
