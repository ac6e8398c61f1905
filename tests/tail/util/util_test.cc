#include "tail/util/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace vorpel::tail {
namespace {

TEST(LinePrefixTest, DateAndTimeBeforeTheMessage) {
  std::string prefix = LinePrefix(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << prefix;
}

TEST(LifecycleTest, FirstReasonIsKeptButAnEmptyOneIsReplaced) {
  struct Case {
    std::vector<Status> kills;
    Status kept;
  };
  const Case cases[] = {
      {{Status::OK()}, Status::OK()},
      {{Status::OK(), Status::Error("late")}, Status::Error("late")},
      {{Status::Error("first"), Status::Error("second")}, Status::Error("first")},
      {{Status::Error("first"), Status::OK()}, Status::Error("first")},
  };
  for (const auto& c : cases) {
    Lifecycle lifecycle;
    EXPECT_FALSE(lifecycle.Dying());
    for (const auto& reason : c.kills) lifecycle.Kill(reason);
    EXPECT_TRUE(lifecycle.Dying());
    EXPECT_FALSE(lifecycle.Dead());
    EXPECT_EQ(lifecycle.Err(), c.kept);
  }
}

TEST(LifecycleTest, WaitReturnsTheReasonOnceDone) {
  Lifecycle lifecycle;
  Status kept = lifecycle.Killf("Error reading {}: {}", "a.log", "boom");
  EXPECT_EQ(kept.message(), "Error reading a.log: boom");
  std::thread done([&] { lifecycle.Done(); });
  EXPECT_EQ(lifecycle.Wait(), kept);
  done.join();
  EXPECT_TRUE(lifecycle.Dead());
}

TEST(WakeWordTest, SleepEndsAtTheDeadlineOrWhenWoken) {
  WakeWord word;
  const auto start = std::chrono::steady_clock::now();
  word.SleepUntil(word.Epoch(), start + std::chrono::milliseconds(50));
  EXPECT_GE(std::chrono::steady_clock::now(), start + std::chrono::milliseconds(50));

  // A wake after the epoch was read ends the sleep even when it comes first.
  const uint32_t epoch = word.Epoch();
  word.Wake();
  word.SleepUntil(epoch, std::chrono::steady_clock::time_point::max());
  EXPECT_NE(word.Epoch(), epoch);

  std::atomic<bool> woken{false};
  const uint32_t seen = word.Epoch();
  std::thread sleeper([&] {
    while (word.Epoch() == seen)
      word.SleepUntil(seen, std::chrono::steady_clock::time_point::max());
    woken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  word.Wake();
  sleeper.join();
  EXPECT_TRUE(woken.load());
}

TEST(FatalTest, WritesTheMessageAndAStackDumpThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      Fatalf("failed to create {}", "Watcher"), ::testing::ExitedWithCode(1),
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} FATAL -- failed to create Watcher[[:space:]].*\[0x[0-9a-f]+\])");
}

}  // namespace
}  // namespace vorpel::tail
