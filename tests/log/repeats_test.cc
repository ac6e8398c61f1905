#include "log/repeats.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"

namespace vorpel::log {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::Optional;

class RepeatLimiterTest : public ::testing::Test {
 protected:
  std::optional<std::string> Admit(std::string_view key) {
    return limiter_.Admit(key, clock_.Now());
  }

  engine::ManualClock clock_;
  RepeatLimiter limiter_;
};

TEST_F(RepeatLimiterTest, ALineIsWrittenOncePerIntervalWithTheCountHeldBack) {
  EXPECT_THAT(Admit("timed out"), Optional(std::string()));
  clock_.Advance(1s);
  EXPECT_EQ(Admit("timed out"), std::nullopt);
  clock_.Advance(8s);
  EXPECT_EQ(Admit("timed out"), std::nullopt);
  EXPECT_EQ(Admit("timed out"), std::nullopt);
  clock_.Advance(1s);  // ten seconds after the line written
  EXPECT_THAT(Admit("timed out"), Optional(std::string(" (3 more in the last 10 s)")));
  EXPECT_EQ(Admit("timed out"), std::nullopt);
  // A quiet spell: the count says how long the line stood for.
  clock_.Advance(25s);
  EXPECT_THAT(Admit("timed out"), Optional(std::string(" (1 more in the last 25 s)")));
  // Nothing held back since: the next line carries no count.
  clock_.Advance(10s);
  EXPECT_THAT(Admit("timed out"), Optional(std::string()));
}

TEST_F(RepeatLimiterTest, EachKeyHasItsOwnInterval) {
  EXPECT_THAT(Admit("file a: timed out"), Optional(std::string()));
  EXPECT_THAT(Admit("file b: timed out"), Optional(std::string()));
  EXPECT_THAT(Admit("file a: refused"), Optional(std::string()));
  EXPECT_EQ(Admit("file a: timed out"), std::nullopt);
  clock_.Advance(5s);
  EXPECT_THAT(Admit("file c: timed out"), Optional(std::string()));
  clock_.Advance(5s);
  EXPECT_THAT(Admit("file a: timed out"), Optional(std::string(" (1 more in the last 10 s)")));
  EXPECT_THAT(Admit("file b: timed out"), Optional(std::string()));
  EXPECT_EQ(Admit("file c: timed out"), std::nullopt);
}

// Ever new keys cost lines, never memory: past the bound a key is not
// remembered, and once the others are quiet it is again.
TEST_F(RepeatLimiterTest, KeysPastTheBoundAreWrittenUnlimitedUntilOthersAreQuiet) {
  for (size_t i = 0; i < RepeatLimiter::kMaxKeys; ++i) {
    ASSERT_TRUE(Admit("key " + std::to_string(i)).has_value());
  }
  EXPECT_THAT(Admit("one more"), Optional(std::string()));
  EXPECT_THAT(Admit("one more"), Optional(std::string()));
  EXPECT_EQ(Admit("key 0"), std::nullopt);
  clock_.Advance(10s);
  EXPECT_THAT(Admit("one more"), Optional(std::string()));
  EXPECT_EQ(Admit("one more"), std::nullopt);
}

// Callers on several threads: every occurrence is either written or counted
// in a later line, none twice.
TEST_F(RepeatLimiterTest, OccurrencesFromManyThreadsAreEachWrittenOrCountedOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 2000;
  std::atomic<int64_t> accounted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (i % 100 == 0) clock_.Advance(1s);
        auto note = Admit("timed out");
        if (!note) continue;
        int64_t held = 0;
        std::sscanf(note->c_str(), " (%ld more", &held);
        accounted += 1 + held;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Those held back since the last line written are told by the next one.
  clock_.Advance(10s);
  auto last = Admit("timed out");
  ASSERT_TRUE(last.has_value());
  int64_t held = 0;
  std::sscanf(last->c_str(), " (%ld more", &held);
  EXPECT_EQ(accounted + held, kThreads * kEach);
}

}  // namespace
}  // namespace vorpel::log
