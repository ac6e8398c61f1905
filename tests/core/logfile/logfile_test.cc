#include "core/logfile/logfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fmt/format.h>
#include <future>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>

#include "core/logfile/checkpoint.h"
#include "core/logfile/regex_setting.h"
#include "engine/clock.h"
#include "pipeline_fixture.h"

namespace vorpel::core::logfile {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::LogCapture;
using testing_support::PipelineTest;
using testing_support::WaitUntil;

std::string Numbered(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Starts reading at the current end of the file through a stored offset, so
// lines appended afterwards are read whatever the tailer's start-up timing.
class FlushTest : public PipelineTest {
 protected:
  void StartAtEnd(nlohmann::json settings) {
    Append("old line\n");
    store_->PutInt(OffsetKey(file_), FileSize());
    Start(std::move(settings));
  }
};

// A destination that holds its batches holds no line in the pipeline: the
// lines are read and handed over, and count as delivered only once their
// outcome comes back.
TEST_F(FlushTest, BatchesCountAsDeliveredOnlyWhenTheirOutcomeComes) {
  tick_period_ = std::chrono::hours(1);
  recording_->hold = true;
  auto settings = BaseSettings();
  settings["queue_size"] = 2;
  StartAtEnd(settings);

  Append(Numbered(0, 6));
  ASSERT_TRUE(WaitUntil([&] { return recording_->Held() == 3; }));
  const LogFileStats held = logfiles_->pipelines()[0]->Stats();
  EXPECT_EQ(held.lines_read, 6u);
  EXPECT_EQ(held.bytes_read, Numbered(0, 6).size());
  EXPECT_EQ(held.events_queued, 0u);
  EXPECT_EQ(held.batches_written, 0u);
  EXPECT_EQ(held.events_delivered, 0u);
  // The held lines wait from the moment they were read.
  EXPECT_GE(held.oldest_unconfirmed_ms, 0);
  EXPECT_EQ(held.last_error, "");
  recording_->Release();
  ASSERT_TRUE(WaitUntil([&] { return logfiles_->pipelines()[0]->Stats().batches_written == 3; }));
  EXPECT_EQ(logfiles_->pipelines()[0]->Stats().events_delivered, 6u);
  Stop();
  EXPECT_EQ(Messages(recording_->Bodies()).size(), 6u);
}

// A synchronous file keeps one batch out at a time: the next goes only once
// the last has come back, and lines read meanwhile wait their turn in order.
TEST_F(FlushTest, ASynchronousFileSendsTheNextBatchOnlyAfterTheOutcome) {
  tick_period_ = std::chrono::hours(1);
  recording_->hold = true;
  auto settings = BaseSettings();
  settings["queue_size"] = 2;
  settings["is_sync"] = true;
  StartAtEnd(settings);

  Append(Numbered(0, 6));
  ASSERT_TRUE(WaitUntil([&] { return recording_->Held() == 1; }));
  for (int sent = 1; sent < 3; ++sent) {
    EXPECT_EQ(recording_->Bodies().size(), static_cast<size_t>(sent));
    recording_->Release();
    ASSERT_TRUE(WaitUntil([&] { return recording_->Bodies().size() == static_cast<size_t>(sent + 1); }));
  }
  recording_->Release();
  ASSERT_TRUE(WaitUntil([&] { return logfiles_->pipelines()[0]->Stats().events_delivered == 6; }));
  Stop();
  std::vector<std::string> expected;
  for (int i = 0; i < 6; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(Messages(recording_->Bodies()), expected);
}

TEST_F(FlushTest, QueueSizeFlushesTheTenthLineAtOnce) {
  tick_period_ = std::chrono::hours(1);  // only the size rule can flush
  auto settings = BaseSettings();
  settings["queue_size"] = 10;
  StartAtEnd(settings);

  Append(Numbered(0, 25));
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return bodies.size() >= 2; }));
  const auto bodies = recording_->Bodies();
  EXPECT_EQ(nlohmann::json::parse(bodies[0]).size(), 10u);
  EXPECT_EQ(nlohmann::json::parse(bodies[1]).size(), 10u);
  EXPECT_EQ(Messages(bodies).front(), "line 0");
  EXPECT_EQ(Messages(bodies).back(), "line 19");
  // The counters follow once the outcomes have come back.
  ASSERT_TRUE(WaitUntil([&] { return logfiles_->pipelines()[0]->Stats().batches_written == 2; }));
  const LogFileStats stats = logfiles_->pipelines()[0]->Stats();
  EXPECT_EQ(stats.file_name, file_);
  EXPECT_EQ(stats.batches_failed, 0u);

  // The five left over wait for a tick that never comes, and go out at the
  // stop, once the tailer has read them.
  WaitForReadOffset(FileSize());
  Stop();
  const auto all = recording_->Bodies();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(all[2]).size(), 5u);
  EXPECT_EQ(Messages(all), [] {
    std::vector<std::string> expected;
    for (int i = 0; i < 25; ++i) expected.push_back("line " + std::to_string(i));
    return expected;
  }());
}

TEST_F(FlushTest, FiveLinesThenSilenceGoOutTogetherOnTheTick) {
  tick_period_ = milliseconds(300);
  StartAtEnd(BaseSettings());
  Append(Numbered(0, 5));
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return !bodies.empty(); }));
  // Nothing else arrives: an empty queue makes no batch on later ticks.
  std::this_thread::sleep_for(milliseconds(900));
  const auto bodies = recording_->Bodies();
  ASSERT_EQ(bodies.size(), 1u);
  EXPECT_EQ(Messages(bodies),
            (std::vector<std::string>{"line 0", "line 1", "line 2", "line 3", "line 4"}));
}

TEST_F(FlushTest, MessageBytesThresholdFlushes) {
  tick_period_ = std::chrono::hours(1);
  auto settings = BaseSettings();
  settings["send_queue_threshold"] = 100;
  StartAtEnd(settings);

  const std::string long_message(100, 'x');
  Append(long_message + "\n");  // as long as the threshold: goes alone
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return bodies.size() == 1; }));
  EXPECT_EQ(Messages(recording_->Bodies()), std::vector<std::string>{long_message});

  const std::string half(60, 'y');
  Append(half + "\n" + half + "\n");  // 120 bytes of message after the second
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return bodies.size() == 2; }));
  EXPECT_EQ(nlohmann::json::parse(recording_->Bodies()[1]).size(), 2u);
}

TEST_F(FlushTest, BodiesCarryTheEventMembers) {
  tick_period_ = milliseconds(200);
  StartAtEnd(BaseSettings());
  Append("GET /index.html 200\r\n");
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return !bodies.empty(); }));
  const auto event = nlohmann::json::parse(recording_->Bodies()[0])[0];
  EXPECT_EQ(event["host"], "web-01");
  EXPECT_EQ(event["zarn_ip"], "10.1.2.3");
  EXPECT_EQ(event["file"], file_);
  EXPECT_EQ(event["prod_type"], "shop");
  EXPECT_EQ(event["type"], "app");
  EXPECT_EQ(event["message"], "GET /index.html 200\r");
  EXPECT_EQ(event["@timestamp"].get<std::string>().size(), 24u);
}

// During an outage every batch fails: the log names the file, the error and
// the size, never the body, and the same error is not logged batch by batch.
TEST_F(FlushTest, FailingWriteIsLoggedWithoutItsBodyAndOffsetStillAdvances) {
  tick_period_ = milliseconds(200);
  recording_->write_error = "broker down";
  StartAtEnd(BaseSettings());
  Append("lost line\n");
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return !bodies.empty(); }));
  const std::string body = recording_->Bodies()[0];
  // The periodic saving catches up with the file while the pipeline runs.
  EXPECT_TRUE(WaitForOffset(FileSize()));

  const std::string logged = fmt::format(
      "report failed, batch dropped. file: '{}', err: 'broker down', body: {} bytes.", file_,
      body.size());
  EXPECT_TRUE(WaitUntil([&] { return LogCapture::Instance().Contains(log::Level::kError, logged); }));
  EXPECT_EQ(logfiles_->Stats()[0].batches_failed, 1u);
  EXPECT_EQ(logfiles_->Stats()[0].lines_read, 1u);
  EXPECT_EQ(logfiles_->Stats()[0].bytes_read, 10u);
  EXPECT_EQ(logfiles_->Stats()[0].last_error, "broker down");
  EXPECT_GE(logfiles_->Stats()[0].last_error_age_ms, 0);
  // A dropped batch waits for nothing.
  EXPECT_TRUE(WaitUntil([&] { return logfiles_->Stats()[0].oldest_unconfirmed_ms == -1; }));

  // The batch is not sent again: the next line makes its own batch, whose
  // failure is counted but not logged again so soon.
  Append("next line\n");
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return bodies.size() == 2; }));
  EXPECT_EQ(Messages({recording_->Bodies()[1]}), std::vector<std::string>{"next line"});
  ASSERT_TRUE(WaitUntil([&] { return logfiles_->Stats()[0].batches_failed == 2; }));
  int failures_logged = 0;
  for (const auto& record : LogCapture::Instance().Records()) {
    EXPECT_EQ(record.message.find("lost line"), std::string::npos) << record.message;
    if (record.message.starts_with("report failed")) ++failures_logged;
  }
  EXPECT_EQ(failures_logged, 1);
}

// After a crash the agent resumes at the stored offset: a batch still out
// then is read again, so the offset covers a batch only once its outcome
// came, best_effort as well.
TEST_F(FlushTest, TheStoredOffsetCoversABatchOnlyOnceItsOutcomeCame) {
  tick_period_ = std::chrono::hours(1);
  offset_period_ = std::chrono::hours(1);  // only the start, outcomes and the stop save
  auto settings = BaseSettings();
  settings["queue_size"] = 10;
  std::vector<std::optional<int64_t>> stored_at_write;
  recording_->on_write = [&] { stored_at_write.push_back(StoredOffset()); };
  StartAtEnd(settings);
  const int64_t start = FileSize();
  Append(Numbered(0, 10));
  const int64_t after_first = FileSize();
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return bodies.size() == 1; }));
  Append(Numbered(10, 20));
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return bodies.size() == 2; }));
  Stop();
  ASSERT_EQ(stored_at_write.size(), 2u);
  EXPECT_EQ(stored_at_write[0], start);
  ASSERT_TRUE(stored_at_write[1].has_value());
  EXPECT_GE(*stored_at_write[1], start);
  EXPECT_LE(*stored_at_write[1], after_first);
  EXPECT_EQ(StoredOffset(), FileSize());
}

TEST_F(FlushTest, StopWritesPendingEventsBeforeQuitAndSavesTheOffset) {
  tick_period_ = std::chrono::hours(1);
  StartAtEnd(BaseSettings());
  Append(Numbered(0, 3));
  // Wait until the tailer has read all three, so the stop finds them pending.
  WaitForReadOffset(FileSize());
  EXPECT_TRUE(recording_->Bodies().empty());

  Stop();
  EXPECT_EQ(recording_->Calls(), (std::vector<std::string>{"Start", "Send", "Quit"}));
  EXPECT_EQ(Messages(recording_->Bodies()),
            (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  EXPECT_EQ(StoredOffset(), FileSize());
}

TEST_F(FlushTest, MultiLinePatternJoinsRecords) {
  // A record starts with a date, the pattern given in base64 or as written.
  for (const auto& [key, pattern] :
       {std::pair{"regex", "XlxkezR9LQ=="}, std::pair{"multiline_pattern", "^\\d{4}-"}}) {
    SCOPED_TRACE(key);
    recording_ = std::make_shared<testing_support::Recording>();
    tick_period_ = milliseconds(200);
    auto settings = BaseSettings();
    settings[key] = pattern;
    StartAtEnd(settings);
    Append(
        "2024-01-01 ERROR boom\njava.lang.IllegalStateException: x\n\tat A.b(A.java:1)\n"
        "2024-01-01 INFO next\n");
    ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return !bodies.empty(); }));
    EXPECT_EQ(Messages(recording_->Bodies()),
              std::vector<std::string>{
                  "2024-01-01 ERROR boom\njava.lang.IllegalStateException: x\n\tat A.b(A.java:1)"});
    Stop();
  }
}

// A record held open behind a line without its end: once its quiet period
// is over, the pipeline sleeps until the file changes. Were it asking to be
// run again at once, it would run thousands of times while the clock stands
// nearly still; a waiting file runs only for its rare looks at its path.
class ManualClockPipelineTest : public PipelineTest {
 protected:
  // True once the pipeline's run count holds over several polls while the
  // clock stands still: nothing is due then, so a pipeline that asks to be
  // run again at once never comes to rest.
  static bool ComesToRest(const LogFile& pipeline) {
    uint64_t last = pipeline.Runs();
    int unchanged = 0;
    return WaitUntil([&] {
      const uint64_t now = pipeline.Runs();
      unchanged = now == last ? unchanged + 1 : 0;
      last = now;
      return unchanged >= 5;
    });
  }

  // Outlives the pipelines, which the fixture's TearDown stops.
  engine::ManualClock manual;
};

TEST_F(ManualClockPipelineTest, ARecordBehindAnUnfinishedLineWaitsWithoutRunning) {
  clock_ = &manual;
  tick_period_ = milliseconds(100);
  offset_period_ = milliseconds(100);
  Append("old line\n");
  store_->PutInt(OffsetKey(file_), FileSize());
  auto settings = BaseSettings();
  settings["regex"] = "XlxkezR9LQ==";  // ^\d{4}-
  settings["multiline_timeout"] = 3000;
  Start(settings);
  const LogFile& pipeline = *logfiles_->pipelines()[0];
  Append("2024-01-01 ERROR boom\n\tat A.b(A.java:1)\n\tat C.d(C.java:");
  // Read, then past the quiet period and the first look at the path after it.
  ASSERT_TRUE(WaitUntil([&] {
    manual.Advance(milliseconds(100));
    return pipeline.follower().Size() == FileSize();
  }));
  for (int step = 0; step < 80; ++step) manual.Advance(milliseconds(100));
  ASSERT_TRUE(ComesToRest(pipeline));
  const uint64_t runs_before = pipeline.Runs();
  for (int step = 0; step < 100; ++step) manual.Advance(milliseconds(100));
  ASSERT_TRUE(ComesToRest(pipeline)) << "the pipeline runs while the clock stands still";
  // Ten seconds of the clock: a look at the path every five seconds, and a
  // run or two more for the clock's steps around them.
  EXPECT_LE(pipeline.Runs() - runs_before, 6u);
  EXPECT_TRUE(recording_->Bodies().empty());

  Append("7)\n2024-01-01 INFO next\n");
  ASSERT_TRUE(WaitUntil([&] {
    manual.Advance(milliseconds(100));
    return !recording_->Bodies().empty();
  }));
  EXPECT_EQ(
      Messages(recording_->Bodies()),
      std::vector<std::string>{"2024-01-01 ERROR boom\n\tat A.b(A.java:1)\n\tat C.d(C.java:7)"});
  Stop();
}

// A file written a line at a time is read and sent by its reader ahead of
// its ticks; that must still make at most one batch per tick, each line once.
TEST_F(FlushTest, LinesWrittenOneByOneMakeAtMostOneBatchPerTick) {
  tick_period_ = milliseconds(300);
  StartAtEnd(BaseSettings());
  const auto started = std::chrono::steady_clock::now();
  const int count = 40;
  for (int i = 0; i < count; ++i) {
    Append(Numbered(i, i + 1));
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(recording_->WaitFor(
      [&](auto& bodies) { return Messages(bodies).size() == static_cast<std::size_t>(count); }));
  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto bodies = recording_->Bodies();
  EXPECT_EQ(Messages(bodies), [&] {
    std::vector<std::string> expected;
    for (int i = 0; i < count; ++i) expected.push_back("line " + std::to_string(i));
    return expected;
  }());
  // Each batch goes out on a tick or ahead of it in its place, for a tick
  // within the writing or the one after it.
  EXPECT_LE(static_cast<int64_t>(bodies.size()), elapsed / tick_period_ + 2);

  Stop();
  EXPECT_EQ(StoredOffset(), FileSize());
}

// An at_least_once file on the manual clock whose batches come back only
// when the test releases them, in groups of five lines.
class RotationPipelineTest : public PipelineTest {
 protected:
  void SetUp() override {
    PipelineTest::SetUp();
    clock_ = &manual_;
    tick_period_ = milliseconds(100);
    offset_period_ = milliseconds(100);
  }
  // A stop waits on the clock: one left to the fixture would never end.
  void TearDown() override {
    if (logfiles_) StopAdvancing();
    PipelineTest::TearDown();
  }
  void StartAtLeastOnce() {
    auto settings = BaseSettings();
    settings["delivery"] = "at_least_once";
    settings["queue_size"] = 5;
    PipelineContext context = Context();
    context.stop_timeout = seconds(1);
    LogFileSet set;
    set.Set(file_, Settings(settings));
    logfiles_ = std::make_unique<LogFiles>(context);
    Status created = logfiles_->Create(set);
    ASSERT_TRUE(created.ok()) << created.message();
    logfiles_->StartAll();
  }
  // Moves the clock a tick at a time until `done` holds; false after 20 s
  // of real time.
  bool AdvanceUntil(const std::function<bool()>& done) {
    const auto give_up = std::chrono::steady_clock::now() + seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      manual_.Advance(tick_period_);
      std::this_thread::yield();
    }
    return true;
  }
  // The stop waits on the clock for its bound: it is moved until the stop ends.
  void StopAdvancing() {
    auto stopping = std::async(std::launch::async, [&] { Stop(); });
    EXPECT_TRUE(
        AdvanceUntil([&] { return stopping.wait_for(seconds(0)) == std::future_status::ready; }));
    stopping.get();
  }
  std::vector<tail::Position> StoredRotated() const {
    return DecodeRotated(store_->Get(RotatedKey(file_))).value_or(std::vector<tail::Position>{{}});
  }
  static uint64_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }
  // The numbers of "line N" messages, in the order given.
  static std::vector<int> Numbers(const std::vector<std::string>& bodies) {
    std::vector<int> numbers;
    for (const std::string& message : Messages(bodies))
      numbers.push_back(std::stoi(message.substr(5)));
    return numbers;
  }

  engine::ManualClock manual_;  // outlives the pipelines, which TearDown stops
};

// Rotated while batches of it are out, the file is saved as two streams,
// each as far as its own confirmed batches reach; a restart over the same
// store reads the rest of both, so that every line is confirmed once.
TEST_F(RotationPipelineTest, AFileRotatedWhileItsBatchesAreOutResumesBothFiles) {
  recording_->hold = true;
  Append("");
  StartAtLeastOnce();
  // Reads wait for the read interval on the clock; nothing flushes a batch
  // before its five lines are in, for all are written at once.
  Append(Numbered(0, 10));
  ASSERT_TRUE(AdvanceUntil([&] { return recording_->Held() == 2; }));
  recording_->Release();
  ASSERT_TRUE(AdvanceUntil([&] { return StoredOffset() == FileSize(); }));

  Append(Numbered(10, 20));
  ASSERT_TRUE(AdvanceUntil([&] { return recording_->Held() == 2; }));
  const std::string renamed = file_ + ".1";
  std::filesystem::rename(file_, renamed);
  std::ofstream(renamed, std::ios::app | std::ios::binary) << Numbered(20, 25);  // not reopened yet
  Append(Numbered(25, 35));
  ASSERT_TRUE(AdvanceUntil([&] { return recording_->Held() == 5; }));
  std::vector<std::vector<int>> groups;
  for (const std::string& body : recording_->HeldBodies()) groups.push_back(Numbers({body}));
  std::sort(groups.begin(), groups.end());
  ASSERT_EQ(groups, (std::vector<std::vector<int>>{{10, 11, 12, 13, 14},
                                                   {15, 16, 17, 18, 19},
                                                   {20, 21, 22, 23, 24},
                                                   {25, 26, 27, 28, 29},
                                                   {30, 31, 32, 33, 34}}))
      << "a batch holds the lines of one file";

  // The first batch of each file is confirmed, the later ones are not.
  recording_->ReleaseIf([](const reporters::Batch& batch) {
    const int first = Numbers({batch.body}).front();
    return first == 10 || first == 25;
  });
  const int64_t old_confirmed = static_cast<int64_t>(Numbered(0, 15).size());
  const int64_t new_confirmed = static_cast<int64_t>(Numbered(25, 30).size());
  auto both_saved = [&] {
    const std::vector<tail::Position> rotated = StoredRotated();
    return StoredOffset() == new_confirmed && rotated.size() == 1 &&
           rotated[0].offset == old_confirmed && rotated[0].identity.inode == InodeOf(renamed);
  };
  ASSERT_TRUE(AdvanceUntil(both_saved)) << "stored offset " << StoredOffset().value_or(-1);
  StopAdvancing();
  EXPECT_TRUE(both_saved()) << "the stop gave up the rest: it is read again";
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kWarning, "stopping " + file_ +
                                " with 3 batches (15 events) not confirmed; they are read again "
                                "at the next start"));

  Append(Numbered(35, 40));  // while the agent is stopped
  const std::shared_ptr<testing_support::Recording> first_run = recording_;
  recording_ = std::make_shared<testing_support::Recording>();
  StartAtLeastOnce();
  ASSERT_TRUE(AdvanceUntil([&] { return Numbers(recording_->Bodies()).size() >= 20; }));
  std::vector<int> old_file;
  std::vector<int> new_file;
  for (const int n : Numbers(recording_->Bodies())) (n < 25 ? old_file : new_file).push_back(n);
  EXPECT_EQ(old_file, (std::vector<int>{15, 16, 17, 18, 19, 20, 21, 22, 23, 24}));
  EXPECT_EQ(new_file, (std::vector<int>{30, 31, 32, 33, 34, 35, 36, 37, 38, 39}));

  // Every line confirmed once over the two runs.
  std::vector<int> confirmed = Numbers(recording_->Bodies());
  for (const std::string& body : first_run->Bodies()) {
    const std::vector<int> batch = Numbers({body});
    if (batch.front() <= 10 || batch.front() == 25) {
      confirmed.insert(confirmed.end(), batch.begin(), batch.end());
    }
  }
  std::sort(confirmed.begin(), confirmed.end());
  std::vector<int> every(40);
  std::iota(every.begin(), every.end(), 0);
  EXPECT_EQ(confirmed, every);

  // Read to its end and left alone, the renamed file is let go, and no
  // longer saved.
  ASSERT_TRUE(
      AdvanceUntil([&] { return StoredRotated().empty() && StoredOffset() == FileSize(); }));
  StopAdvancing();
}

TEST_F(PipelineTest, NewFileIsFollowedFromItsEnd) {
  tick_period_ = milliseconds(200);
  Append("existing 1\nexisting 2\n");
  const int64_t existing = FileSize();
  ASSERT_FALSE(StoredOffset().has_value());
  Start(BaseSettings());
  WaitForReadOffset(existing);

  Append("appended\n");
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return !bodies.empty(); }));
  Stop();
  EXPECT_EQ(Messages(recording_->Bodies()), std::vector<std::string>{"appended"});
}

TEST_F(PipelineTest, RestartResumesAfterTheLastLineRead) {
  tick_period_ = milliseconds(200);
  Append("before\n");
  store_->PutInt(OffsetKey(file_), FileSize());
  Start(BaseSettings());
  Append(Numbered(0, 50));
  ASSERT_TRUE(recording_->WaitFor([this](auto& bodies) { return EventCount(bodies) == 50; }));
  Stop();
  EXPECT_EQ(StoredOffset(), FileSize());

  Append(Numbered(50, 80));  // written while no agent runs
  recording_ = std::make_shared<testing_support::Recording>();
  Start(BaseSettings());
  Append(Numbered(80, 100));
  ASSERT_TRUE(recording_->WaitFor([this](auto& bodies) { return EventCount(bodies) >= 50; }));
  Stop();
  std::vector<std::string> expected;
  for (int i = 50; i < 100; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(Messages(recording_->Bodies()), expected);
}

// A reload that changes some entries leaves the others' pipelines running:
// the same pipeline goes on reading, and no line of it is missed or repeated.
TEST_F(PipelineTest, ReplaceKeepsTheUnchangedPipelinesRunning) {
  tick_period_ = milliseconds(100);
  const std::string kept = dir_ + "/kept.log";
  const std::string removed = dir_ + "/removed.log";
  const std::string changed = dir_ + "/changed.log";
  const std::string added = dir_ + "/added.log";
  auto entry = [](const std::string& name, const std::string& type) {
    return Settings({{"file_name", name}, {"reporter", "stdout"}, {"type", type}});
  };
  LogFileSet before;
  before.Set(kept, entry(kept, "app"));
  before.Set(removed, entry(removed, "app"));
  before.Set(changed, entry(changed, "app"));
  logfiles_ = std::make_unique<LogFiles>(Context());
  ASSERT_TRUE(logfiles_->Create(before).ok());
  logfiles_->StartAll();
  auto pipeline_of = [&](const std::string& name) -> const LogFile* {
    for (const auto& pipeline : logfiles_->pipelines()) {
      if (pipeline->Filename() == name) return pipeline.get();
    }
    return nullptr;
  };
  const LogFile* kept_pipeline = pipeline_of(kept);
  const LogFile* changed_pipeline = pipeline_of(changed);
  auto append = [](const std::string& path, int from, int to) {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    out << Numbered(from, to);
  };
  append(kept, 0, 50);
  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return EventCount(bodies) >= 50; }));

  LogFileSet after;
  after.Set(kept, entry(kept, "app"));
  after.Set(changed, entry(changed, "other"));
  after.Set(added, entry(added, "app"));
  ASSERT_TRUE(logfiles_->Replace(after).ok());
  append(kept, 50, 100);

  EXPECT_EQ(pipeline_of(kept), kept_pipeline);
  EXPECT_EQ(pipeline_of(removed), nullptr);
  ASSERT_NE(pipeline_of(changed), nullptr);
  EXPECT_NE(pipeline_of(changed), changed_pipeline);
  EXPECT_EQ(pipeline_of(changed)->settings()->Get("type"), "other");
  ASSERT_NE(pipeline_of(added), nullptr);
  EXPECT_TRUE(pipeline_of(added)->started());
  const auto calls = recording_->Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "Quit"), 2) << "only the removed and changed stop";
  EXPECT_TRUE(store_->GetInt(OffsetKey(removed)).ok());

  ASSERT_TRUE(recording_->WaitFor([](auto& bodies) { return EventCount(bodies) >= 100; }));
  Stop();
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) expected.push_back("line " + std::to_string(i));
  EXPECT_EQ(Messages(recording_->Bodies()), expected);
}

TEST_F(PipelineTest, ReporterStartFailureRefusesThatPipelineOnly) {
  const std::string bad_file = dir_ + "/bad.log";
  auto bad = std::make_shared<testing_support::Recording>();
  bad->start_error = "no brokers";
  PipelineContext context = Context();
  context.make_reporter = [&](const std::string& file, const FileSettings&,
                              reporters::Environment environment)
      -> Result<std::unique_ptr<reporters::Client>> {
    return std::unique_ptr<reporters::Client>(std::make_unique<testing_support::RecordingClient>(
        file == bad_file ? bad : recording_, std::move(environment)));
  };
  LogFileSet set;
  set.Set(file_, Settings(BaseSettings()));
  auto bad_settings = BaseSettings();
  bad_settings["file_name"] = bad_file;
  set.Set(bad_file, Settings(bad_settings));

  LogFiles logfiles(context);
  const Status created = logfiles.Create(set);
  EXPECT_EQ(created.message(), "failed to init reporter: no brokers.");
  EXPECT_TRUE(
      LogCapture::Instance().Contains(log::Level::kError, "failed to init reporter: no brokers."));
  ASSERT_EQ(logfiles.pipelines().size(), 1u);
  EXPECT_EQ(logfiles.pipelines()[0]->Filename(), file_);
  // The refused reporter is dropped without Quit; the kept one is quit when
  // its pipeline, never started, is dropped.
  EXPECT_EQ(bad->Calls(), std::vector<std::string>{"Start"});
  logfiles.StopAll();
  EXPECT_EQ(recording_->Calls(), (std::vector<std::string>{"Start", "Quit"}));
}

// A reporter that started but can deliver nothing (a Kafka producer the
// client refused) makes its file failed, with the reporter's reason, while the
// file itself is read as usual.
TEST_F(PipelineTest, AReporterThatCannotDeliverMakesItsFileFailed) {
  recording_->fault = "kafka producer not created: no good";
  Append("line 0\n");
  Start(BaseSettings());
  ASSERT_TRUE(WaitUntil([&] { return logfiles_->Stats()[0].offset > 0; }));
  const LogFileStats stats = logfiles_->Stats()[0];
  EXPECT_EQ(stats.state, kStateFailed);
  EXPECT_EQ(stats.state_reason, "kafka producer not created: no good");
  Stop();

  recording_->fault.clear();
  Start(BaseSettings());
  ASSERT_TRUE(WaitUntil([&] { return logfiles_->Stats()[0].offset > 0; }));
  EXPECT_EQ(logfiles_->Stats()[0].state, kStateFollowing);
  EXPECT_EQ(logfiles_->Stats()[0].state_reason, "");
  Stop();
}

TEST_F(PipelineTest, ReporterMakerErrorIsReturned) {
  PipelineContext context = Context();
  context.make_reporter = [](const std::string& file, const FileSettings&,
                             reporters::Environment) -> Result<std::unique_ptr<reporters::Client>> {
    return Status::Error("unknown reporter for " + file);
  };
  LogFileSet set;
  set.Set(file_, Settings(BaseSettings()));
  LogFiles logfiles(context);
  const Status created = logfiles.Create(set);
  EXPECT_EQ(created.message(), "unknown reporter for " + file_);
}

struct SettingsCase {
  const char* name;
  nlohmann::json overrides;
  int64_t queue_size;
  int64_t sendq_threshold;
  int64_t preread_threshold;
  int64_t max_line_size;
  int64_t read_limit;
};

class PipelineSettings : public PipelineTest, public ::testing::WithParamInterface<SettingsCase> {};

TEST_P(PipelineSettings, DefaultsAndFollowerConfiguration) {
  auto settings = BaseSettings();
  for (auto& [key, value] : GetParam().overrides.items()) settings[key] = value;
  auto pipeline = NewLogFile(file_, Settings(settings), Context());
  ASSERT_TRUE(pipeline.ok()) << pipeline.message();
  EXPECT_EQ((*pipeline)->queue_size(), GetParam().queue_size);
  EXPECT_EQ((*pipeline)->sendq_threshold(), GetParam().sendq_threshold);
  EXPECT_EQ((*pipeline)->preread_threshold(), GetParam().preread_threshold);
  const tail::FollowerOptions& options = (*pipeline)->follower().options();
  EXPECT_EQ(options.max_line_size, GetParam().max_line_size);
  EXPECT_EQ(options.read_limit, GetParam().read_limit);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PipelineSettings,
    ::testing::Values(
        SettingsCase{"defaults", nlohmann::json::object(), 128, 524288000, 10240000, 1 << 20, 0},
        SettingsCase{"given",
                     {{"queue_size", 10},
                      {"send_queue_threshold", 100},
                      {"preread_threshold", 5000},
                      {"max_line_size", 4096},
                      {"readlimit", 1000}},
                     10,
                     100,
                     5000,
                     4096,
                     1000},
        SettingsCase{"below_one",
                     {{"queue_size", -3},
                      {"send_queue_threshold", 0},
                      {"preread_threshold", -1},
                      {"max_line_size", 0},
                      {"readlimit", -5}},
                     128,
                     524288000,
                     10240000,
                     1 << 20,
                     0},
        SettingsCase{
            "fraction_truncated", {{"queue_size", 100.9}}, 100, 524288000, 10240000, 1 << 20, 0},
        SettingsCase{
            "text_is_missing", {{"queue_size", "256"}}, 128, 524288000, 10240000, 1 << 20, 0}),
    [](const ::testing::TestParamInfo<SettingsCase>& info) { return info.param.name; });

struct StartCase {
  const char* name;
  std::function<void(DatabaseStruct&, const std::string&)> store;
  std::vector<std::string> shipped;
};

class StartPosition : public PipelineTest, public ::testing::WithParamInterface<StartCase> {};

// Three lines are in the file before the start, a fourth comes after it.
TEST_P(StartPosition, ComesFromTheStore) {
  tick_period_ = milliseconds(100);
  Append("line 0\nline 1\nline 2\n");
  GetParam().store(*store_, file_);
  Start(BaseSettings());
  WaitForReadOffset(21);
  Append("line 3\n");
  WaitForReadOffset(28);
  Stop();
  EXPECT_EQ(Messages(recording_->Bodies()), GetParam().shipped);
}

INSTANTIATE_TEST_SUITE_P(
    Table, StartPosition,
    ::testing::Values(
        StartCase{"never_stored_follows_from_the_end", [](DatabaseStruct&, const std::string&) {},
                  {"line 3"}},
        StartCase{"stored_offset",
                  [](DatabaseStruct& store, const std::string& file) { store.PutInt(OffsetKey(file), 7); },
                  {"line 1", "line 2", "line 3"}},
        StartCase{"past_the_end_resumes_at_the_end",
                  [](DatabaseStruct& store, const std::string& file) { store.PutInt(OffsetKey(file), 4242); },
                  {"line 3"}},
        StartCase{"inside_a_line_skips_its_rest",
                  [](DatabaseStruct& store, const std::string& file) { store.PutInt(OffsetKey(file), 9); },
                  {"line 2", "line 3"}},
        StartCase{"unreadable_reads_from_the_start",
                  [](DatabaseStruct& store, const std::string& file) { store.Put(OffsetKey(file), "abc"); },
                  {"line 0", "line 1", "line 2", "line 3"}}),
    [](const ::testing::TestParamInfo<StartCase>& info) { return info.param.name; });

TEST_F(PipelineTest, BadRegexSettingWarnsAndKeepsTheDecodedPart) {
  auto settings = BaseSettings();
  settings["regex"] = "XlxkezR9+Q==";  // standard alphabet: "+" is not URL-safe
  auto pipeline = NewLogFile(file_, Settings(settings), Context());
  ASSERT_TRUE(pipeline.ok());
  EXPECT_EQ((*pipeline)->follower().options().regex, "^\\d{4}");
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kWarning,
      "decode base64 regex 'XlxkezR9+Q==' failed: illegal base64 data at input byte 8"));
}

struct DecodeCase {
  const char* name;
  std::string encoded;
  std::string pattern;
  std::string error;  // empty: success
};

class RegexSettingDecoding : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RegexSettingDecoding, DecodesUrlSafeBase64) {
  const DecodedRegex decoded = DecodeRegexSetting(GetParam().encoded);
  EXPECT_EQ(decoded.pattern, GetParam().pattern);
  EXPECT_EQ(decoded.status.message(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, RegexSettingDecoding,
    ::testing::Values(
        DecodeCase{"empty", "", "", ""}, DecodeCase{"date_start", "XlxkezR9LQ==", "^\\d{4}-", ""},
        DecodeCase{"url_safe_characters", "Pz8-Pz8_", "?\?>?\?\?", ""},
        DecodeCase{"one_padding", "YWI=", "ab", ""},
        DecodeCase{"line_breaks_skipped", "Xlxk\nezR9\r\nLQ==\n", "^\\d{4}-", ""},
        DecodeCase{"standard_alphabet_plus", "YWJj+2Rl", "abc",
                   "illegal base64 data at input byte 4"},
        DecodeCase{"standard_alphabet_slash", "Pz8/Pz8_", "",
                   "illegal base64 data at input byte 3"},
        DecodeCase{"missing_padding", "YWJjZA", "abc", "illegal base64 data at input byte 4"},
        DecodeCase{"data_after_padding", "YWI=YWJj", "ab", "illegal base64 data at input byte 4"},
        DecodeCase{"misplaced_padding", "Y===", "", "illegal base64 data at input byte 1"}),
    [](const ::testing::TestParamInfo<DecodeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace vorpel::core::logfile
