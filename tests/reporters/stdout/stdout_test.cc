#include "reporters/stdout/stdout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"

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

// Collects the outcomes a reporter sends back.
class Outcomes {
 public:
  reporters::Environment Env() {
    reporters::Environment environment;
    environment.outcomes = [this](Outcome outcome) {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(outcome));
      changed_.notify_all();
    };
    return environment;
  }
  // The outcomes once there are `count`, or what came within `bound`.
  std::vector<Outcome> WaitFor(size_t count,
                               std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, bound, [&] { return got_.size() >= count; });
    return got_;
  }
  size_t Count() {
    std::lock_guard lock(mu_);
    return got_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<Outcome> got_;
};

Batch Numbered(uint64_t id, std::string body) { return Batch{id, std::move(body), 1, {}}; }

struct FormatCase {
  const char* name;
  nlohmann::json settings;
  std::string body;
  std::string printed;
};

class StdoutFormat : public testing::TestWithParam<FormatCase> {};

TEST_P(StdoutFormat, PrintsBodyThroughTemplate) {
  Output out;
  StdoutWriter writer(out.fd());
  Outcomes outcomes;
  auto client = NewStdoutClient(*Settings(GetParam().settings), outcomes.Env(), writer);
  ASSERT_TRUE(client->Start().ok());
  client->Send(Numbered(7, GetParam().body));
  const std::vector<Outcome> got = outcomes.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].status.ok());
  EXPECT_EQ(got[0].batch.id, 7u);
  // The body comes back unchanged, for the caller to reuse its buffer.
  EXPECT_EQ(got[0].batch.body, GetParam().body);
  EXPECT_EQ(out.Contents(), GetParam().printed);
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

TEST(StdoutClient, APrintToAClosedOutputStillCountsAsWritten) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  close(fds[1]);
  StdoutWriter writer(fds[1]);
  Outcomes outcomes;
  auto client = NewStdoutClient(*Settings(nlohmann::json::object()), outcomes.Env(), writer);
  client->Send(Numbered(1, "[1]"));
  const auto got = outcomes.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].status.ok());
}

// Batches of different files are sent from different threads at once; each
// must come out whole, in each file's order, even when a pipe accepts it in
// parts.
TEST(StdoutClient, ConcurrentBatchesNeverInterleave) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::string received;
  std::thread reader([&] {
    char buf[4096];  // small reads keep the pipe near full, forcing partial writes
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) received.append(buf, static_cast<size_t>(n));
  });

  constexpr int kFiles = 4;
  constexpr int kBatches = 20;
  {
    StdoutWriter writer(fds[1]);
    std::vector<Outcomes> outcomes(kFiles);
    std::vector<std::thread> files;
    for (int f = 0; f < kFiles; ++f) {
      files.emplace_back([&, f] {
        auto client = NewStdoutClient(*Settings({{"format", "<%s>"}}), outcomes[f].Env(), writer);
        for (int b = 0; b < kBatches; ++b) {
          std::string body(200000, static_cast<char>('a' + f));
          body[1] = static_cast<char>('A' + b);
          client->Send(Numbered(static_cast<uint64_t>(b), std::move(body)));
        }
        EXPECT_EQ(outcomes[f].WaitFor(kBatches).size(), static_cast<size_t>(kBatches));
      });
    }
    for (auto& t : files) t.join();
  }
  close(fds[1]);
  reader.join();
  close(fds[0]);

  std::istringstream lines(received);
  std::string line;
  std::vector<int> next(kFiles, 0);
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    ASSERT_EQ(line.size(), 200002u);
    EXPECT_EQ(line.front(), '<');
    EXPECT_EQ(line.back(), '>');
    const int file = line[1] - 'a';
    ASSERT_GE(file, 0);
    ASSERT_LT(file, kFiles);
    EXPECT_EQ(line[2], 'A' + next[file]++) << "file " << file << " out of order";
    EXPECT_EQ(line.find_first_not_of(line[1], 3), line.size() - 1) << "batch " << count;
  }
  EXPECT_EQ(count, kFiles * kBatches);
}

// A pipe that nobody reads unless the test does: a write larger than its
// buffer blocks, as standard output does when its reader is stuck.
class Pipe {
 public:
  Pipe() {
    int fds[2];
    ok_ = pipe2(fds, O_CLOEXEC) == 0;
    if (ok_) {
      read_fd_ = fds[0];
      write_fd_ = fds[1];
    }
  }
  ~Pipe() {
    if (ok_) {
      close(read_fd_);
      close(write_fd_);
    }
  }
  bool ok() const { return ok_; }
  int read_fd() const { return read_fd_; }
  int write_fd() const { return write_fd_; }
  // Bytes waiting in the pipe.
  int Queued() const {
    int n = 0;
    return ioctl(read_fd_, FIONREAD, &n) == 0 ? n : -1;
  }
  int Capacity() const { return fcntl(write_fd_, F_GETPIPE_SZ); }

 private:
  bool ok_ = false;
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// How the writing thread's signals stand: untouched, or as in the agent, where
// every thread but the signal watcher blocks all signals a fault cannot raise.
enum class Mask { kOpen, kAgent };

void ApplyMask(Mask mask) {
  if (mask == Mask::kOpen) return;
  sigset_t set;
  sigfillset(&set);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS, SIGPROF}) {
    sigdelset(&set, fault);
  }
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

constexpr auto kBound = std::chrono::seconds(10);

// Applies the mask to the threads created while it lives, as the agent's
// threads inherit the mask of the thread that starts them.
class MaskedThreads {
 public:
  explicit MaskedThreads(Mask mask) {
    pthread_sigmask(SIG_SETMASK, nullptr, &saved_);
    ApplyMask(mask);
  }
  ~MaskedThreads() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

 private:
  sigset_t saved_;
};

// Fills the pipe from the writer, so that its thread is blocked in write(2).
bool FillPipe(StdoutClient& client, const Pipe& pipe) {
  client.Send(Numbered(1, std::string(1 << 20, 'x')));
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (pipe.Queued() < pipe.Capacity()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class StdoutBlocked : public testing::TestWithParam<Mask> {};

// A reader that stops draining holds the writer, never the sender; the
// abandoned file's queued batches come back at once, and the stop ends the
// blocked write.
TEST_P(StdoutBlocked, SendNeverWaitsAndTheStopEndsTheBlockedWrite) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  std::optional<StdoutWriter> writer;
  {
    MaskedThreads masked(GetParam());
    writer.emplace(pipe.write_fd());
  }
  Outcomes outcomes;
  auto client = NewStdoutClient(*Settings(nlohmann::json::object()), outcomes.Env(), *writer);
  ASSERT_TRUE(FillPipe(*client, pipe));
  for (uint64_t id = 2; id <= 4; ++id) client->Send(Numbered(id, "[" + std::to_string(id) + "]"));
  EXPECT_EQ(outcomes.Count(), 0u);

  client->Abandon();
  auto got = outcomes.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (const Outcome& outcome : got) {
    EXPECT_EQ(outcome.status.code(), StatusCode::kAbandoned);
    EXPECT_NE(outcome.batch.id, 1u) << "the batch in the write is not over yet";
  }
  client->Send(Numbered(5, "[5]"));
  got = outcomes.WaitFor(4);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].status.code(), StatusCode::kStopped);

  auto stopping = std::async(std::launch::async, [&] { writer->Stop(); });
  ASSERT_EQ(stopping.wait_for(kBound), std::future_status::ready) << "the stop hung on its output";
  got = outcomes.WaitFor(5);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[4].batch.id, 1u);
  EXPECT_EQ(got[4].status.code(), StatusCode::kAbandoned);
}

INSTANTIATE_TEST_SUITE_P(Masks, StdoutBlocked, testing::Values(Mask::kOpen, Mask::kAgent),
                         [](const testing::TestParamInfo<Mask>& info) {
                           return info.param == Mask::kOpen ? "signals_open" : "agent_mask";
                         });

// What waits while the output is busy goes out in order once it drains, and
// another file's batches are not held back by one that was abandoned.
TEST(StdoutClient, BatchesQueuedBehindABusyOutputGoOutInOrder) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  StdoutWriter writer(pipe.write_fd());
  Outcomes stuck_outcomes;
  Outcomes other_outcomes;
  auto stuck = NewStdoutClient(*Settings(nlohmann::json::object()), stuck_outcomes.Env(), writer);
  auto other = NewStdoutClient(*Settings({{"format", "(%s)"}}), other_outcomes.Env(), writer);
  ASSERT_TRUE(FillPipe(*stuck, pipe));
  stuck->Send(Numbered(2, "[dropped]"));
  for (uint64_t id = 1; id <= 3; ++id) other->Send(Numbered(id, std::to_string(id)));
  stuck->Abandon();

  std::string received;
  const std::string tail = "(1)\n(2)\n(3)\n";
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!received.ends_with(tail) && std::chrono::steady_clock::now() < deadline) {
    const ssize_t n = read(pipe.read_fd(), buf, sizeof buf);
    if (n > 0) received.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(received, std::string(1 << 20, 'x') + "\n" + tail);
  const auto got = other_outcomes.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) {
    EXPECT_EQ(got[i].batch.id, i + 1);
    EXPECT_TRUE(got[i].status.ok());
  }
}

// After a write the writer rests: what files send meanwhile waits for the
// end of the rest, and then goes out in the order it came.
TEST(StdoutClient, BatchesSentWhileTheWriterRestsGoOutAtItsEnd) {
  Output out;
  engine::ManualClock clock;
  StdoutWriter writer(out.fd(), clock, std::chrono::milliseconds(10));
  Outcomes outcomes;
  auto client = NewStdoutClient(*Settings(nlohmann::json::object()), outcomes.Env(), writer);
  client->Send(Numbered(1, "[1]"));
  ASSERT_EQ(outcomes.WaitFor(1).size(), 1u);
  for (uint64_t id = 2; id <= 3; ++id) client->Send(Numbered(id, "[" + std::to_string(id) + "]"));
  EXPECT_EQ(outcomes.WaitFor(2, std::chrono::milliseconds(200)).size(), 1u);
  EXPECT_EQ(out.Contents(), "[1]\n");
  // The rest began when the first write ended, at a moment this thread does
  // not see: the clock moves until it is over.
  const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (outcomes.Count() < 3 && std::chrono::steady_clock::now() < bound) {
    clock.Advance(std::chrono::milliseconds(10));
    outcomes.WaitFor(3, std::chrono::milliseconds(5));
  }
  const auto got = outcomes.WaitFor(3);
  ASSERT_EQ(got.size(), 3u);
  for (uint64_t i = 0; i < 3; ++i) EXPECT_EQ(got[i].batch.id, i + 1);
  EXPECT_EQ(out.Contents(), "[1]\n[2]\n[3]\n");
}

// Enough waiting cuts the rest short: a busy output is written at once.
TEST(StdoutClient, ABusyOutputIsWrittenWithoutRest) {
  Output out;
  engine::ManualClock clock;
  StdoutWriter writer(out.fd(), clock, std::chrono::hours(1));
  Outcomes outcomes;
  auto client = NewStdoutClient(*Settings(nlohmann::json::object()), outcomes.Env(), writer);
  client->Send(Numbered(1, "[1]"));
  ASSERT_EQ(outcomes.WaitFor(1).size(), 1u);
  const std::string big(StdoutWriter::kBusyBytes, 'x');
  client->Send(Numbered(2, big));
  ASSERT_EQ(outcomes.WaitFor(2).size(), 2u) << "the clock never moved";
  EXPECT_EQ(out.Contents(), "[1]\n" + big + "\n");
}

TEST(StdoutClient, ASendAfterTheStopComesBackStopped) {
  Output out;
  StdoutWriter writer(out.fd());
  Outcomes outcomes;
  auto client = NewStdoutClient(*Settings(nlohmann::json::object()), outcomes.Env(), writer);
  client->Send(Numbered(1, "[1]"));
  ASSERT_EQ(outcomes.WaitFor(1).size(), 1u);
  writer.Stop();
  writer.Stop();
  client->Send(Numbered(2, "[2]"));
  const auto got = outcomes.WaitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].status.code(), StatusCode::kStopped);
  EXPECT_EQ(got[1].batch.body, "[2]");
  EXPECT_EQ(out.Contents(), "[1]\n");
}

}  // namespace
}  // namespace vorpel::reporters
