// at_least_once pipelines over real files and a real store: what the saved
// offset covers, retries, the reading pause, the bounded stop, the resume
// after a rotation while stopped, and offset saves that fail.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <map>
#include <set>

#include "../leveldb/failing_env.h"
#include "core/logfile/checkpoint.h"
#include "core/logfile/delivery.h"
#include "pipeline_fixture.h"

namespace vorpel::core::logfile {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing_support::LogCapture;
using testing_support::PipelineTest;

std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// A reporter whose batches are delivered only when the test says so, by the
// numbers the pipeline gave them. Outlives the pipeline: the test holds it.
class Broker {
 public:
  struct Batch {
    uint64_t id;
    std::string body;
  };

  void SetOutcomes(reporters::OutcomeSink outcomes) {
    std::lock_guard lock(mu_);
    outcomes_ = std::move(outcomes);
  }
  void Take(reporters::Batch batch) {
    std::unique_lock lock(mu_);
    if (!write_error_.empty()) {
      const Status failed = Status::Error(write_error_);
      auto outcomes = outcomes_;
      lock.unlock();
      outcomes({std::move(batch), failed});
      return;
    }
    written_.push_back({batch.id, batch.body});
    pending_.push_back(std::move(batch));
  }
  void FailWrites(std::string error) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(error);
  }
  // Reports every batch written and not yet reported.
  void ReportAll(const Status& outcome) {
    std::vector<reporters::Batch> batches;
    reporters::OutcomeSink outcomes;
    {
      std::lock_guard lock(mu_);
      batches.swap(pending_);
      outcomes = outcomes_;
    }
    for (auto& batch : batches) outcomes({std::move(batch), outcome});
  }
  std::vector<Batch> Written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  reporters::OutcomeSink outcomes_;
  std::string write_error_;
  std::vector<Batch> written_;
  std::vector<reporters::Batch> pending_;
};

class BrokerClient : public reporters::Client {
 public:
  BrokerClient(std::shared_ptr<Broker> broker, reporters::Environment environment)
      : broker_(std::move(broker)) {
    broker_->SetOutcomes(std::move(environment.outcomes));
  }
  void Quit() override {}
  Status Start() override { return Status::OK(); }
  void Send(reporters::Batch batch) override { broker_->Take(std::move(batch)); }
  void Abandon() override {
    broker_->ReportAll(Status::Error(StatusCode::kAbandoned, "abandoned"));
  }

 private:
  std::shared_ptr<Broker> broker_;
};

std::vector<std::string> MessagesOf(const std::vector<Broker::Batch>& batches) {
  std::vector<std::string> messages;
  for (const auto& batch : batches) {
    for (const auto& event : nlohmann::json::parse(batch.body)) messages.push_back(event["message"]);
  }
  return messages;
}

// The pipelines of these tests run on a manual clock: time passes only when
// the test moves it.
class ManualClockPipelineTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    clock_ = &manual_clock_;
    tick_period_ = 100ms;
    offset_period_ = 100ms;
  }

  // Moves the clock a tick at a time, letting the pipeline's threads react
  // between steps, until `done` holds; false after 20 s of real time.
  bool AdvanceUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      manual_clock_.Advance(tick_period_);
      std::this_thread::yield();
    }
    return true;
  }
  bool AdvanceUntilOffset(int64_t offset) {
    return AdvanceUntil([&] { return StoredOffset() == offset; });
  }
  // A stop waits on the clock for its bound: it is moved until the stop ends.
  void StopAdvancing() {
    auto stopping = std::async(std::launch::async, [&] { Stop(); });
    EXPECT_TRUE(AdvanceUntil(
        [&] { return stopping.wait_for(0s) == std::future_status::ready; }));
    stopping.get();
  }

  engine::ManualClock manual_clock_;
};

class AtLeastOnceTest : public ManualClockPipelineTest {
 protected:

  PipelineContext BrokerContext() {
    PipelineContext context = Context();
    context.make_reporter = [b = broker_](const std::string&, const FileSettings&,
                                          reporters::Environment environment)
        -> Result<std::unique_ptr<reporters::Client>> {
      return std::unique_ptr<reporters::Client>(
          std::make_unique<BrokerClient>(b, std::move(environment)));
    };
    context.stop_timeout = stop_timeout_;
    return context;
  }

  nlohmann::json Settings() const {
    nlohmann::json settings = BaseSettings();
    settings["delivery"] = "at_least_once";
    return settings;
  }

  void StartWithBroker(nlohmann::json settings) {
    LogFileSet set;
    set.Set(file_, PipelineTest::Settings(std::move(settings)));
    logfiles_ = std::make_unique<LogFiles>(BrokerContext());
    Status created = logfiles_->Create(set);
    ASSERT_TRUE(created.ok()) << created.message();
    logfiles_->StartAll();
  }

  // The offset stays put while several save periods pass.
  void ExpectOffsetStays(int64_t offset) {
    for (int i = 0; i < 5; ++i) {
      manual_clock_.Advance(offset_period_);
      std::this_thread::yield();
      ASSERT_EQ(StoredOffset(), offset);
    }
  }
  bool AdvanceUntilWrites(const std::shared_ptr<Broker>& broker, size_t count) {
    return AdvanceUntil([&] { return broker->Written().size() >= count; });
  }

  std::shared_ptr<Broker> broker_ = std::make_shared<Broker>();
  std::chrono::milliseconds stop_timeout_{30000};
};

TEST_F(AtLeastOnceTest, TheSavedOffsetCoversOnlyConfirmedBatches) {
  Append(Numbered(0, 3));
  StartWithBroker(Settings());
  ASSERT_TRUE(AdvanceUntilOffset(FileSize()));
  const int64_t start = FileSize();
  Append(Numbered(3, 8));
  ASSERT_TRUE(AdvanceUntilWrites(broker_, 1));
  ExpectOffsetStays(start);
  broker_->ReportAll(Status::OK());
  EXPECT_TRUE(AdvanceUntilOffset(FileSize()));
  StopAdvancing();
  EXPECT_EQ(MessagesOf(broker_->Written()),
            (std::vector<std::string>{"line 3", "line 4", "line 5", "line 6", "line 7"}));
}

TEST_F(AtLeastOnceTest, AFailedBatchIsSentAgainUntilConfirmed) {
  Append(Numbered(0, 1));
  StartWithBroker(Settings());
  ASSERT_TRUE(AdvanceUntilOffset(FileSize()));
  const int64_t start = FileSize();
  Append(Numbered(1, 4));
  ASSERT_TRUE(AdvanceUntilWrites(broker_, 1));
  broker_->ReportAll(Status::Error("broker down"));
  ASSERT_TRUE(AdvanceUntilWrites(broker_, 2));
  broker_->ReportAll(Status::Error("broker down"));
  ASSERT_TRUE(AdvanceUntilWrites(broker_, 3));
  ExpectOffsetStays(start);
  broker_->ReportAll(Status::OK());
  EXPECT_TRUE(AdvanceUntilOffset(FileSize()));
  StopAdvancing();
  const auto written = broker_->Written();
  ASSERT_EQ(written.size(), 3u);
  // The same batch each time, under a new number each time.
  EXPECT_EQ(written[0].body, written[1].body);
  EXPECT_EQ(written[1].body, written[2].body);
  EXPECT_NE(written[0].id, written[1].id);
  EXPECT_NE(written[1].id, written[2].id);
  bool logged = false;
  for (const auto& record : LogCapture::Instance().Records()) {
    logged = logged || (record.level == log::Level::kError &&
                        record.message.find("report failed, batch kept for retry") == 0);
  }
  EXPECT_TRUE(logged);
}

TEST_F(AtLeastOnceTest, AWriteThatFailsIsRetriedAndReadingPausesMeanwhile) {
  const std::string padding(1000, 'x');
  std::string text;
  std::set<std::string> expected;
  for (int i = 0; i < 2000; ++i) {
    expected.insert("line " + std::to_string(i) + " " + padding);
    text += "line " + std::to_string(i) + " " + padding + "\n";
  }
  broker_->FailWrites("connection refused");
  nlohmann::json settings = Settings();
  settings["queue_size"] = 10;
  settings["preread_threshold"] = 300;
  StartWithBroker(settings);
  Append(text);
  ASSERT_TRUE(AdvanceUntil(
      [&] { return logfiles_->Stats()[0].batches_retried >= 3; }));
  // Reading stopped once past the threshold: most lines are still only in the file.
  EXPECT_LT(logfiles_->Stats()[0].lines_read, 1000u);
  broker_->FailWrites("");
  ASSERT_TRUE(AdvanceUntil([&] {
    broker_->ReportAll(Status::OK());
    return StoredOffset() == FileSize();
  }));
  StopAdvancing();
  const auto messages = MessagesOf(broker_->Written());
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()), expected);
}

TEST_F(AtLeastOnceTest, AStopWaitsForConfirmationsOnlyUntilItsTimeout) {
  stop_timeout_ = 300ms;
  Append(Numbered(0, 1));
  StartWithBroker(Settings());
  ASSERT_TRUE(AdvanceUntilOffset(FileSize()));
  const int64_t start = FileSize();
  Append(Numbered(1, 6));
  ASSERT_TRUE(AdvanceUntilWrites(broker_, 1));
  StopAdvancing();
  EXPECT_EQ(StoredOffset(), start);
  bool warned = false;
  for (const auto& record : LogCapture::Instance().Records()) {
    warned = warned || (record.level == log::Level::kWarning &&
                        record.message.find("1 batches (5 events) not confirmed") !=
                            std::string::npos);
  }
  EXPECT_TRUE(warned);

  // The next start reads the unconfirmed lines again.
  auto second = std::make_shared<Broker>();
  broker_ = second;
  StartWithBroker(Settings());
  ASSERT_TRUE(AdvanceUntilWrites(second, 1));
  second->ReportAll(Status::OK());
  EXPECT_TRUE(AdvanceUntilOffset(FileSize()));
  StopAdvancing();
  EXPECT_EQ(MessagesOf(second->Written()),
            (std::vector<std::string>{"line 1", "line 2", "line 3", "line 4", "line 5"}));
}

TEST_F(AtLeastOnceTest, AStopConfirmsWhatArrivesWithinItsTimeout) {
  Append(Numbered(0, 1));
  StartWithBroker(Settings());
  ASSERT_TRUE(AdvanceUntilOffset(FileSize()));
  Append(Numbered(1, 4));
  ASSERT_TRUE(AdvanceUntilWrites(broker_, 1));
  // The clock stands still: the stop waits for as long as the confirmation takes.
  auto stopping = std::async(std::launch::async, [&] { Stop(); });
  broker_->ReportAll(Status::OK());
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(StoredOffset(), FileSize());
}

// FNV-1a over the bytes: the hash of a stored head, computed here on its own.
uint64_t Fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// A file empty at its first save grows by a few lines, is read, confirmed and
// the pipeline stopped: the stored identity follows the head as it grows, and
// the next start goes on where the first stopped, with no warning.
TEST_F(AtLeastOnceTest, AFileEmptyAtItsFirstSaveResumesWhereItStopped) {
  Append("");
  StartWithBroker(Settings());
  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  const std::string device_and_inode = fmt::format("1 {} {} ", st.st_dev, st.st_ino);
  auto stored_identity = [&] { return store_->Get(IdentityKey(file_)); };
  EXPECT_EQ(stored_identity(), device_and_inode + "0 0 0");
  const std::string lines = Numbered(0, 5);
  Append(lines);
  ASSERT_TRUE(AdvanceUntilWrites(broker_, 1));
  broker_->ReportAll(Status::OK());
  ASSERT_TRUE(AdvanceUntilOffset(FileSize()));
  // A read that took the lines before its look saw them knows their head
  // from the next look on, and its next save stores it.
  const std::string grown =
      device_and_inode + fmt::format("{0} {1} {0}", lines.size(), Fnv1a(lines));
  EXPECT_TRUE(AdvanceUntil([&] { return stored_identity() == grown; })) << stored_identity();
  StopAdvancing();

  auto second = std::make_shared<Broker>();
  broker_ = second;
  StartWithBroker(Settings());
  Append(Numbered(5, 7));
  ASSERT_TRUE(AdvanceUntil([&] {
    second->ReportAll(Status::OK());
    return StoredOffset() == FileSize();
  }));
  StopAdvancing();
  EXPECT_EQ(MessagesOf(second->Written()), (std::vector<std::string>{"line 5", "line 6"}));
  for (const auto& record : LogCapture::Instance().Records()) {
    EXPECT_EQ(record.message.find("were not read"), std::string::npos) << record.message;
  }
}

// Rotation while the agent is stopped: the rest of the old file, and the new
// one from its first byte beside it, whatever its size against the old
// offset; each file's lines in their own order.
struct RotationCase {
  const char* name;
  int new_lines;
  bool keep_old;
};
void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

class RotationWhileStopped : public AtLeastOnceTest,
                             public ::testing::WithParamInterface<RotationCase> {};

TEST_P(RotationWhileStopped, ResumesInThePreviousFile) {
  Append(Numbered(0, 50));
  StartWithBroker(Settings());
  ASSERT_TRUE(AdvanceUntilOffset(FileSize()));
  Append(Numbered(50, 60));
  ASSERT_TRUE(AdvanceUntilWrites(broker_, 1));
  broker_->ReportAll(Status::OK());
  ASSERT_TRUE(AdvanceUntilOffset(FileSize()));
  StopAdvancing();

  Append(Numbered(60, 70));  // after the stop, before the rotation
  const std::string rotated = file_ + ".1";
  std::filesystem::rename(file_, rotated);
  if (!GetParam().keep_old) std::filesystem::remove(rotated);
  std::string fresh;
  for (int i = 0; i < GetParam().new_lines; ++i) fresh += "new " + std::to_string(i) + "\n";
  Append(fresh);

  auto second = std::make_shared<Broker>();
  broker_ = second;
  StartWithBroker(Settings());
  std::vector<std::string> expected;
  if (GetParam().keep_old) {
    for (int i = 60; i < 70; ++i) expected.push_back("line " + std::to_string(i));
  }
  for (int i = 0; i < GetParam().new_lines; ++i) expected.push_back("new " + std::to_string(i));
  ASSERT_TRUE(AdvanceUntil([&] {
    second->ReportAll(Status::OK());
    return MessagesOf(second->Written()).size() >= expected.size() && StoredOffset() == FileSize();
  }));
  StopAdvancing();
  // The old file's lines and the new one's, each in its order.
  std::vector<std::string> old_lines;
  std::vector<std::string> new_lines;
  for (const std::string& message : MessagesOf(second->Written())) {
    (message.starts_with("new ") ? new_lines : old_lines).push_back(message);
  }
  std::vector<std::string> all = old_lines;
  all.insert(all.end(), new_lines.begin(), new_lines.end());
  EXPECT_EQ(all, expected);
  if (!GetParam().keep_old) {
    bool warned = false;
    for (const auto& record : LogCapture::Instance().Records()) {
      warned =
          warned || (record.level == log::Level::kWarning &&
                     record.message.find(file_ + " was replaced and the file read before") == 0 &&
                     record.message.find("was gone when the agent started") != std::string::npos);
    }
    EXPECT_TRUE(warned);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RotationWhileStopped,
    ::testing::Values(RotationCase{"NewFileSmaller", 3, true},
                      RotationCase{"NewFileLarger", 400, true},
                      RotationCase{"OldFileGone", 5, false}),
    [](const auto& info) { return std::string(info.param.name); });

class FailingStoreTest : public ManualClockPipelineTest {
 protected:
  void SetUp() override {
    ManualClockPipelineTest::SetUp();
    static_cast<void>(store_->Close());
    auto store = DatabaseStruct::Open(dir_ + "/failing", &env_);
    ASSERT_TRUE(store.ok()) << store.message();
    store_ = std::move(store).value();
  }
  core::testing_support::FailingEnv env_;
};

TEST_F(FailingStoreTest, AFailedSaveIsLoggedOnceAndSavedAgainOnceWritesWork) {
  Append(Numbered(0, 2));
  Start(BaseSettings());
  ASSERT_TRUE(AdvanceUntilOffset(FileSize()));
  env_.failing = true;
  Append(Numbered(2, 10));
  ASSERT_TRUE(AdvanceUntil([&] {
    for (const auto& record : LogCapture::Instance().Records()) {
      if (record.level == log::Level::kError &&
          record.message.find("saving the offset of " + file_ + " failed") == 0) {
        return true;
      }
    }
    return false;
  }));
  // More failed saves, not logged again.
  for (int i = 0; i < 5; ++i) {
    manual_clock_.Advance(offset_period_);
    std::this_thread::yield();
  }
  env_.failing = false;
  EXPECT_TRUE(AdvanceUntilOffset(FileSize()));
  StopAdvancing();
  int failures_logged = 0;
  bool recovered = false;
  for (const auto& record : LogCapture::Instance().Records()) {
    if (record.message.find("saving the offset of") == 0) ++failures_logged;
    recovered = recovered || record.message.find("saved the offset of " + file_ + " again after") == 0;
  }
  EXPECT_EQ(failures_logged, 1);
  EXPECT_TRUE(recovered);
}

// An output that never returns does not hold the stop past its bound.
// A destination that never answers holds its batches; the stop waits for
// them until its bound, gives the reporter up, and ends in both modes.
class StopWithSilentDestination : public PipelineTest,
                                  public ::testing::WithParamInterface<const char*> {};

TEST_P(StopWithSilentDestination, EndsAfterItsBoundAndSaysWhatWasLeft) {
  recording_->hold = true;
  PipelineContext context = Context();
  context.stop_timeout = 200ms;
  Append(Numbered(0, 1));
  auto settings = BaseSettings();
  settings["delivery"] = GetParam();
  LogFileSet set;
  set.Set(file_, Settings(settings));
  logfiles_ = std::make_unique<LogFiles>(context);
  ASSERT_TRUE(logfiles_->Create(set).ok());
  logfiles_->StartAll();
  Append(Numbered(1, 3));
  ASSERT_TRUE(testing_support::WaitUntil([&] { return logfiles_->Stats()[0].lines_read == 2; }));
  auto stopping = std::async(std::launch::async, [&] { Stop(); });
  ASSERT_EQ(stopping.wait_for(20s), std::future_status::ready) << "the stop hung on its output";
  const auto calls = recording_->Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[calls.size() - 2], "Abandon");
  EXPECT_EQ(calls.back(), "Quit");
  const std::string fate = std::string(GetParam()) == "at_least_once"
                               ? "not confirmed; they are read again at the next start"
                               : "not written; they are read again at the next start";
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kWarning, "stopping " + file_ + " with 1 batches (2 events) " + fate));
}

INSTANTIATE_TEST_SUITE_P(Modes, StopWithSilentDestination,
                         ::testing::Values("best_effort", "at_least_once"));

size_t Taken(ReportInbox& inbox) {
  std::vector<reporters::Outcome> outcomes;
  inbox.Take(outcomes);
  return outcomes.size();
}

// A delivered batch of a file that waits for nothing is taken at its next
// run; a failure, or any outcome while the file waits for outcomes, wakes it,
// once until it takes what came.
TEST(ReportInboxTest, WakesForFailuresAndWhileOutcomesAreAwaited) {
  ReportInbox inbox;
  int wakes = 0;
  inbox.SetWake([&] { ++wakes; });
  auto outcome = [](uint64_t id, Status status) {
    return reporters::Outcome{reporters::Batch{id, "[]", 1, {}}, std::move(status)};
  };
  inbox.WakeOnEveryOutcome(false);
  inbox.Post(outcome(1, Status::OK()));
  EXPECT_EQ(wakes, 0);
  inbox.Post(outcome(2, Status::Error("broker down")));
  EXPECT_EQ(wakes, 1);
  inbox.Post(outcome(3, Status::Error("broker down")));
  EXPECT_EQ(wakes, 1) << "woken already: taken in the same run";
  EXPECT_EQ(Taken(inbox), 3u);

  inbox.Post(outcome(4, Status::OK()));
  EXPECT_EQ(wakes, 1);
  inbox.WakeOnEveryOutcome(true);
  EXPECT_EQ(wakes, 2) << "an outcome that came meanwhile wakes it now";
  EXPECT_EQ(Taken(inbox), 1u);
  inbox.Post(outcome(5, Status::OK()));
  EXPECT_EQ(wakes, 3);

  inbox.SetWake(nullptr);
  Taken(inbox);
  inbox.Post(outcome(6, Status::Error("broker down")));
  EXPECT_EQ(wakes, 3);
  EXPECT_EQ(Taken(inbox), 1u);
}

// The record is read back by every later build: its bytes never change.
TEST(StoredIdentityRecord, KeepsItsBytes) {
  const StoredIdentity grown{{2049, 1311768, 0xaf63bd4c8601b7dfULL, 35}, 42};
  EXPECT_EQ(EncodeIdentity(grown), "1 2049 1311768 35 12638153115695167455 42");
  const StoredIdentity empty{{64769, 7, 0, 0}, 0};
  EXPECT_EQ(EncodeIdentity(empty), "1 64769 7 0 0 0");
  for (const StoredIdentity& stored : {grown, empty}) {
    const auto decoded = DecodeIdentity(EncodeIdentity(stored));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->identity.device, stored.identity.device);
    EXPECT_EQ(decoded->identity.inode, stored.identity.inode);
    EXPECT_EQ(decoded->identity.head_length, stored.identity.head_length);
    EXPECT_EQ(decoded->identity.head_hash, stored.identity.head_hash);
    EXPECT_EQ(decoded->size, stored.size);
  }
  for (const char* bad : {"", "1", "2 2049 7 0 0 0", "1 2049 7 0 0", "1 2049 7 0 0 0 9",
                          "1 2049 7 1025 0 0", "1 2049 7 0 0 -1", "12049 7 0 0 0"}) {
    EXPECT_FALSE(DecodeIdentity(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace vorpel::core::logfile
