#include "reporters/stdout/stdout.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace vorpel::reporters {
namespace {

// A temporary file standing in for standard output.
class Output {
 public:
  Output() {
    char path[] = "/tmp/vorpel_stdout_testXXXXXX";
    fd_ = mkstemp(path);
    path_ = path;
  }
  ~Output() {
    close(fd_);
    unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  std::string Contents() const {
    std::string data;
    char buf[65536];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd_, buf, sizeof buf, at)) > 0) {
      data.append(buf, static_cast<std::size_t>(n));
      at += n;
    }
    return data;
  }

 private:
  int fd_ = -1;
  std::string path_;
};

std::shared_ptr<const utils::HashTable> Settings(nlohmann::json object) {
  return std::make_shared<const utils::HashTable>(object);
}

struct FormatCase {
  const char* name;
  nlohmann::json settings;
  std::string body;
  std::string printed;
};

class StdoutFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(StdoutFormat, PrintsBodyThroughTemplate) {
  Output out;
  auto client = NewStdoutClient(Settings(GetParam().settings), out.fd());
  ASSERT_TRUE(client->Start().ok());
  std::string body = GetParam().body;
  ASSERT_TRUE(client->Write(std::move(body)).ok());
  EXPECT_EQ(out.Contents(), GetParam().printed);
  // The body stays with the caller, who reuses its buffer.
  EXPECT_EQ(body, GetParam().body);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StdoutFormat,
    testing::Values(
        FormatCase{"no_format", nlohmann::json::object(), R"([{"a":1}])", "[{\"a\":1}]\n"},
        FormatCase{"empty_format", {{"format", ""}}, "[1]", "[1]\n"},
        FormatCase{"format_not_text", {{"format", 42}}, "[1]", "[1]\n"},
        FormatCase{"brackets", {{"format", "[%s]"}}, "[1]", "[[1]]\n"},
        FormatCase{"percent_signs", {{"format", "100%% %s %%"}}, "[1]", "100% [1] %\n"},
        FormatCase{"body_twice", {{"format", "%s|%s"}}, "[1]", "[1]|[1]\n"},
        FormatCase{"other_directive_as_written", {{"format", "%d:%s"}}, "[1]", "%d:[1]\n"},
        FormatCase{"body_with_percent", nlohmann::json::object(), "[\"%s%%\"]", "[\"%s%%\"]\n"},
        FormatCase{"empty_array", nlohmann::json::object(), "[]", "[]\n"}),
    [](const testing::TestParamInfo<FormatCase>& info) { return info.param.name; });

TEST(StdoutClient, StartAndQuitAlwaysSucceed) {
  Output out;
  auto client = NewStdoutClient(Settings(nlohmann::json::object()), out.fd());
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(client->Start().ok());
    EXPECT_TRUE(client->Quit().ok());
  }
  EXPECT_EQ(out.Contents(), "");
}

TEST(StdoutClient, WriteToClosedOutputStillSucceeds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  auto client = NewStdoutClient(Settings(nlohmann::json::object()), fds[1]);
  EXPECT_TRUE(client->Write("[1]").ok());
}

// Batches of different files are printed by different threads at once; each
// must come out whole even when a pipe accepts it in parts.
TEST(StdoutClient, ConcurrentBatchesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[4096];  // small reads keep the pipe near full, forcing partial writes
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });

  constexpr int kWriters = 4;
  constexpr int kBatches = 20;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      auto client = NewStdoutClient(Settings({{"format", "<%s>"}}), fds[1]);
      for (int b = 0; b < kBatches; ++b) {
        std::string body(200000, static_cast<char>('a' + w));
        EXPECT_TRUE(client->Write(std::move(body)).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream lines(received);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 200002u);
    EXPECT_EQ(line.front(), '<');
    EXPECT_EQ(line.back(), '>');
    EXPECT_EQ(line.find_first_not_of(line[1], 1), line.size() - 1) << "batch " << count;
  }
  EXPECT_EQ(count, kWriters * kBatches);
}

}  // namespace
}  // namespace vorpel::reporters
