// Waiting on the engine's clock: a manual clock ends a wait only when it is
// moved to the deadline, and a notify with the condition met ends it at once.
#include "engine/clock.h"

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

namespace vorpel::engine {
namespace {

using namespace std::chrono_literals;

TEST(ClockWaitTest, AWaitOnAManualClockEndsWhenTheClockReachesItsDeadline) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  const Clock::time_point deadline = clock.Now() + 1s;
  auto waited = std::async(std::launch::async, [&] {
    std::unique_lock lock(mu);
    return WaitUntil(clock, lock, cv, deadline, [] { return false; });
  });
  clock.Advance(999ms);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout) << "ended before its deadline";
  clock.Advance(1ms);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(waited.get());
}

TEST(ClockWaitTest, ANotifyWithTheConditionMetEndsTheWait) {
  ManualClock manual;
  for (Clock* clock : {static_cast<Clock*>(&manual), &RealClock()}) {
    SCOPED_TRACE(clock->Real() ? "real clock" : "manual clock");
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    auto waited = std::async(std::launch::async, [&] {
      std::unique_lock lock(mu);
      return WaitUntil(*clock, lock, cv, clock->Now() + 1h, [&] { return done; });
    });
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_all();
    ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(waited.get());
  }
}

}  // namespace
}  // namespace vorpel::engine
