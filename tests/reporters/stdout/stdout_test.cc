#include "reporters/stdout/stdout.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <future>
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

// Standard output pointed at an Output file for the life of the object.
class StandardOutputOnFile {
 public:
  explicit StandardOutputOnFile(const Output& out) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(out.fd(), STDOUT_FILENO);
  }
  ~StandardOutputOnFile() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

// An engine worker holds what its batch of files prints: nothing shows until
// the flush, then every batch in order; a large batch is written at once,
// after what was held before it.
TEST(StdoutClient, AHoldingThreadsBatchesGoOutTogetherInOrder) {
  Output out;
  StandardOutputOnFile redirected(out);
  auto client = NewStdoutClient(Settings(nlohmann::json::object()), STDOUT_FILENO);
  utils::SetHoldingStandardOutput(true);
  ASSERT_TRUE(client->Write("one").ok());
  ASSERT_TRUE(client->Write("two").ok());
  EXPECT_EQ(out.Contents(), "");
  const std::string large(70000, 'x');
  ASSERT_TRUE(client->Write(std::string(large)).ok());
  EXPECT_EQ(out.Contents(), "one\ntwo\n" + large + "\n");
  ASSERT_TRUE(client->Write("three").ok());
  ASSERT_TRUE(utils::FlushHeldStandardOutput().ok());
  utils::SetHoldingStandardOutput(false);
  EXPECT_EQ(out.Contents(), "one\ntwo\n" + large + "\nthree\n");
}

// A file's last batch is out once its reporter quits, held or not.
TEST(StdoutClient, QuitWritesWhatTheThreadHeld) {
  Output out;
  StandardOutputOnFile redirected(out);
  auto client = NewStdoutClient(Settings(nlohmann::json::object()), STDOUT_FILENO);
  utils::SetHoldingStandardOutput(true);
  ASSERT_TRUE(client->Write("last").ok());
  ASSERT_TRUE(client->Quit().ok());
  utils::SetHoldingStandardOutput(false);
  EXPECT_EQ(out.Contents(), "last\n");
}

// Where a batch counts as delivered once Write returns, it is written by then.
TEST(StdoutClient, AWriteThatIsTheDeliveryIsNeverHeld) {
  Output out;
  StandardOutputOnFile redirected(out);
  auto client = NewStdoutClient(Settings(nlohmann::json::object()), STDOUT_FILENO);
  EXPECT_FALSE(client->ReportDeliveries([](uint64_t, Status) {}));
  utils::SetHoldingStandardOutput(true);
  ASSERT_TRUE(client->Write("confirmed").ok());
  EXPECT_EQ(out.Contents(), "confirmed\n");
  utils::SetHoldingStandardOutput(false);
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

// One Write on its own thread, the result in a future. If the Write never
// returns, the destructor reads the pipe empty until it does, so that a
// failing test ends instead of hanging at the join.
class BackgroundWrite {
 public:
  BackgroundWrite(StdoutClient& client, std::string body, Mask mask, const Pipe& pipe)
      : pipe_(pipe) {
    std::packaged_task<Status()> task([&client, body = std::move(body), mask]() mutable {
      ApplyMask(mask);
      return client.Write(std::move(body));
    });
    result_ = task.get_future();
    thread_ = std::thread(std::move(task));
  }
  ~BackgroundWrite() {
    char buf[65536];
    // A future already read belongs to a Write that has returned.
    while (result_.valid() &&
           result_.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
      fcntl(pipe_.read_fd(), F_SETFL, O_NONBLOCK);
      while (read(pipe_.read_fd(), buf, sizeof buf) > 0) {
      }
    }
    thread_.join();
  }
  std::future<Status>& result() { return result_; }

 private:
  const Pipe& pipe_;
  std::future<Status> result_;
  std::thread thread_;
};

// Waits until a writer has filled the pipe, i.e. is blocked inside write(2).
bool WaitUntilFull(const Pipe& pipe) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (pipe.Queued() < pipe.Capacity()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool IsAbandonError(const Status& status) {
  return !status.ok() && status.message().find("abandoned") != std::string::npos;
}

class StdoutAbandon : public testing::TestWithParam<Mask> {};

TEST_P(StdoutAbandon, WriteBeforeAbandonDeliversWholeBody) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto client = NewStdoutClient(Settings({{"format", "<%s>"}}), pipe.write_fd());
  std::string body(1 << 20, 'x');
  for (std::size_t i = 0; i < body.size(); i += 997) body[i] = static_cast<char>('a' + i % 26);
  const std::string expected = "<" + body + ">\n";

  std::string received;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while (received.size() < expected.size() && (n = read(pipe.read_fd(), buf, sizeof buf)) > 0) {
      received.append(buf, static_cast<size_t>(n));
    }
  });
  {
    BackgroundWrite write(*client, body, GetParam(), pipe);
    ASSERT_EQ(write.result().wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(write.result().get().ok());
  }
  reader.join();
  EXPECT_EQ(received.size(), expected.size());
  EXPECT_TRUE(received == expected);
}

TEST_P(StdoutAbandon, AbandonEndsBlockedWriteAndLaterWritesFail) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto client = NewStdoutClient(Settings(nlohmann::json::object()), pipe.write_fd());
  {
    BackgroundWrite write(*client, std::string(1 << 20, 'x'), GetParam(), pipe);
    ASSERT_TRUE(WaitUntilFull(pipe));
    // Still inside write(2): nothing else would make it return.
    ASSERT_EQ(write.result().wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);

    client->Abandon();
    ASSERT_EQ(write.result().wait_for(kBound), std::future_status::ready);
    EXPECT_TRUE(IsAbandonError(write.result().get()));
  }
  // Abandon has returned with no write in progress; the pipe is still full,
  // so a later Write that tried to print would block.
  BackgroundWrite later(*client, "[1]", GetParam(), pipe);
  ASSERT_EQ(later.result().wait_for(kBound), std::future_status::ready);
  EXPECT_TRUE(IsAbandonError(later.result().get()));
}

// Abandon at moments spread around the start of a write, from before the
// writer has taken the output lock to inside write(2): each must end it.
TEST_P(StdoutAbandon, AbandonRacingTheStartOfAWriteStillEndsIt) {
  for (int round = 0; round < 50; ++round) {
    Pipe pipe;
    ASSERT_TRUE(pipe.ok());
    auto client = NewStdoutClient(Settings(nlohmann::json::object()), pipe.write_fd());
    BackgroundWrite write(*client, std::string(1 << 20, 'x'), GetParam(), pipe);
    if (round % 2 == 1) std::this_thread::sleep_for(std::chrono::microseconds(50 * round));
    client->Abandon();
    ASSERT_EQ(write.result().wait_for(kBound), std::future_status::ready) << "round " << round;
    EXPECT_TRUE(IsAbandonError(write.result().get())) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Masks, StdoutAbandon, testing::Values(Mask::kOpen, Mask::kAgent),
                         [](const testing::TestParamInfo<Mask>& info) {
                           return info.param == Mask::kOpen ? "signals_open" : "agent_mask";
                         });

TEST(StdoutClient, AbandonWithoutWriteReturnsAndPrintsNothingMore) {
  Output out;
  auto client = NewStdoutClient(Settings(nlohmann::json::object()), out.fd());
  ASSERT_TRUE(client->Write("[1]").ok());
  client->Abandon();
  client->Abandon();
  EXPECT_TRUE(IsAbandonError(client->Write("[2]")));
  EXPECT_EQ(out.Contents(), "[1]\n");
}

// Abandon concerns one reporter: another file's stdout reporter goes on
// printing, through the output lock the abandoned write gave back.
TEST(StdoutClient, AbandonLeavesOtherClientsWriting) {
  Pipe pipe;
  ASSERT_TRUE(pipe.ok());
  auto stuck = NewStdoutClient(Settings(nlohmann::json::object()), pipe.write_fd());
  {
    BackgroundWrite write(*stuck, std::string(1 << 20, 'x'), Mask::kAgent, pipe);
    ASSERT_TRUE(WaitUntilFull(pipe));
    stuck->Abandon();
    ASSERT_EQ(write.result().wait_for(kBound), std::future_status::ready);
    EXPECT_FALSE(write.result().get().ok());
  }
  Output out;
  auto other = NewStdoutClient(Settings({{"format", "(%s)"}}), out.fd());
  EXPECT_TRUE(other->Write("[3]").ok());
  EXPECT_EQ(out.Contents(), "([3])\n");
}

}  // namespace
}  // namespace vorpel::reporters
