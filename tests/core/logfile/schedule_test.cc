// One file's tick schedule on a manual clock: the tick grid and its phase,
// the reads held back onto it, the save taken at the tick before it is due,
// and the quiet file's rare looks at its path.
#include "core/logfile/schedule.h"

#include <gtest/gtest.h>

#include <set>

#include "engine/clock.h"

namespace vorpel::core::logfile {
namespace {

using namespace std::chrono_literals;
using time_point = TickSchedule::time_point;
constexpr auto kNever = time_point::max();

// The tests below check what they need of this name's phase.
constexpr char kFile[] = "/var/log/app.log";

class ScheduleTest : public ::testing::Test {
 protected:
  void StartWith(std::chrono::milliseconds tick, std::chrono::milliseconds save,
                 std::chrono::milliseconds read = 500ms) {
    schedule_.emplace(tick, save, read);
    start_ = clock_.Now();
    schedule_->Start(kFile, start_);
    origin_ = start_ + TickSchedule::Phase(kFile, tick);
  }
  void MoveTo(time_point at) { clock_.Advance(at - clock_.Now()); }
  time_point Now() const { return clock_.Now(); }

  engine::ManualClock clock_;
  std::optional<TickSchedule> schedule_;
  time_point start_;
  time_point origin_;
};

TEST(TickPhase, IsTakenFromTheNameWithinThePeriod) {
  EXPECT_EQ(TickSchedule::Phase(kFile, 1000ms), TickSchedule::Phase(kFile, 1000ms));
  EXPECT_GT(TickSchedule::Phase(kFile, 1000ms), 0ms);
  EXPECT_EQ(TickSchedule::Phase(kFile, 0ms), 0ms);
  // Files created together tick apart.
  std::set<int64_t> phases;
  for (int i = 0; i < 50; ++i) {
    const auto phase = TickSchedule::Phase("/var/log/app" + std::to_string(i) + ".log", 1000ms);
    EXPECT_GE(phase, 0ms);
    EXPECT_LT(phase, 1000ms);
    phases.insert(phase.count());
  }
  EXPECT_GT(phases.size(), 40u);
}

TEST_F(ScheduleTest, TicksComeOnTheFilesGrid) {
  StartWith(1000ms, 1000ms);
  EXPECT_EQ(schedule_->NextTick(start_), origin_);
  EXPECT_EQ(schedule_->NextTick(origin_), origin_ + 1s);
  EXPECT_EQ(schedule_->NextTick(origin_ + 1500ms), origin_ + 2s);
  EXPECT_EQ(schedule_->NextTick(origin_ + 2s), origin_ + 3s);

  EXPECT_FALSE(schedule_->TakeTick(origin_ - 1ms));
  EXPECT_TRUE(schedule_->TakeTick(origin_));
  EXPECT_FALSE(schedule_->TakeTick(origin_));
  EXPECT_FALSE(schedule_->TickDue(origin_ + 999ms));
  // A run late by several periods takes one tick, and the next is on the grid.
  EXPECT_TRUE(schedule_->TakeTick(origin_ + 3700ms));
  EXPECT_FALSE(schedule_->TickDue(origin_ + 3999ms));
  EXPECT_TRUE(schedule_->TickDue(origin_ + 4s));
}

TEST_F(ScheduleTest, HeldBackReadsComeOnTheTickGridSubdivided) {
  StartWith(1000ms, 1000ms, 300ms);
  EXPECT_EQ(schedule_->NextRead(origin_ - 700ms), origin_ - 600ms);
  EXPECT_EQ(schedule_->NextRead(origin_ - 300ms), origin_);
  EXPECT_EQ(schedule_->NextRead(origin_ - 1ms), origin_);
  EXPECT_EQ(schedule_->NextRead(origin_), origin_ + 300ms);
  EXPECT_EQ(schedule_->NextRead(origin_ + 950ms), origin_ + 1200ms);
  StartWith(1000ms, 1000ms, 0ms);
  EXPECT_EQ(schedule_->NextRead(origin_ + 950ms), origin_ + 950ms);
}

// The save is taken at the tick before it, when the next tick would come
// after it is due: the file is woken once a tick, not once more to save.
TEST_F(ScheduleTest, TheSaveComesWithTheTickBeforeIt) {
  StartWith(1000ms, 1000ms);
  ASSERT_LT(origin_, start_ + 1s);
  EXPECT_FALSE(schedule_->TakeSave(origin_ - 1ms));
  EXPECT_TRUE(schedule_->TakeSave(origin_));  // due at start + 1 s, before the next tick
  EXPECT_TRUE(schedule_->TakeTick(origin_));
  // The next save is a period after the one taken.
  EXPECT_FALSE(schedule_->TakeSave(origin_ + 999ms));
  EXPECT_TRUE(schedule_->TakeSave(origin_ + 1s));
}

TEST_F(ScheduleTest, ASaveDueBetweenTicksWaitsForItsOwnTime) {
  StartWith(10s, 1000ms);
  ASSERT_GT(origin_, start_ + 1s);  // the first tick comes after the first save
  EXPECT_FALSE(schedule_->TakeSave(start_ + 999ms));
  EXPECT_TRUE(schedule_->TakeSave(start_ + 1s));
  EXPECT_FALSE(schedule_->TakeSave(start_ + 1999ms));
  // Saves more often than ticks wake the file for themselves.
  EXPECT_EQ(schedule_->NextWake(false, kNever, kNever), start_ + 2s);
  // A quiet file has nothing to save.
  EXPECT_TRUE(schedule_->Look(start_ + 1999ms, true));
  EXPECT_EQ(schedule_->NextWake(true, kNever, kNever), start_ + 1999ms + 5s);
}

TEST_F(ScheduleTest, ABusyFileWakesAtItsTickOrEarlierWhenAsked) {
  StartWith(1000ms, 1000ms);
  EXPECT_TRUE(schedule_->Look(origin_, false));
  EXPECT_TRUE(schedule_->TakeTick(origin_));
  EXPECT_EQ(schedule_->NextWake(false, kNever, kNever), origin_ + 1s);
  EXPECT_EQ(schedule_->NextWake(false, origin_ + 200ms, kNever), origin_ + 200ms);
  EXPECT_EQ(schedule_->NextWake(false, kNever, origin_ + 250ms), origin_ + 250ms);
}

// A quiet file sleeps through its ticks and looks at its path every five
// seconds; a change wakes it, and what it brings goes out at the next tick
// on the grid.
TEST_F(ScheduleTest, AQuietFileLooksEveryFiveSecondsAndTicksAgainAfterAChange) {
  StartWith(1000ms, 1000ms);
  MoveTo(origin_);
  EXPECT_TRUE(schedule_->Look(Now(), false));  // the tick looks
  EXPECT_TRUE(schedule_->TakeTick(Now()));
  const time_point look = Now() + TickSchedule::kQuietLookInterval;
  EXPECT_EQ(schedule_->NextWake(true, kNever, kNever), look);

  // A change of the file's content 2.3 s on: no look, and the tick that
  // passed meanwhile moves to the next one on the grid.
  MoveTo(origin_ + 2300ms);
  EXPECT_FALSE(schedule_->Look(Now(), false));
  EXPECT_FALSE(schedule_->TakeTick(Now()));
  EXPECT_EQ(schedule_->NextWake(false, kNever, kNever), origin_ + 3s);
  // Quiet again after that tick, which looked: the next look is five
  // seconds after it.
  MoveTo(origin_ + 3s);
  EXPECT_TRUE(schedule_->Look(Now(), false));
  EXPECT_TRUE(schedule_->TakeTick(Now()));
  EXPECT_EQ(schedule_->NextWake(true, kNever, kNever), origin_ + 8s);

  // A change of the directory entry is always looked at.
  MoveTo(origin_ + 4s);
  EXPECT_TRUE(schedule_->Look(Now(), true));
  EXPECT_EQ(schedule_->NextWake(true, kNever, kNever), origin_ + 9s);
  // The quiet look comes without a change.
  MoveTo(origin_ + 9s);
  EXPECT_TRUE(schedule_->Look(Now(), false));
  EXPECT_EQ(schedule_->NextWake(true, kNever, kNever), origin_ + 14s);
  // The follower's own look comes first when it is earlier.
  EXPECT_EQ(schedule_->NextWake(true, origin_ + 10s, kNever), origin_ + 10s);
}

}  // namespace
}  // namespace vorpel::core::logfile
