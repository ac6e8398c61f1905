// A randomized model of a busy, rotated log: a writer appends numbered lines
// of random lengths, some in two writes with a pause between, and now and
// then, once the reader has caught up, renames the file away and starts a
// new one, or truncates it. The consumer must see every line exactly once,
// whole and in order, and the final offset must be the current file's size.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "tail/tail.h"
#include "tail_test_support.h"

namespace vorpel::tail {
namespace {

using testing::CapturingLogger;
using testing::TempDir;
using testing::WaitUntil;

std::string NumberedLine(int seq, size_t payload) {
  return fmt::format("{} {} {}\n", seq, payload, std::string(payload, static_cast<char>('a' + seq % 26)));
}

// Checks each line against the next expected number; counts what arrived.
class SequenceChecker {
 public:
  explicit SequenceChecker(Tail& tail) : tail_(tail), thread_([this] { Run(); }) {}
  ~SequenceChecker() { thread_.join(); }
  int received() const { return received_.load(); }
  std::string failure() const {
    std::lock_guard lock(mu_);
    return failure_;
  }

 private:
  void Run() {
    std::vector<Line> batch;
    while (tail_.Lines().Take(batch)) {
      int64_t bytes = 0;
      for (auto& line : batch) {
        bytes += static_cast<int64_t>(line.Text.size());
        Check(line.Text);
      }
      tail_.AddLineBytes(-bytes);
      batch.clear();
    }
  }
  void Check(const std::string& text) {
    int seq = -1;
    size_t payload = 0;
    std::sscanf(text.c_str(), "%d %zu", &seq, &payload);
    int expected = received_.load();
    if (text != NumberedLine(expected, payload) || seq != expected) {
      std::lock_guard lock(mu_);
      if (failure_.empty()) failure_ = fmt::format("expected line {}, got {:?}", expected, text.substr(0, 80));
    }
    received_.store(expected + 1);
  }

  Tail& tail_;
  std::atomic<int> received_{0};
  mutable std::mutex mu_;
  std::string failure_;
  std::thread thread_;
};

TEST(TailModelTest, EveryLineArrivesOnceAndInOrderAcrossRotations) {
  const uint32_t seed = 20240531;
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  TempDir dir;
  const std::string path = dir.File("busy.log");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  ASSERT_GE(fd, 0);

  auto logger = std::make_shared<CapturingLogger>();
  Config config = testing::FollowConfig(logger);
  config.LinesChannelLength = 16;
  config.MaxLineSize = 2048;
  auto tail = TailFile(path, config);
  ASSERT_TRUE(tail.ok());
  SequenceChecker checker(**tail);

  int64_t file_size = 0;
  auto write_all = [&](const std::string& text) {
    ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    file_size += static_cast<int64_t>(text.size());
  };
  auto caught_up = [&](int lines) {
    return WaitUntil([&] { return checker.received() == lines && (*tail)->Offset() == file_size; });
  };

  const int kLines = 3000;
  int rotations = 0, truncations = 0;
  for (int seq = 0; seq < kLines; ++seq) {
    std::string line = NumberedLine(seq, random() % 300);
    if (random() % 10 == 0) {
      size_t cut = 1 + random() % (line.size() - 1);
      write_all(line.substr(0, cut));
      if (random() % 4 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      write_all(line.substr(cut));
    } else {
      write_all(line);
    }
    if (random() % 150 != 0) continue;
    ASSERT_TRUE(caught_up(seq + 1)) << "line " << seq << ": " << checker.failure();
    if (random() % 2 == 0) {
      ::close(fd);
      ASSERT_EQ(std::rename(path.c_str(), (path + "." + std::to_string(rotations)).c_str()), 0);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ASSERT_GE(fd, 0);
      file_size = 0;
      ++rotations;
    } else {
      ASSERT_EQ(::ftruncate(fd, 0), 0);
      file_size = 0;
      // The next lines must not reach the file before the truncation was seen.
      ASSERT_TRUE(WaitUntil([&] { return (*tail)->Offset() == 0; }));
      ++truncations;
    }
  }
  ASSERT_TRUE(caught_up(kLines)) << checker.failure() << " received " << checker.received();
  EXPECT_EQ(checker.failure(), "");
  EXPECT_GT(rotations, 0);
  EXPECT_GT(truncations, 0);
  EXPECT_TRUE((*tail)->Stop().ok());
  EXPECT_EQ(checker.received(), kLines);
  EXPECT_EQ((*tail)->Offset(), file_size);
  ::close(fd);
}

}  // namespace
}  // namespace vorpel::tail
