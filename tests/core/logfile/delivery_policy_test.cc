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

// A place in the file at the path, or with another inode in another file
// read beside it: each is a stream of its own.
tail::Position At(int64_t offset, uint64_t inode = 7) { return {{2049, inode, 99, 20, 1}, offset}; }
tail::FileIdentity Stream(uint64_t inode) { return At(0, inode).identity; }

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
    return Send(events, At(end), std::move(body));
  }
  reporters::Batch Send(uint64_t events, tail::Position end, std::string body = "[{},{},{}]") {
    reporters::Batch batch{0, std::move(body), events, end};
    policy_->Sent(batch, clock_.Now());
    return batch;
  }
  int64_t Safe(tail::Position reading, bool unsent = false) const {
    return policy_->SafePosition(reading, unsent).offset;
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
  switch (kind) {
    case Kind::kOk:
      return Status::OK();
    case Kind::kAbandoned:
      return Status::Error(kind, "abandoned");
    case Kind::kStopped:
      return Status::Error(kind, "the reporter has stopped");
    default:
      return Status::Error(kind, "broker down");
  }
}

struct OutcomeCase {
  const char* name;
  DeliveryMode mode;
  Kind outcome;
  bool moved;      // Take says a safe position moved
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
  EXPECT_EQ(Back(std::move(batch), OutcomeOf(c.outcome)), c.moved);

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

constexpr const char* kNotWritten = "not written; they are read again at the next start";
constexpr const char* kReadAgain = "not confirmed; they are read again at the next start";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PolicyOutcomes,
    ::testing::Values(
        OutcomeCase{"BestEffortDelivered", DeliveryMode::kBestEffort, Kind::kOk, true, true,
                    false, nullptr, {0, 2, kNotWritten}},
        OutcomeCase{"BestEffortFailedIsDropped", DeliveryMode::kBestEffort, Kind::kError, true,
                    false, false,
                    "report failed, batch dropped. file: 'app.log', err: 'broker down', body: 10 "
                    "bytes.",
                    {0, 2, kNotWritten}},
        OutcomeCase{"BestEffortGivenUpIsReadAgainAtTheNextStart", DeliveryMode::kBestEffort,
                    Kind::kAbandoned, false, false, true, nullptr, {1, 5, kNotWritten}},
        OutcomeCase{"BestEffortRefusedByTheStoppedReporterIsReadAgain", DeliveryMode::kBestEffort,
                    Kind::kStopped, false, false, true, nullptr, {1, 5, kNotWritten}},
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

TEST_F(PolicyTest, EachModeSaysItsNameAndWhetherItTakesEveryOutcome) {
  Make(DeliveryMode::kBestEffort);
  EXPECT_EQ(policy_->mode(), DeliveryMode::kBestEffort);
  EXPECT_FALSE(policy_->TakesEveryOutcome());
  Make(DeliveryMode::kAtLeastOnce);
  EXPECT_EQ(policy_->mode(), DeliveryMode::kAtLeastOnce);
  EXPECT_TRUE(policy_->TakesEveryOutcome());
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

class PolicyModes : public PolicyTest, public ::testing::WithParamInterface<DeliveryMode> {};

// Both modes save only as far as the batches settled in a row from the
// first reach; where reading is once nothing of the file waits.
TEST_P(PolicyModes, SaveAsFarAsSettledBatchesReach) {
  Make(GetParam());
  EXPECT_EQ(Safe(At(5)), 5);
  EXPECT_EQ(Safe(At(5), /*unsent=*/true), 0);
  reporters::Batch first = Send(3, 30);
  reporters::Batch second = Send(2, 50);
  reporters::Batch third = Send(1, 60);
  EXPECT_EQ(Safe(At(70)), 0);
  // The second comes back before the first: nothing moves until the first does.
  EXPECT_FALSE(Back(std::move(second), Status::OK()));
  EXPECT_EQ(Safe(At(70)), 0);
  EXPECT_TRUE(Back(std::move(first), Status::OK()));
  EXPECT_EQ(Safe(At(70)), 50);
  EXPECT_TRUE(Back(std::move(third), Status::OK()));
  EXPECT_EQ(Safe(At(70), /*unsent=*/true), 60);
  EXPECT_EQ(Safe(At(70)), 70);
}

// Two files read beside each other (the one at the path and one renamed
// away), their batches interleaved: a batch of one still out holds back
// only its own file's position.
TEST_P(PolicyModes, EachStreamIsSavedAsFarAsItsOwnBatchesReach) {
  Make(GetParam());
  policy_->StartAt(At(100, 8));
  reporters::Batch a1 = Send(1, At(30, 7));
  reporters::Batch b1 = Send(1, At(120, 8));
  reporters::Batch a2 = Send(1, At(50, 7));
  reporters::Batch b2 = Send(1, At(140, 8));
  EXPECT_EQ(Safe(At(60, 7)), 0);
  EXPECT_EQ(Safe(At(150, 8)), 100);

  EXPECT_TRUE(Back(std::move(b1), Status::OK())) << "behind a batch of the other file";
  EXPECT_EQ(Safe(At(150, 8)), 120);
  EXPECT_EQ(Safe(At(60, 7)), 0);
  EXPECT_FALSE(Back(std::move(a2), Status::OK()));
  EXPECT_EQ(Safe(At(60, 7)), 0) << "its first batch is still out";
  EXPECT_TRUE(Back(std::move(a1), Status::OK()));
  EXPECT_EQ(Safe(At(60, 7)), 60) << "nothing of it waits";
  EXPECT_EQ(Safe(At(60, 7), /*unsent=*/true), 50);

  // A failure: dropped by best_effort, kept for its retry by at_least_once.
  Back(std::move(b2), OutcomeOf(Kind::kError));
  EXPECT_EQ(Safe(At(150, 8)), GetParam() == DeliveryMode::kBestEffort ? 150 : 120);
  EXPECT_EQ(Safe(At(60, 7)), 60);
}

INSTANTIATE_TEST_SUITE_P(Modes, PolicyModes,
                         ::testing::Values(DeliveryMode::kBestEffort, DeliveryMode::kAtLeastOnce),
                         [](const auto& info) {
                           return std::string(DeliveryModeName(info.param));
                         });

struct SettleCase {
  const char* name;
  DeliveryMode mode;
  Kind outcome;
  int64_t safe;  // once the first of two batches came back so
};
void PrintTo(const SettleCase& c, std::ostream* os) { *os << c.name; }

class PolicySettles : public PolicyTest, public ::testing::WithParamInterface<SettleCase> {};

// best_effort moves past a batch that failed, which is dropped; a batch the
// stop gave up, never written, stays before the saved offset in both modes.
TEST_P(PolicySettles, AnOutcomeMovesTheSafePositionByMode) {
  const SettleCase& c = GetParam();
  Make(c.mode);
  Back(Send(3, 30), OutcomeOf(c.outcome));
  Send(2, 50);
  EXPECT_EQ(Safe(At(70)), c.safe);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, PolicySettles,
    ::testing::Values(
        SettleCase{"BestEffortDelivered", DeliveryMode::kBestEffort, Kind::kOk, 30},
        SettleCase{"BestEffortFailed", DeliveryMode::kBestEffort, Kind::kError, 30},
        SettleCase{"BestEffortAbandoned", DeliveryMode::kBestEffort, Kind::kAbandoned, 0},
        SettleCase{"BestEffortStopped", DeliveryMode::kBestEffort, Kind::kStopped, 0},
        SettleCase{"AtLeastOnceDelivered", DeliveryMode::kAtLeastOnce, Kind::kOk, 30},
        SettleCase{"AtLeastOnceFailed", DeliveryMode::kAtLeastOnce, Kind::kError, 0},
        SettleCase{"AtLeastOnceAbandoned", DeliveryMode::kAtLeastOnce, Kind::kAbandoned, 0}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// The streams a save must still name besides those read: a file read to its
// end whose batches are out, or whose lines wait for a batch, at the place
// its settled batches reach; a stream never started, at its first byte. Once
// neither read nor held, a stream is forgotten.
TEST_F(PolicyTest, UnfinishedStreamsAreNamedUntilSettledAndThenForgotten) {
  Make(DeliveryMode::kAtLeastOnce);
  policy_->StartAt(At(5, 7));    // the file at the path
  policy_->StartAt(At(20, 8));   // renamed, still read
  policy_->StartAt(At(100, 9));  // renamed, read to its end
  reporters::Batch live = Send(1, At(30, 7));
  reporters::Batch done = Send(1, At(150, 9));
  Send(1, At(40, 8));
  auto offsets = [](const std::vector<tail::Position>& positions) {
    std::vector<std::pair<uint64_t, int64_t>> out;
    for (const auto& p : positions) out.emplace_back(p.identity.inode, p.offset);
    return out;
  };
  using Offsets = std::vector<std::pair<uint64_t, int64_t>>;
  // Lines of a fourth, never started, wait for their batch.
  EXPECT_EQ(offsets(policy_->Unfinished({Stream(7), Stream(8)}, {Stream(10), Stream(7)})),
            (Offsets{{10, 0}, {9, 100}}));

  EXPECT_TRUE(Back(std::move(done), Status::OK()));
  EXPECT_EQ(offsets(policy_->Unfinished({Stream(7), Stream(8)}, {})), Offsets{})
      << "settled and not read: nothing left to save of it";
  EXPECT_EQ(offsets(policy_->Unfinished({Stream(7), Stream(8)}, {Stream(9)})), (Offsets{{9, 150}}));

  policy_->Forget({Stream(7)});
  EXPECT_EQ(offsets(policy_->Unfinished({Stream(7), Stream(8)}, {Stream(9)})), (Offsets{{9, 0}}))
      << "forgotten";
  EXPECT_EQ(offsets(policy_->Unfinished({Stream(7)}, {Stream(8)})), (Offsets{{8, 20}}))
      << "a batch of it is out: kept";
  EXPECT_EQ(Safe(At(35, 7)), 5) << "read: kept";
  Back(std::move(live), Status::OK());
  EXPECT_EQ(Safe(At(35, 7), /*unsent=*/true), 30);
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
