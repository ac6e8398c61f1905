// The Kafka reporter's producer over TLS, with no broker at all: a throwaway
// test CA signs a server certificate for 127.0.0.1, and `openssl s_server`
// listens with it on loopback. The producer's handshake is what is tested;
// the listener speaks no Kafka, so no batch is ever delivered.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kafka_test_support.h"
#include "reporters/kafka/kafka.h"
#include "support/agent_process.h"

namespace vorpel::reporters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kafka_testing::Body;
using kafka_testing::CapturedLog;
using kafka_testing::Env;
using kafka_testing::MakeBatch;
using kafka_testing::OutcomeRecorder;
using kafka_testing::Settings;
using kafka_testing::WaitFor;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using vorpel::testing::AgentProcess;
using vorpel::testing::ScratchDir;
using vorpel::testing::Stream;

constexpr const char* kOpenssl = "/usr/bin/openssl";

// Runs one openssl command to its end; fails the test if it does not succeed.
void RunOpenssl(const fs::path& dir, std::vector<std::string> args) {
  AgentProcess openssl;
  ASSERT_TRUE(openssl.Start({.args = args, .working_dir = dir, .program = kOpenssl}).ok());
  ASSERT_EQ(openssl.WaitForExit(30s), 0) << openssl.Output(Stream::kStderr);
}

// A new EC key and a self-signed CA certificate: NAME.key, NAME.pem.
void MakeCa(const fs::path& dir, const std::string& name) {
  RunOpenssl(
      dir, {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", name + ".key", "-out", name + ".pem", "-days", "2", "-subj", "/CN=" + name});
}

class KafkaTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir;
    const fs::path dir = dir_->path();
    MakeCa(dir, "test-ca");
    MakeCa(dir, "other-ca");
    // The server's certificate, signed by the test CA, names the address the
    // producer dials: librdkafka checks it against the broker's host.
    RunOpenssl(dir, {"req",
                     "-x509",
                     "-newkey",
                     "ec",
                     "-pkeyopt",
                     "ec_paramgen_curve:prime256v1",
                     "-nodes",
                     "-keyout",
                     "server.key",
                     "-out",
                     "server.pem",
                     "-days",
                     "2",
                     "-subj",
                     "/CN=127.0.0.1",
                     "-CA",
                     "test-ca.pem",
                     "-CAkey",
                     "test-ca.key",
                     "-addext",
                     "subjectAltName=IP:127.0.0.1",
                     "-addext",
                     "basicConstraints=critical,CA:FALSE"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    CapturedLog::Get().Clear();
    port_ = vorpel::testing::FreePort();
    // -rev: the listener never reads its standard input, and reports each
    // completed handshake on its standard error as "CONNECTION ESTABLISHED".
    ASSERT_TRUE(
        listener_
            .Start({.args = {"s_server", "-rev", "-accept", "127.0.0.1:" + std::to_string(port_),
                             "-cert", "server.pem", "-key", "server.key"},
                    .working_dir = dir_->path(),
                    .program = kOpenssl})
            .ok());
    ASSERT_TRUE(listener_.WaitForOutput("ACCEPT")) << listener_.Output(Stream::kStderr);
  }

  // A producer aimed at the listener, trusting the CA certificate `ca`.
  std::unique_ptr<KafkaClient> TlsClient(const fs::path& ca) {
    return std::make_unique<KafkaClient>(
        Settings(
            {{"file_name", "/var/log/tls.log"},
             {"brokers", "127.0.0.1:" + std::to_string(port_)},
             {"topic", "t"},
             {"kafka_options", {{"security.protocol", "ssl"}, {"ssl.ca.location", ca.string()}}}}),
        Env(outcomes_), std::vector<ProducerSetting>{{"message.timeout.ms", "2000"}});
  }

  static ScratchDir* dir_;
  int port_ = 0;
  AgentProcess listener_;
  // Declared before the clients of a test, so it outlives them.
  OutcomeRecorder outcomes_;
};

ScratchDir* KafkaTlsTest::dir_ = nullptr;

TEST_F(KafkaTlsTest, TheHandshakeSucceedsWithTheRightCa) {
  auto client = TlsClient(dir_->path() / "test-ca.pem");
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->running());
  client->Send(MakeBatch(1, Body(1)));
  EXPECT_TRUE(listener_.WaitForOutput("CONNECTION ESTABLISHED", Stream::kStderr))
      << listener_.Output(Stream::kStdout) << listener_.Output(Stream::kStderr);
  // The server prints the protocol a moment after it says the connection is up.
  EXPECT_TRUE(listener_.WaitForOutput("Protocol version: TLS", Stream::kStderr))
      << listener_.Output(Stream::kStderr);
  client.reset();
  EXPECT_THAT(CapturedLog::Get().Lines(log::Level::kError, "kafka"),
              Not(::testing::Contains(HasSubstr("SSL handshake failed"))));
}

TEST_F(KafkaTlsTest, AWrongCaFailsTheHandshakeWithAClearLoggedError) {
  auto client = TlsClient(dir_->path() / "other-ca.pem");
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, Body(1)));
  ASSERT_TRUE(WaitFor([] {
    for (const auto& line : CapturedLog::Get().Lines(log::Level::kError, "kafka ")) {
      if (line.find("SSL handshake failed") != std::string::npos) return true;
    }
    return false;
  })) << CapturedLog::Get().All();
  auto errors = CapturedLog::Get().Lines(log::Level::kError, "kafka ");
  EXPECT_THAT(errors, ::testing::Contains(AllOf(HasSubstr("SSL handshake failed"),
                                                HasSubstr("certificate verify failed"),
                                                HasSubstr("127.0.0.1:" + std::to_string(port_)))));
  client.reset();
  // The listener saw connections, and not one of them completed a handshake.
  EXPECT_THAT(listener_.Output(Stream::kStderr), Not(HasSubstr("CONNECTION ESTABLISHED")));
  EXPECT_THAT(listener_.Output(Stream::kStderr), HasSubstr("CONNECTION FAILURE"));
}

TEST_F(KafkaTlsTest, AMissingCaFileLeavesTheReporterNotRunningAndSaysWhy) {
  auto client = TlsClient(dir_->path() / "no-such-ca.pem");
  ASSERT_TRUE(client->Start().ok());
  EXPECT_FALSE(client->running());
  auto errors = CapturedLog::Get().Lines(log::Level::kError, "kafka producer for brokers");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], HasSubstr("ssl.ca.location"));
  EXPECT_THAT(errors[0], HasSubstr("/var/log/tls.log"));
  // Its batches come back failed at once, with the reason.
  client->Send(MakeBatch(1, Body(1)));
  auto given_back = outcomes_.outcomes();
  ASSERT_EQ(given_back.size(), 1u);
  EXPECT_EQ(given_back[0].status.code(), StatusCode::kError);
  EXPECT_THAT(given_back[0].status.message(), HasSubstr("ssl.ca.location"));
}

}  // namespace
}  // namespace vorpel::reporters
