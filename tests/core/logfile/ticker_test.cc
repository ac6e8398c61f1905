#include "core/logfile/ticker.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace vorpel::core::logfile {
namespace {

bool WaitUntil(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(SecondTicker, RunsEveryTaskOnEveryTickUntilRemoved) {
  SecondTicker ticker(std::chrono::milliseconds(10));
  std::atomic<int> a{0}, b{0};
  const auto id_a = ticker.Add([&] { ++a; });
  ticker.Add([&] { ++b; });
  ticker.Start();
  ASSERT_TRUE(WaitUntil([&] { return a >= 3 && b >= 3; }));

  ticker.Remove(id_a);
  const int a_after_remove = a;
  const uint64_t ticks = ticker.Ticks();
  ASSERT_TRUE(WaitUntil([&] { return ticker.Ticks() >= ticks + 3; }));
  EXPECT_EQ(a, a_after_remove);
  EXPECT_GE(b, 6);
  ticker.Stop();
}

// Remove must not return while the task is still running on the ticker's
// thread: a pipeline's final offset write relies on being the last one.
TEST(SecondTicker, RemoveWaitsForARunningTask) {
  SecondTicker ticker(std::chrono::milliseconds(1));
  std::atomic<bool> inside{false};
  std::atomic<bool> finished{false};
  const auto id = ticker.Add([&] {
    inside = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    finished = true;
    inside = false;
  });
  ticker.Start();
  ASSERT_TRUE(WaitUntil([&] { return inside.load(); }));
  ticker.Remove(id);
  EXPECT_FALSE(inside);
  EXPECT_TRUE(finished);
  ticker.Stop();
}

// A stop does not wait for the next tick (an hour here: a hang would show as
// the test's time-out) and may be repeated.
TEST(SecondTicker, StopDoesNotWaitForTheNextTick) {
  SecondTicker ticker(std::chrono::hours(1));
  ticker.Start();
  ticker.Stop();
  ticker.Stop();
  EXPECT_EQ(ticker.Ticks(), 0u);
}

}  // namespace
}  // namespace vorpel::core::logfile
