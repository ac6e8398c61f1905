#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/log.h"
#include "log_test_util.h"

namespace vorpel::log {
namespace {

using namespace std::chrono_literals;
using testing::ExampleTime;

class ConsoleLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseFixedTimeZone(); }
};

TEST_F(ConsoleLogWriterTest, LineFormat) {
  testing::CaptureFd stdout_capture(STDOUT_FILENO);
  auto writer = NewConsoleLogWriter();
  writer->LogWrite({Level::kInfo, ExampleTime(), "ignored::Source:1", "start vorpel."});
  writer->LogWrite({Level::kWarning, ExampleTime(), "", "two\nlines"});
  writer->LogWrite({Level::kCritical, ExampleTime() + 61s, "", "100% done"});
  writer->LogWrite({Level::kFinest, ExampleTime() - 24h, "", ""});
  writer->Close();
  EXPECT_EQ(stdout_capture.Stop(),
            "[03/05/17 14:07:09] [INFO] start vorpel.\n"
            "[03/05/17 14:07:09] [WARN] two\nlines\n"
            "[03/05/17 14:08:10] [CRIT] 100% done\n"
            "[03/04/17 14:07:09] [FNST] \n");
}

// More records than the queue holds: callers wait for room, and Close
// returns only when every accepted record is out, in order.
TEST_F(ConsoleLogWriterTest, CloseWritesEveryAcceptedRecordInOrder) {
  constexpr int kCount = 3 * static_cast<int>(kLogBufferLength);
  testing::CaptureFd stdout_capture(STDOUT_FILENO);
  auto writer = NewConsoleLogWriter();
  for (int i = 0; i < kCount; ++i) {
    writer->LogWrite({Level::kInfo, ExampleTime(), "", std::to_string(i)});
  }
  writer->Close();
  writer->LogWrite({Level::kInfo, ExampleTime(), "", "after close"});
  std::vector<std::string> lines = testing::Lines(stdout_capture.Stop());
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(lines[i], "[03/05/17 14:07:09] [INFO] " + std::to_string(i)) << "line " << i;
  }
}

// A sink that logs into its own queue must not wait for room only it can make.
TEST(RecordQueue, SinkLoggingIntoItsOwnFullQueueDoesNotHang) {
  std::atomic<int> written{0};
  RecordQueue* self = nullptr;
  std::atomic<bool> release{false};
  RecordQueue queue(
      [&](const LogRecord& record) {
        while (!release.load()) std::this_thread::yield();
        if (record.message == "outer") self->Offer({Level::kInfo, {}, "", "inner"});
        ++written;
        return true;
      },
      [] {});
  self = &queue;
  // The first record is taken at once and held in the sink; the next fill the queue.
  testing::FinishesWithin(
      20s,
      [&] {
        for (size_t i = 0; i <= kLogBufferLength; ++i) queue.Offer({Level::kInfo, {}, "", "outer"});
      },
      "filling the queue");
  release = true;
  testing::FinishesWithin(
      20s, [&] { queue.Close(); }, "Close");
  // Every outer record is written; inner ones only while there was room.
  EXPECT_GE(written.load(), static_cast<int>(kLogBufferLength) + 1);
}

// After the sink fails the thread is gone: callers, including ones already
// waiting for room, return at once and Close does not wait for lost records.
TEST(RecordQueue, StoppedSinkNeitherBlocksCallersNorClose) {
  std::atomic<bool> fail{false};
  std::atomic<int> sunk{0};
  std::atomic<size_t> offered{0};
  RecordQueue queue(
      [&](const LogRecord&) {
        while (!fail.load()) std::this_thread::yield();
        ++sunk;
        return false;
      },
      [] {});
  std::thread filler([&] {
    for (size_t i = 0; i < 3 * kLogBufferLength; ++i) {
      queue.Offer({Level::kInfo, {}, "", "x"});
      ++offered;
    }
  });
  // One record is held in the sink and the queue is full: the filler is waiting for room.
  testing::FinishesWithin(
      20s,
      [&] {
        while (offered.load() < kLogBufferLength + 1) std::this_thread::yield();
      },
      "filling the queue");
  fail = true;
  testing::FinishesWithin(
      20s, [&] { filler.join(); }, "offers to a stopped writer");
  testing::FinishesWithin(
      20s, [&] { queue.Close(); }, "Close of a stopped writer");
  EXPECT_EQ(sunk.load(), 1);
}

}  // namespace
}  // namespace vorpel::log
