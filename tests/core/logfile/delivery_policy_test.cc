// The delivery policies alone, on a manual clock: what each outcome does in
// each mode, the retry backoff, the position safe to save, what a stop
// leaves, and how failures are logged.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/logfile/delivery.h"
#include "engine/clock.h"
#include "pipeline_fixture.h"

namespace vorpel::core::logfile {
namespace {

using namespace std::chrono_literals;
using testing_support::LogCapture;
using Kind = StatusCode;

constexpr char kFile[] = "app.log";

tail::Position At(int64_t offset) { return {{2049, 7, 99, 20, 1}, offset}; }

class PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Instance().Clear(); }
  void Make(DeliveryMode mode) {
    policy_ = MakeDeliveryPolicy(mode, kFile, counters_);
    policy_->StartAt(At(0));
  }
  // Hands a batch of `events` ending at `end` over; returns it as the
  // reporter holds it.
  reporters::Batch Send(uint64_t events, int64_t end, std::string body = "[{},{},{}]") {
    reporters::Batch batch{0, std::move(body), events, At(end)};
    policy_->Sent(batch, clock_.Now());
    return batch;
  }
  bool Back(reporters::Batch batch, const Status& status) {
    std::vector<reporters::Outcome> outcomes;
    outcomes.push_back({std::move(batch), status});
    return policy_->Take(outcomes, clock_.Now());
  }
  LogFileStats Stats() const {
    LogFileStats stats;
    counters_.Fill(stats);
    return stats;
  }
  int Logged(const std::string& prefix) {
    int count = 0;
    for (const auto& record : LogCapture::Instance().Records()) {
      count += record.level == log::Level::kError && record.message.starts_with(prefix);
    }
    return count;
  }

  engine::ManualClock clock_;
  PipelineCounters counters_;
  std::unique_ptr<DeliveryPolicy> policy_;
};

Status OutcomeOf(Kind kind) {
  if (kind == Kind::kOk) return Status::OK();
  return Status::Error(kind, kind == Kind::kAbandoned ? "abandoned" : "broker down");
}

struct OutcomeCase {
  const char* name;
  DeliveryMode mode;
  Kind outcome;
  bool confirmed;  // Take says the safe position moved
  bool delivered;  // else failed
  bool kept;       // waits for a retry
  const char* logged;
  Leftover left;
};
void PrintTo(const OutcomeCase& c, std::ostream* os) { *os << c.name; }

class PolicyOutcomes : public PolicyTest, public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(PolicyOutcomes, AreCountedAndSettledByMode) {
  const OutcomeCase& c = GetParam();
  Make(c.mode);
  reporters::Batch batch = Send(3, 30);
  EXPECT_EQ(policy_->InFlight(), 1u);
  EXPECT_EQ(policy_->BytesOut(), 10);
  EXPECT_EQ(Back(std::move(batch), OutcomeOf(c.outcome)), c.confirmed);

  const LogFileStats stats = Stats();
  EXPECT_EQ(stats.batches_written, c.delivered ? 1u : 0u);
  EXPECT_EQ(stats.events_delivered, c.delivered ? 3u : 0u);
  EXPECT_EQ(stats.batches_failed, c.delivered ? 0u : 1u);
  EXPECT_EQ(stats.events_failed, c.delivered ? 0u : 3u);
  EXPECT_EQ(policy_->InFlight(), 0u);
  EXPECT_EQ(policy_->Idle(), !c.kept);
  EXPECT_EQ(policy_->AllBack(), !c.kept);
  EXPECT_EQ(policy_->NextRetry(), c.kept ? clock_.Now() + 250ms : engine::Clock::time_point::max());
  // A batch kept for its retry still holds back reading by its size.
  EXPECT_EQ(policy_->BytesOut(), c.kept ? 10 : 0);

  const auto records = LogCapture::Instance().Records();
  if (c.logged == nullptr) {
    EXPECT_TRUE(records.empty()) << records.front().message;
  } else {
    EXPECT_TRUE(LogCapture::Instance().Contains(log::Level::kError, c.logged));
  }
  const Leftover left = policy_->LeftAtStop(2);
  EXPECT_EQ(left.batches, c.left.batches);
  EXPECT_EQ(left.events, c.left.events);
  EXPECT_EQ(left.fate, c.left.fate);
}

constexpr const char* kLost = "not delivered; they are lost";
constexpr const char* kReadAgain = "not confirmed; they are read again at the next start";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyOutcomes,
    ::testing::Values(
        OutcomeCase{"BestEffortDelivered", DeliveryMode::kBestEffort, Kind::kOk, false, true,
                    false, nullptr, {0, 2, kLost}},
        OutcomeCase{"BestEffortFailedIsDropped", DeliveryMode::kBestEffort, Kind::kError, false,
                    false, false,
                    "report failed, batch dropped. file: 'app.log', err: 'broker down', body: 10 "
                    "bytes.",
                    {0, 2, kLost}},
        OutcomeCase{"BestEffortGivenUpIsToldAtTheStop", DeliveryMode::kBestEffort,
                    Kind::kAbandoned, false, false, false, nullptr, {1, 5, kLost}},
        OutcomeCase{"AtLeastOnceDeliveredMovesTheSafePosition", DeliveryMode::kAtLeastOnce,
                    Kind::kOk, true, true, false, nullptr, {0, 2, kReadAgain}},
        OutcomeCase{"AtLeastOnceFailedIsKeptForRetry", DeliveryMode::kAtLeastOnce, Kind::kError,
                    false, false, true,
                    "report failed, batch kept for retry. file: 'app.log', err: 'broker down', "
                    "body: 10 bytes.",
                    {1, 5, kReadAgain}},
        OutcomeCase{"AtLeastOnceGivenUpStaysUnconfirmed", DeliveryMode::kAtLeastOnce,
                    Kind::kAbandoned, false, false, true, nullptr, {1, 5, kReadAgain}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(PolicyTest, EachModeSaysWhenItSavesAndWhetherItTracksLines) {
  Make(DeliveryMode::kBestEffort);
  EXPECT_EQ(policy_->mode(), DeliveryMode::kBestEffort);
  EXPECT_TRUE(policy_->SavesBeforeSend());
  EXPECT_FALSE(policy_->TracksPositions());
  Make(DeliveryMode::kAtLeastOnce);
  EXPECT_EQ(policy_->mode(), DeliveryMode::kAtLeastOnce);
  EXPECT_FALSE(policy_->SavesBeforeSend());
  EXPECT_TRUE(policy_->TracksPositions());
}

// Each failure of the same batch waits twice as long as the one before,
// from 250 ms up to 30 s; every attempt goes under a new number with the
// same body, and a late outcome of an earlier attempt changes nothing.
TEST_F(PolicyTest, RetriesBackOffFrom250MsDoublingUpTo30s) {
  Make(DeliveryMode::kAtLeastOnce);
  reporters::Batch batch = Send(3, 30, "[1,2,3]");
  const reporters::Batch first = batch;
  const std::chrono::milliseconds waits[] = {250ms,  500ms,   1000ms,  2000ms, 4000ms,
                                             8000ms, 16000ms, 30000ms, 30000ms};
  uint64_t last_id = batch.id;
  for (const auto wait : waits) {
    Back(std::move(batch), OutcomeOf(Kind::kError));
    EXPECT_EQ(policy_->NextRetry(), clock_.Now() + wait);
    EXPECT_FALSE(policy_->AllBack());
    clock_.Advance(wait - 1ms);
    EXPECT_TRUE(policy_->TakeRetries(clock_.Now()).empty());
    clock_.Advance(1ms);
    std::vector<reporters::Batch> due = policy_->TakeRetries(clock_.Now());
    ASSERT_EQ(due.size(), 1u);
    EXPECT_GT(due[0].id, last_id);
    EXPECT_EQ(due[0].body, "[1,2,3]");
    EXPECT_EQ(due[0].events, 3u);
    EXPECT_EQ(due[0].end.offset, 30);
    EXPECT_EQ(policy_->InFlight(), 1u);
    last_id = due[0].id;
    batch = std::move(due[0]);
  }
  EXPECT_EQ(Stats().batches_retried, std::size(waits));
  EXPECT_EQ(Stats().events_retried, 3 * std::size(waits));

  // The first attempt's outcome comes late: ignored, whatever it says.
  EXPECT_FALSE(Back(first, Status::OK()));
  EXPECT_EQ(Stats().batches_written, 0u);
  EXPECT_EQ(policy_->InFlight(), 1u);
  EXPECT_TRUE(Back(std::move(batch), Status::OK()));
  EXPECT_EQ(Stats().batches_written, 1u);
  EXPECT_TRUE(policy_->Idle());
}

TEST_F(PolicyTest, BestEffortSavesWhereReadingIs) {
  Make(DeliveryMode::kBestEffort);
  Send(3, 30);
  EXPECT_EQ(policy_->SafePosition(At(50), true).offset, 50);
  EXPECT_EQ(policy_->SafePosition(At(60), false).offset, 60);
}

// at_least_once saves only as far as the batches confirmed in a row from
// the first reach; where reading is once nothing waits.
TEST_F(PolicyTest, AtLeastOnceSavesAsFarAsConfirmedBatchesReach) {
  Make(DeliveryMode::kAtLeastOnce);
  EXPECT_EQ(policy_->SafePosition(At(5), false).offset, 5);
  EXPECT_EQ(policy_->SafePosition(At(5), true).offset, 0);
  reporters::Batch first = Send(3, 30);
  reporters::Batch second = Send(2, 50);
  reporters::Batch third = Send(1, 60);
  EXPECT_EQ(policy_->SafePosition(At(70), false).offset, 0);
  // The second comes back before the first: nothing moves until the first does.
  EXPECT_FALSE(Back(std::move(second), Status::OK()));
  EXPECT_EQ(policy_->SafePosition(At(70), false).offset, 0);
  EXPECT_TRUE(Back(std::move(first), Status::OK()));
  EXPECT_EQ(policy_->SafePosition(At(70), false).offset, 50);
  EXPECT_TRUE(Back(std::move(third), Status::OK()));
  EXPECT_EQ(policy_->SafePosition(At(70), true).offset, 60);
  EXPECT_EQ(policy_->SafePosition(At(70), false).offset, 70);
}

// What the stop tells: batches not settled, the events in them, and the
// events read and never handed over.
TEST_F(PolicyTest, TheStopCountsWhatIsOutFailedAndUnsent) {
  Make(DeliveryMode::kAtLeastOnce);
  Send(3, 30);
  Back(Send(4, 40), OutcomeOf(Kind::kError));
  Back(Send(5, 50), Status::OK());
  const Leftover left = policy_->LeftAtStop(6);
  EXPECT_EQ(left.batches, 2u);
  EXPECT_EQ(left.events, 3u + 4u + 6u);

  Make(DeliveryMode::kBestEffort);
  Send(3, 30);                                     // never comes back
  Back(Send(4, 40), OutcomeOf(Kind::kAbandoned));  // given up
  Back(Send(5, 50), OutcomeOf(Kind::kError));      // dropped, not left
  const Leftover lost = policy_->LeftAtStop(0);
  EXPECT_EQ(lost.batches, 2u);
  EXPECT_EQ(lost.events, 7u);
}

// The same error is logged once in ten seconds, then with the number of
// batches it hit meanwhile; another error is logged at once.
// What the status pages show as the oldest line not confirmed follows the
// first batch that is neither delivered nor given up; a failure is the last
// error, an abandoned batch at the stop is not.
TEST_F(PolicyTest, TheOldestUnsettledBatchAndTheLastErrorFollowTheOutcomes) {
  for (const DeliveryMode mode : {DeliveryMode::kBestEffort, DeliveryMode::kAtLeastOnce}) {
    SCOPED_TRACE(DeliveryModeName(mode));
    Make(mode);
    const auto first_read = clock_.Now();
    reporters::Batch first = Send(1, 10);
    clock_.Advance(2s);
    const auto second_read = clock_.Now();
    reporters::Batch second = Send(1, 20);
    EXPECT_EQ(policy_->OldestUnsettled(), first_read);

    clock_.Advance(1s);
    Back(std::move(first), Status::Error("connection refused"));
    // A dropped batch waits for nothing; one kept for its retry still does.
    EXPECT_EQ(policy_->OldestUnsettled(),
              mode == DeliveryMode::kAtLeastOnce ? first_read : second_read);
    clock_.Advance(4s);
    LogFileStats stats;
    counters_.FillAges(stats, clock_.Now());
    EXPECT_EQ(stats.last_error, "connection refused");
    EXPECT_EQ(stats.last_error_age_ms, 4000);

    Back(std::move(second), Status::OK());
    for (reporters::Batch& retry : policy_->TakeRetries(clock_.Now())) {
      Back(std::move(retry), Status::Error(Kind::kAbandoned, "abandoned"));
    }
    counters_.FillAges(stats, clock_.Now());
    EXPECT_EQ(stats.last_error, "connection refused");
  }
}

TEST(PipelineCountersTest, AgesAreTakenAtTheMomentTheyAreShown) {
  engine::ManualClock clock;
  PipelineCounters counters;
  LogFileStats stats;
  counters.FillAges(stats, clock.Now());
  EXPECT_EQ(stats.oldest_unconfirmed_ms, -1);
  EXPECT_EQ(stats.last_error_age_ms, -1);
  EXPECT_EQ(stats.last_error, "");

  counters.Unconfirmed(clock.Now());
  clock.Advance(1500ms);
  counters.FillAges(stats, clock.Now());
  EXPECT_EQ(stats.oldest_unconfirmed_ms, 1500);
  counters.SaveFailed("saving the offset failed: disk full", clock.Now());
  counters.SaveFailed("saving the offset failed: disk full", clock.Now());
  counters.Fill(stats);
  EXPECT_EQ(stats.offset_saves_failed, 2u);
  counters.Unconfirmed(std::nullopt);
  counters.FillAges(stats, clock.Now());
  EXPECT_EQ(stats.oldest_unconfirmed_ms, -1);
  EXPECT_EQ(stats.last_error, "saving the offset failed: disk full");
  EXPECT_EQ(stats.last_error_age_ms, 0);
}

TEST_F(PolicyTest, TheSameFailureIsLoggedOnceInTenSeconds) {
  Make(DeliveryMode::kBestEffort);
  clock_.Advance(1h);  // far from the clock's start
  Back(Send(1, 10), OutcomeOf(Kind::kError));
  clock_.Advance(5s);
  Back(Send(1, 20), OutcomeOf(Kind::kError));
  Back(Send(1, 30), OutcomeOf(Kind::kError));
  EXPECT_EQ(Logged("report failed"), 1);
  clock_.Advance(5s);
  Back(Send(1, 40), OutcomeOf(Kind::kError));
  EXPECT_EQ(Logged("report failed"), 2);
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kError,
      "report failed, batch dropped. file: 'app.log', err: 'broker down', body: 10 bytes (2 more "
      "in the last 10 s)."));
  Back(Send(1, 50), Status::Error("connection refused"));
  EXPECT_EQ(Logged("report failed"), 3);
  EXPECT_EQ(Stats().batches_failed, 5u);
}

}  // namespace
}  // namespace vorpel::core::logfile
