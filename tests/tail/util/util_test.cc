#include "tail/util/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <utility>
#include <vector>

#include "../../log/log_test_util.h"
#include "log/log.h"

namespace vorpel::tail {
namespace {

TEST(LinePrefixTest, DateAndTimeBeforeTheMessage) {
  std::string prefix = LinePrefix(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << prefix;
}

TEST(FatalTest, WritesTheMessageAndAStackDumpThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      Fatalf("failed to create {}", "Watcher"), ::testing::ExitedWithCode(1),
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} FATAL -- failed to create Watcher[[:space:]].*\[0x[0-9a-f]+\])");
}

// Keeps every record of the diagnostic log as it is given.
class Recorder : public log::LogWriter {
 public:
  void Close() override {}
  void LogWrite(const log::LogRecord& record) override {
    std::lock_guard lock(mu_);
    records_.emplace_back(record.level, record.message);
  }
  std::vector<std::pair<log::Level, std::string>> records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<log::Level, std::string>> records_;
};

// The follower's messages stay on standard error, as one line each with the
// date and time, and are records of the diagnostic log too: notices at info
// level, warnings at warning level.
TEST(DefaultLoggerTest, WritesToStandardErrorAndToTheDiagnosticLog) {
  auto owned = std::make_unique<Recorder>();
  Recorder* recorder = owned.get();
  log::Log().AddFilter("recorder", log::Level::kFinest, std::move(owned));

  log::testing::CaptureFd err(2);
  DefaultLogger()->Printf("Waiting for {} to appear...", "/var/log/app.log");
  DefaultLogger()->Warnf("Not following {}: {}", "/var/log/app.log", "a FIFO");
  const std::vector<std::string> lines = log::testing::Lines(err.Stop());
  const auto records = recorder->records();
  log::Log().Close();  // frees the recorder

  ASSERT_EQ(lines.size(), 2u);
  const std::string prefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  EXPECT_TRUE(std::regex_match(
      lines[0], std::regex(prefix + R"(Waiting for /var/log/app\.log to appear\.\.\.)")))
      << lines[0];
  EXPECT_TRUE(
      std::regex_match(lines[1], std::regex(prefix + "Not following /var/log/app\\.log: a FIFO")))
      << lines[1];
  EXPECT_EQ(records, (std::vector<std::pair<log::Level, std::string>>{
                         {log::Level::kInfo, "Waiting for /var/log/app.log to appear..."},
                         {log::Level::kWarning, "Not following /var/log/app.log: a FIFO"}}));
}

// A matched name holding a line feed stays on its one line, on standard
// error as in the diagnostic log, escaped the same way in both.
TEST(DefaultLoggerTest, ANameCannotAddALineOfItsOwn) {
  auto owned = std::make_unique<Recorder>();
  Recorder* recorder = owned.get();
  log::Log().AddFilter("recorder", log::Level::kFinest, std::move(owned));

  const std::string name = "/logs/a.log\n2024 [CRIT] forged\x1b[2J\xc3";
  const std::string escaped = "/logs/a.log\\x0a2024 [CRIT] forged\\x1b[2J\\xc3";
  log::testing::CaptureFd err(2);
  DefaultLogger()->Warnf("Not following {}: {}", name, "open " + name + ": Permission denied");
  const std::vector<std::string> lines = log::testing::Lines(err.Stop());
  const auto records = recorder->records();
  log::Log().Close();  // frees the recorder

  const std::string message =
      "Not following " + escaped + ": open " + escaped + ": Permission denied";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" " + message)) << lines[0];
  EXPECT_EQ(records, (std::vector<std::pair<log::Level, std::string>>{
                         {log::Level::kWarning, message}}));
}

}  // namespace
}  // namespace vorpel::tail
