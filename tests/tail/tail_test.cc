#include "tail/tail.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include "tail_test_support.h"

namespace vorpel::tail {
namespace {

using testing::Append;
using testing::CapturingLogger;
using testing::Collector;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::Eq;
using testing::FollowConfig;
using ::testing::HasSubstr;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;

// Five lines of 20 bytes: "line-0 ............\n" ...
std::string Lines(int first, int count) {
  std::string text;
  for (int i = first; i < first + count; ++i) {
    std::string line = "line-" + std::to_string(i) + " ";
    line.resize(19, '.');
    text += line + "\n";
  }
  return text;
}

std::unique_ptr<Tail> MustTail(const std::string& path, Config config) {
  auto tail = TailFile(path, std::move(config));
  EXPECT_TRUE(tail.ok()) << tail.message();
  return tail.ok() ? std::move(*tail) : nullptr;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (auto& line : lines) all += line;
  return all;
}

class TailTest : public ::testing::TestWithParam<bool> {
 protected:
  Config Following() {
    Config config = FollowConfig(logger_);
    config.Poll = GetParam();
    return config;
  }

  TempDir dir_;
  std::string path_ = dir_.File("app.log");
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

INSTANTIATE_TEST_SUITE_P(Watchers, TailTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Poll" : "Inotify"; });

struct StartCase {
  const char* name;
  std::optional<SeekInfo> location;
  int64_t offset_before_append;
  std::string delivered_before_append;
};

TEST_P(TailTest, StartPositions) {
  const StartCase cases[] = {
      {"absent: whole file", std::nullopt, 100, Lines(0, 5)},
      {"end of file", SeekInfo{0, 2}, 100, ""},
      {"beyond the end resumes at the end", SeekInfo{500, 0}, 100, ""},
      {"on a line boundary drops nothing", SeekInfo{40, 0}, 100, Lines(2, 3)},
      {"inside a line drops its rest", SeekInfo{45, 0}, 100, Lines(3, 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, Lines(0, 5));
    Config config = Following();
    config.Location = c.location;
    auto tail = MustTail(path_, config);
    Collector collector(*tail);
    ASSERT_TRUE(WaitUntil([&] { return Joined(collector.Lines()) == c.delivered_before_append; }));
    ASSERT_TRUE(WaitUntil([&] { return tail->Offset() == c.offset_before_append; }))
        << tail->Offset();
    Append(path_, Lines(7, 1));
    ASSERT_TRUE(WaitUntil(
        [&] { return Joined(collector.Lines()) == c.delivered_before_append + Lines(7, 1); }));
    EXPECT_EQ(tail->Offset(), 120);
    EXPECT_TRUE(tail->Stop().ok());
  }
}

TEST_P(TailTest, PartialLastLineWaitsForItsNewline) {
  WriteFile(path_, Lines(0, 1) + "abc");
  auto tail = MustTail(path_, Following());
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(1));
  // The watcher has had time to report the file several times over.
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_EQ(collector.Count(), 1u);
  EXPECT_EQ(tail->Offset(), 20);

  Append(path_, "d");
  Append(path_, "ef\n");
  ASSERT_TRUE(collector.WaitForCount(2));
  EXPECT_THAT(collector.Lines(), ElementsAre(Lines(0, 1), "abcdef\n"));
  EXPECT_EQ(tail->Offset(), 27);
  EXPECT_TRUE(tail->Stop().ok());
  EXPECT_EQ(collector.Count(), 2u);
}

TEST(TailEndTest, WithoutFollowAPartialLastLineIsTheLastLine) {
  TempDir dir;
  WriteFile(dir.File("a.log"), Lines(0, 2) + "abc");
  Config config;
  config.LinesChannelLength = 1;
  config.MaxLineSize = 1 << 20;
  auto tail = MustTail(dir.File("a.log"), config);
  Collector collector(*tail);
  collector.Join();  // returns once Lines is closed
  EXPECT_THAT(collector.Lines(), ElementsAre(Lines(0, 1), Lines(1, 1), "abc"));
  EXPECT_EQ(tail->Offset(), 40);
  EXPECT_TRUE(tail->Wait().ok());
}

TEST_P(TailTest, TruncatedFileIsReadAgainFromItsStart) {
  WriteFile(path_, Lines(0, 25));  // 500 bytes
  auto tail = MustTail(path_, Following());
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(25));
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  ASSERT_TRUE(
      WaitUntil([&] { return logger_->Count("Successfully reopened truncated " + path_); }));
  EXPECT_EQ(logger_->Count("Re-opening truncated file " + path_ + " ..."), 1);
  Append(path_, Lines(100, 2));
  ASSERT_TRUE(collector.WaitForCount(27));
  EXPECT_EQ(collector.Lines()[25], Lines(100, 1));
  EXPECT_EQ(collector.Lines()[26], Lines(101, 1));
  EXPECT_EQ(tail->Offset(), 40);
  EXPECT_TRUE(tail->Stop().ok());
}

enum class Replace { kRename, kDelete };

TEST_P(TailTest, MovedOrDeletedFileIsFollowedUnderItsPath) {
  for (Replace how : {Replace::kRename, Replace::kDelete}) {
    SCOPED_TRACE(how == Replace::kRename ? "rename" : "delete");
    logger_ = std::make_shared<CapturingLogger>();
    WriteFile(path_, Lines(0, 3));
    auto tail = MustTail(path_, Following());
    Collector collector(*tail);
    ASSERT_TRUE(collector.WaitForCount(3));
    if (how == Replace::kRename) {
      ASSERT_EQ(std::rename(path_.c_str(), dir_.File("app.log.1").c_str()), 0);
    } else {
      ASSERT_EQ(std::remove(path_.c_str()), 0);
    }
    ASSERT_TRUE(WaitUntil(
        [&] { return logger_->Count("Re-opening moved/deleted file " + path_ + " ..."); }));
    WriteFile(path_, Lines(10, 2));
    ASSERT_TRUE(collector.WaitForCount(5));
    EXPECT_EQ(Joined(collector.Lines()), Lines(0, 3) + Lines(10, 2));
    EXPECT_EQ(logger_->Count("Successfully reopened " + path_), 1);
    EXPECT_EQ(tail->Offset(), 40);
    EXPECT_TRUE(tail->Stop().ok());
    std::filesystem::remove(path_);
  }
}

TEST_P(TailTest, LinesWrittenToTheOldFileBeforeItsDeletionIsSeenAreDelivered) {
  WriteFile(path_, Lines(0, 2));
  Config config = Following();
  config.MaxLineSize = 0;  // the reader waits with the second line in hand
  auto tail = MustTail(path_, config);
  Collector collector(*tail, /*acknowledge=*/false);
  ASSERT_TRUE(collector.WaitForCount(1));
  ASSERT_TRUE(WaitUntil([&] { return tail->Offset() == 40; }));
  // While the reader is held, a writer that still holds the old file
  // writes after the rename, and the path gets a new file.
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(std::rename(path_.c_str(), dir_.File("app.log.1").c_str()), 0);
  std::string late = Lines(2, 1);
  ASSERT_EQ(::write(fd, late.data(), late.size()), 20);
  ::close(fd);
  WriteFile(path_, Lines(3, 1));
  ASSERT_TRUE(WaitUntil([&] {
    tail->AddLineBytes(-tail->LineBytes());
    return collector.Count() >= 4;
  }));
  EXPECT_EQ(Joined(collector.Lines()), Lines(0, 4));
  EXPECT_TRUE(tail->Stop().ok());
}

TEST_P(TailTest, DeletedFileWithoutReOpenEndsTheTailer) {
  WriteFile(path_, Lines(0, 1));
  Config config = Following();
  config.ReOpen = false;
  auto tail = MustTail(path_, config);
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(1));
  ASSERT_EQ(std::remove(path_.c_str()), 0);
  collector.Join();
  EXPECT_TRUE(tail->Wait().ok());
  EXPECT_EQ(logger_->Count("Stopping tail as file no longer exists: " + path_), 1);
}

TEST_P(TailTest, MissingFileIsReadFromItsStartOnceItAppears) {
  Config config = Following();
  config.Location = SeekInfo{0, 2};  // as for a file with no stored offset
  auto tail = MustTail(path_, config);
  Collector collector(*tail);
  ASSERT_TRUE(WaitUntil([&] { return logger_->Count("Waiting for " + path_ + " to appear..."); }));
  EXPECT_EQ(tail->Offset(), 0);
  WriteFile(path_, Lines(0, 2));
  ASSERT_TRUE(collector.WaitForCount(2));
  EXPECT_EQ(Joined(collector.Lines()), Lines(0, 2));
  EXPECT_EQ(tail->Offset(), 40);
  EXPECT_EQ(logger_->Count("Waiting for " + path_ + " to appear..."), 1);
  EXPECT_TRUE(tail->Stop().ok());
}

TEST_P(TailTest, StopWhileWaitingReturnsPromptlyAndClosesLines) {
  for (bool file_exists : {true, false}) {
    SCOPED_TRACE(file_exists ? "waiting for a change" : "waiting for the file");
    std::filesystem::remove(path_);
    if (file_exists) WriteFile(path_, Lines(0, 1));
    auto tail = MustTail(path_, Following());
    Collector collector(*tail);
    if (file_exists) ASSERT_TRUE(collector.WaitForCount(1));
    EXPECT_TRUE(tail->Stop().ok());
    collector.Join();
    EXPECT_TRUE(collector.closed());
    EXPECT_TRUE(tail->Dead());
  }
}

TEST(TailErrorTest, MissingParentDirectoryEndsTheTailerWithTheWatchError) {
  TempDir dir;
  std::string path = dir.File("no-such-dir/app.log");
  Config config = FollowConfig(std::make_shared<CapturingLogger>());
  auto tail = MustTail(path, config);
  Collector collector(*tail);
  collector.Join();
  Status reason = tail->Wait();
  EXPECT_THAT(reason.message(), HasSubstr("Failed to detect creation of " + path + ": "));
  EXPECT_EQ(tail->Stop(), reason);
}

TEST(TailErrorTest, StopAfterAReadErrorReturnsThatError) {
  TempDir dir;  // a directory opens fine and fails on read
  auto tail = MustTail(dir.path(), FollowConfig(std::make_shared<CapturingLogger>()));
  Collector collector(*tail);
  collector.Join();
  Status reason = tail->Stop();
  EXPECT_THAT(reason.message(), HasSubstr("Error reading " + dir.path() + ": "));
  EXPECT_EQ(tail->Err(), reason);
}

TEST(TailErrorTest, MustExistFailsInTailFileWithTheOpenError) {
  TempDir dir;
  Config config = FollowConfig(std::make_shared<CapturingLogger>());
  config.MustExist = true;
  auto tail = TailFile(dir.File("missing.log"), config);
  ASSERT_FALSE(tail.ok());
  EXPECT_THAT(tail.message(), HasSubstr("missing.log"));
  EXPECT_THAT(tail.message(), HasSubstr("No such file or directory"));
}

TEST(TailErrorTest, ReOpenWithoutFollowIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Config config;
  config.ReOpen = true;
  EXPECT_EXIT((void)TailFile("/tmp/never-opened.log", config), ::testing::ExitedWithCode(1),
              "FATAL -- cannot set ReOpen without Follow.");
}

// A tailer of one file with the given read interval, and its hand-overs as
// text, one at a time.
class TailPacingTest : public ::testing::Test {
 protected:
  void Start(const std::string& content, std::chrono::milliseconds interval) {
    WriteFile(path_, content);
    Config config = FollowConfig(std::make_shared<CapturingLogger>());
    config.ReadInterval = interval;
    tail_ = MustTail(path_, config);
  }
  std::string Take() {
    taken_.clear();
    EXPECT_EQ(tail_->Lines().TakeFor(taken_, std::chrono::seconds(20)),
              LineQueue::TakeResult::kLines);
    std::string text;
    for (const Line& line : taken_) text += line.Text;
    return text;
  }

  TempDir dir_;
  std::string path_ = dir_.File("paced.log");
  std::unique_ptr<Tail> tail_;
  std::vector<Line> taken_;
};

TEST_F(TailPacingTest, ChangesWithinTheReadIntervalAreReadTogether) {
  const auto interval = std::chrono::seconds(2);
  Start("", interval);
  Append(path_, Lines(0, 1));
  EXPECT_EQ(Take(), Lines(0, 1));
  // After a quiet spell longer than the interval a change is read at once;
  // the changes that follow it within the interval are read together.
  std::this_thread::sleep_for(interval + std::chrono::milliseconds(200));
  Append(path_, Lines(1, 1));
  EXPECT_EQ(Take(), Lines(1, 1));
  // Lines are handed over before the reader looks for more; give it time to
  // find the end and start its pause, or it would read the next line at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  for (int i = 2; i <= 4; ++i) {
    Append(path_, Lines(i, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(Take(), Lines(2, 3));
  EXPECT_EQ(taken_.size(), 3u);
  EXPECT_TRUE(tail_->Stop().ok());
}

TEST_F(TailPacingTest, StopEndsThePauseAfterReadingWhatCameMeanwhile) {
  Start(Lines(0, 1), std::chrono::hours(1));
  EXPECT_EQ(Take(), Lines(0, 1));
  Append(path_, Lines(1, 1));
  EXPECT_EQ(Take(), Lines(1, 1));  // read on a change: the next read is an hour away
  // Lines are handed over before the reader looks for more; give it time to
  // find the end and start its pause, or the stop would find it mid-read.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Append(path_, Lines(2, 2) + "partial");
  EXPECT_TRUE(tail_->Stop().ok());
  EXPECT_TRUE(tail_->Dead());
  EXPECT_EQ(Take(), Lines(2, 2));
  EXPECT_EQ(tail_->Offset(), 80);  // the partial line is left for the next run
}

struct PacedReadCase {
  const char* name;
  std::chrono::milliseconds taken;  // since a fixed instant
  std::chrono::milliseconds interval;
  std::optional<std::chrono::milliseconds> origin;
  std::chrono::milliseconds expected;
};

class NextPacedReadTest : public ::testing::TestWithParam<PacedReadCase> {};

TEST_P(NextPacedReadTest, EndsThePauseOnTheOriginsGrid) {
  const auto base = std::chrono::steady_clock::now();
  const PacedReadCase& c = GetParam();
  std::optional<std::chrono::steady_clock::time_point> origin;
  if (c.origin) origin = base + *c.origin;
  EXPECT_EQ(NextPacedRead(base + c.taken, c.interval, origin) - base, c.expected);
}

using std::chrono::milliseconds;
INSTANTIATE_TEST_SUITE_P(
    Table, NextPacedReadTest,
    ::testing::Values(PacedReadCase{"no_origin", milliseconds(2300), milliseconds(1000),
                                    std::nullopt, milliseconds(3300)},
                      PacedReadCase{"origin_before", milliseconds(2300), milliseconds(1000),
                                    milliseconds(100), milliseconds(3100)},
                      PacedReadCase{"on_a_grid_instant", milliseconds(2100), milliseconds(1000),
                                    milliseconds(100), milliseconds(3100)},
                      // An origin an hour ahead must not make the reader wait an hour.
                      PacedReadCase{"origin_far_ahead", milliseconds(2300), milliseconds(1000),
                                    milliseconds(3'600'400), milliseconds(2400)},
                      PacedReadCase{"no_interval", milliseconds(2300), milliseconds(0),
                                    milliseconds(100), milliseconds(2300)}),
    [](const auto& info) { return std::string(info.param.name); });

// A tailer whose consumer takes lines both inline, on the reading thread, and
// from the queue on its own thread, recording all of them in one list. It
// acknowledges what it takes from the queue only after recording it, as a
// pipeline does, so the list shows the order the consumer received. Lines
// taken inline need no acknowledgement.
class TailInlineTest : public ::testing::Test {
 protected:
  ~TailInlineTest() override {
    if (tail_) static_cast<void>(tail_->Stop());
    ReleaseQueue();
    if (queue_reader_.joinable()) queue_reader_.join();
  }
  void Start(const std::string& content) {
    WriteFile(path_, content);
    Config config = FollowConfig(std::make_shared<CapturingLogger>());
    config.Location = SeekInfo{0, 0};
    config.InlineConsumer = [this](std::vector<Line>& lines) { return Offered(lines); };
    Configure(config);
    tail_ = MustTail(path_, config);
    queue_reader_ = std::thread([this] { ReadQueue(); });
  }
  virtual void Configure(Config&) {}
  bool Offered(std::vector<Line>& lines) {
    std::lock_guard lock(mu_);
    std::string text;
    for (const Line& line : lines) text += line.Text;
    offers_.push_back(text);
    offer_threads_.push_back(std::this_thread::get_id());
    if (refuse_next_) {
      refuse_next_ = false;
      return false;
    }
    for (Line& line : lines) delivered_.push_back(std::move(line.Text));
    inline_lines_ += lines.size();
    return true;
  }
  void ReadQueue() {
    std::vector<Line> batch;
    while (tail_->Lines().Take(batch)) {
      std::unique_lock lock(mu_);
      while (hold_queue_) queue_released_.wait(lock);
      int64_t bytes = 0;
      for (Line& line : batch) {
        bytes += static_cast<int64_t>(line.Text.size());
        delivered_.push_back(std::move(line.Text));
      }
      queued_lines_ += batch.size();
      lock.unlock();
      tail_->AddLineBytes(-bytes);
      batch.clear();
    }
  }
  void ReleaseQueue() {
    {
      std::lock_guard lock(mu_);
      hold_queue_ = false;
    }
    queue_released_.notify_all();
  }
  size_t Delivered() {
    std::lock_guard lock(mu_);
    return delivered_.size();
  }

  TempDir dir_;
  std::string path_ = dir_.File("inline.log");
  std::unique_ptr<Tail> tail_;
  std::thread queue_reader_;
  std::mutex mu_;
  std::condition_variable queue_released_;
  std::vector<std::string> delivered_;
  std::vector<std::string> offers_;
  std::vector<std::thread::id> offer_threads_;
  size_t inline_lines_ = 0;
  size_t queued_lines_ = 0;
  bool refuse_next_ = false;
  bool hold_queue_ = false;
};

TEST_F(TailInlineTest, LinesThatReachTheEndAreTakenInlineInOrder) {
  Start(Lines(0, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 1; }));
  for (int i = 1; i < 6; ++i) {
    Append(path_, Lines(i, 1));
    ASSERT_TRUE(WaitUntil([&] { return Delivered() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, 6));
  EXPECT_EQ(inline_lines_, 6u);
  EXPECT_EQ(queued_lines_, 0u);
  EXPECT_EQ(tail_->Offset(), 120);
}

// A refused offer goes to the queue; while it is not acknowledged, later
// lines are queued behind it rather than offered, or they would overtake it.
TEST_F(TailInlineTest, NothingIsOfferedWhileQueuedLinesAreUnacknowledged) {
  refuse_next_ = true;
  hold_queue_ = true;
  Start(Lines(0, 1));
  // Handed over and held unacknowledged by the queue's side.
  ASSERT_TRUE(WaitUntil([&] { return tail_->LineBytes() == 20; }));
  Append(path_, Lines(1, 1));
  ASSERT_TRUE(WaitUntil([&] { return tail_->LineBytes() == 40; }));
  ReleaseQueue();
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 2 && tail_->LineBytes() == 0; }));
  Append(path_, Lines(2, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 3; }));
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, 3));
  EXPECT_THAT(offers_, ElementsAre(Lines(0, 1), Lines(2, 1)));
  EXPECT_EQ(queued_lines_, 2u);
  EXPECT_EQ(inline_lines_, 1u);
}

// A reader that is behind (its reads fill the buffer) queues, so that
// reading and consuming go on side by side; only the tail end may go inline.
TEST_F(TailInlineTest, ReadsThatFillTheBufferAreQueued) {
  const int count = 20000;  // 400 kB: several full buffers
  Start(Lines(0, count));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == static_cast<size_t>(count); }));
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, count));
  EXPECT_GT(queued_lines_, static_cast<size_t>(count) / 2);
  // At most the last, partly filled buffer of 20-byte lines went inline.
  EXPECT_LT(inline_lines_ * 20, 64u * 1024);
}

// With a scheduler, a caught-up file is read on the scheduler's thread while
// the tailer's own thread sleeps; the consumer must see no difference.
class ParkedTailTest : public TailInlineTest {
 protected:
  ParkedTailTest() { scheduler_.Start(); }
  // The tailer refers to the scheduler, which goes first otherwise.
  ~ParkedTailTest() override {
    if (tail_) static_cast<void>(tail_->Stop());
  }
  // Long enough that a line appended right after the last one was delivered
  // lands within one pause, which keeps the file parked.
  static constexpr milliseconds kInterval{500};

  void Configure(Config& config) override {
    config.ReadInterval = kInterval;
    config.Scheduler = &scheduler_;
  }
  std::thread::id LastOfferThread() {
    std::lock_guard lock(mu_);
    return offer_threads_.empty() ? std::thread::id() : offer_threads_.back();
  }
  std::vector<std::thread::id> OfferThreads() {
    std::lock_guard lock(mu_);
    return offer_threads_;
  }

  ReadScheduler scheduler_;
};

// The first appended line may come before or after the file has been quiet
// for a whole pause, so either thread may read it; the lines that follow it
// within a pause are the scheduler's.
TEST_F(ParkedTailTest, LinesWrittenNowAndThenAreReadOnTheSchedulersThread) {
  Start(Lines(0, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 1; }));
  for (int i = 1; i < 8; ++i) {
    Append(path_, Lines(i, 1));
    ASSERT_TRUE(WaitUntil([&] { return Delivered() == static_cast<size_t>(i + 1); }));
  }
  const std::vector<std::thread::id> threads = OfferThreads();
  ASSERT_EQ(threads.size(), 8u);
  EXPECT_THAT(std::vector(threads.begin() + 2, threads.end()),
              Each(Eq(scheduler_.ThreadId())));
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, 8));
  EXPECT_EQ(queued_lines_, 0u);
  EXPECT_EQ(tail_->Offset(), 160);
}

// A file quiet for a whole pause is the tailer's own again, so its next
// change is read at once rather than at the next paced read; a line that
// follows within the pause is the scheduler's once more.
TEST_F(ParkedTailTest, AChangeAfterAQuietPauseIsReadAtOnceOnTheTailersThread) {
  Start(Lines(0, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 1; }));
  Append(path_, Lines(1, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 2; }));
  std::this_thread::sleep_for(4 * kInterval);
  Append(path_, Lines(2, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 3; }));
  EXPECT_NE(LastOfferThread(), scheduler_.ThreadId());
  Append(path_, Lines(3, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 4; }));
  EXPECT_EQ(LastOfferThread(), scheduler_.ThreadId());
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, 4));
  EXPECT_EQ(queued_lines_, 0u);
}

// Truncation, rotation and more than one read's worth of new data go back
// to the tailer's own thread, which parks again once it has caught up.
TEST_F(ParkedTailTest, TruncationRotationAndLargeWritesAreHandedBack) {
  Start(Lines(0, 2));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 2; }));
  WriteFile(path_, Lines(2, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 3; }));
  ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
  WriteFile(path_, Lines(3, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 4; }));
  Append(path_, Lines(4, 2000));  // 40 kB
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 2004; }));
  Append(path_, Lines(2004, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 2005; }));
  EXPECT_EQ(LastOfferThread(), scheduler_.ThreadId());
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, 2005));
  EXPECT_EQ(tail_->Offset(), 20 * 2002);
}

// A refused offer is queued; until it is acknowledged the file is read on
// the tailer's own thread, so later lines queue behind it. Once caught up
// again, the file parks with the scheduler.
TEST_F(ParkedTailTest, ARefusedOfferIsQueuedAndLaterLinesKeepTheirPlace) {
  Start(Lines(0, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 1; }));
  {
    std::lock_guard lock(mu_);
    refuse_next_ = true;
    hold_queue_ = true;
  }
  Append(path_, Lines(1, 1));
  ASSERT_TRUE(WaitUntil([&] { return tail_->LineBytes() == 20; }));
  Append(path_, Lines(2, 1));
  ASSERT_TRUE(WaitUntil([&] { return tail_->LineBytes() == 40; }));
  ReleaseQueue();
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 3 && tail_->LineBytes() == 0; }));
  for (int i = 3; i < 5; ++i) {
    Append(path_, Lines(i, 1));
    ASSERT_TRUE(WaitUntil([&] { return Delivered() == static_cast<size_t>(i + 1); }));
  }
  EXPECT_EQ(LastOfferThread(), scheduler_.ThreadId());
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, 5));
  EXPECT_EQ(queued_lines_, 2u);
}

// A stop hands a parked tailer back at once; it reads what came in meanwhile.
TEST_F(ParkedTailTest, StopWhileParkedReadsToTheEnd) {
  Start(Lines(0, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 1; }));
  Append(path_, Lines(1, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 2; }));
  Append(path_, Lines(2, 1));
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, 3));
  EXPECT_EQ(tail_->Offset(), 60);
}

// Once the scheduler stops, its tailers read on their own threads again.
TEST_F(ParkedTailTest, StoppedSchedulerHandsItsTailersBack) {
  Start(Lines(0, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 1; }));
  for (int i = 1; i < 3; ++i) {
    Append(path_, Lines(i, 1));
    ASSERT_TRUE(WaitUntil([&] { return Delivered() == static_cast<size_t>(i + 1); }));
  }
  const std::thread::id scheduler_thread = scheduler_.ThreadId();
  EXPECT_EQ(LastOfferThread(), scheduler_thread);
  scheduler_.Stop();
  Append(path_, Lines(3, 1));
  ASSERT_TRUE(WaitUntil([&] { return Delivered() == 4; }));
  EXPECT_NE(LastOfferThread(), scheduler_thread);
  EXPECT_TRUE(tail_->Stop().ok());
  std::lock_guard lock(mu_);
  EXPECT_EQ(Joined(delivered_), Lines(0, 4));
}

// Reads are due at each file's own instants (its pipeline's ticks). Two files
// due 5 ms apart share a round of the scheduler, which must serve the later
// one late rather than early: a read made before its file's tick counts
// toward the tick before.
TEST(ReadSchedulerTest, AReadSharingARoundIsNeverServedBeforeItIsDue) {
  constexpr milliseconds kInterval{200};
  constexpr milliseconds kApart{5};
  TempDir dir;
  ReadScheduler scheduler;
  scheduler.Start();
  const std::thread::id scheduler_thread = scheduler.ThreadId();
  std::mutex mu;
  std::vector<std::pair<std::thread::id, std::chrono::steady_clock::time_point>> later_offers;
  const auto origin = std::chrono::steady_clock::now();
  std::vector<std::string> paths;
  std::vector<std::unique_ptr<Tail>> tails;
  for (int i = 0; i < 2; ++i) {
    paths.push_back(dir.File("file" + std::to_string(i) + ".log"));
    WriteFile(paths.back(), "first\n");
    Config config = FollowConfig(std::make_shared<CapturingLogger>());
    config.Location = SeekInfo{0, 0};
    config.ReadInterval = kInterval;
    config.ReadOrigin = origin + i * kApart;
    config.Scheduler = &scheduler;
    const bool later = i == 1;
    config.InlineConsumer = [&, later](std::vector<Line>&) {
      if (later) {
        std::lock_guard lock(mu);
        later_offers.emplace_back(std::this_thread::get_id(), std::chrono::steady_clock::now());
      }
      return true;
    };
    tails.push_back(MustTail(paths.back(), config));
  }
  auto served_by_scheduler = [&] {
    std::lock_guard lock(mu);
    return std::count_if(later_offers.begin(), later_offers.end(),
                         [&](const auto& offer) { return offer.first == scheduler_thread; });
  };
  // Both files keep changing, so both stay with the scheduler.
  for (int line = 0; line < 60 && served_by_scheduler() < 5; ++line) {
    for (const std::string& path : paths) Append(path, "line\n");
    std::this_thread::sleep_for(milliseconds(50));
  }
  for (auto& tail : tails) EXPECT_TRUE(tail->Stop().ok());
  scheduler.Stop();
  ASSERT_GE(served_by_scheduler(), 5);
  std::lock_guard lock(mu);
  for (const auto& [thread, at] : later_offers) {
    if (thread != scheduler_thread) continue;
    // How far past its last due instant the read was made.
    const auto past_due = (at - (origin + kApart)) % kInterval;
    EXPECT_LT(past_due, kInterval / 2) << "served " << (kInterval - past_due).count()
                                       << " ns before it was due";
  }
}

// Reads of a followed file must not write its inode back for the access time.
TEST(OpenFileTest, OwnFilesAreOpenedReadOnlyWithoutAccessTimeUpdates) {
  TempDir dir;
  WriteFile(dir.File("own.log"), "x\n");
  auto fd = OpenFile(dir.File("own.log"));
  ASSERT_TRUE(fd.ok()) << fd.message();
  const int flags = ::fcntl(*fd, F_GETFL);
  ::close(*fd);
  EXPECT_EQ(flags & O_ACCMODE, O_RDONLY);
  EXPECT_NE(flags & O_NOATIME, 0);
}

TEST(OpenFileTest, MissingFileLeavesEnoentInErrno) {
  TempDir dir;
  auto fd = OpenFile(dir.File("missing.log"));
  EXPECT_FALSE(fd.ok());
  EXPECT_EQ(errno, ENOENT);
  EXPECT_THAT(fd.message(), HasSubstr("No such file or directory"));
}

TEST(TailHoldbackTest, MaxLineSizeZeroKeepsOneUnacknowledgedLine) {
  TempDir dir;
  WriteFile(dir.File("a.log"), Lines(0, 3));
  Config config = FollowConfig(std::make_shared<CapturingLogger>());
  config.MaxLineSize = 0;
  config.LinesChannelLength = 10;
  auto tail = MustTail(dir.File("a.log"), config);
  std::vector<Line> taken;
  ASSERT_TRUE(tail->Lines().Take(taken));
  ASSERT_TRUE(WaitUntil([&] { return tail->LineBytes() == 20; }));
  // The reader has the next line in hand and must not hand it over.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(taken.size(), 1u);
  EXPECT_EQ(tail->Lines().Size(), 0u);
  EXPECT_EQ(tail->Offset(), 40);  // the held line is counted already

  tail->AddLineBytes(-20);
  ASSERT_EQ(tail->Lines().TakeFor(taken, std::chrono::seconds(10)), LineQueue::TakeResult::kLines);
  EXPECT_EQ(taken.size(), 2u);
  tail->AddLineBytes(-20);
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(1));
  EXPECT_TRUE(tail->Stop().ok());
}

TEST(TailHoldbackTest, LineLongerThanMaxLineSizeIsDeliveredWhole) {
  TempDir dir;
  std::string huge(20 * 1000 * 1000, 'x');
  huge += '\n';
  WriteFile(dir.File("a.log"), Lines(0, 1) + huge + Lines(1, 1));
  Config config = FollowConfig(std::make_shared<CapturingLogger>());
  config.MaxLineSize = 10240000;
  auto tail = MustTail(dir.File("a.log"), config);
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(3));
  auto lines = collector.Lines();
  EXPECT_EQ(lines[1].size(), huge.size());
  EXPECT_EQ(lines[1], huge);
  EXPECT_EQ(lines[2], Lines(1, 1));
  EXPECT_EQ(tail->Offset(), static_cast<int64_t>(40 + huge.size()));
  EXPECT_TRUE(tail->Stop().ok());
}

TEST(TailRateLimitTest, ReadLimitSpreadsReadingOverTime) {
  TempDir dir;
  WriteFile(dir.File("a.log"), Lines(0, 150));  // 3000 bytes
  Config config = FollowConfig(std::make_shared<CapturingLogger>());
  config.ReadLimit = 1000;
  auto start = std::chrono::steady_clock::now();
  auto tail = MustTail(dir.File("a.log"), config);
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(150));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_EQ(Joined(collector.Lines()), Lines(0, 150));
  EXPECT_TRUE(tail->Stop().ok());
}

TEST(TailStopTest, StopAtEOFReadsToTheEndFirst) {
  TempDir dir;
  WriteFile(dir.File("a.log"), Lines(0, 200));
  Config config = FollowConfig(std::make_shared<CapturingLogger>());
  config.LinesChannelLength = 1;
  auto tail = MustTail(dir.File("a.log"), config);
  Collector collector(*tail);
  EXPECT_EQ(tail->StopAtEOF(), ErrStopAtEOF());
  collector.Join();
  EXPECT_EQ(Joined(collector.Lines()), Lines(0, 200));
  EXPECT_EQ(tail->Offset(), 4000);
}

TEST(TailStopTest, RestartFromTheSavedOffsetNeitherRepeatsNorSkips) {
  TempDir dir;
  std::string path = dir.File("a.log");
  const std::string appends[] = {Lines(0, 10) + "partial", " line\n" + Lines(11, 9), Lines(30, 10)};
  std::string content;
  std::vector<std::string> all;
  int64_t saved = 0;
  for (const auto& more : appends) {
    Append(path, more);
    content += more;
    const int64_t complete = static_cast<int64_t>(content.rfind('\n') + 1);
    Config config = FollowConfig(std::make_shared<CapturingLogger>());
    config.Location = SeekInfo{saved, 0};
    auto tail = MustTail(path, config);
    Collector collector(*tail);
    ASSERT_TRUE(WaitUntil([&] { return tail->Offset() == complete; })) << tail->Offset();
    EXPECT_TRUE(tail->Stop().ok());
    collector.Join();
    for (auto& line : collector.Lines()) all.push_back(line);
    saved = tail->Offset();
  }
  EXPECT_EQ(Joined(all), content.substr(0, content.rfind('\n') + 1));
}

TEST(LineQueueTest, TakeMovesEveryQueuedLineAndReportsClosing) {
  LineQueue queue(8);
  queue.Push(Line{"a\n", Status::OK()});
  queue.Push(Line{"b\n", Status::OK()});
  std::vector<Line> out;
  EXPECT_EQ(queue.TakeFor(out, std::chrono::milliseconds(1)), LineQueue::TakeResult::kLines);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].Text, "b\n");
  EXPECT_EQ(queue.TakeFor(out, std::chrono::milliseconds(1)), LineQueue::TakeResult::kTimeout);
  queue.Push(Line{"c\n", Status::OK()});
  queue.Close();
  EXPECT_TRUE(queue.Take(out));  // lines queued before closing still arrive
  EXPECT_EQ(out.size(), 3u);
  EXPECT_FALSE(queue.Take(out));
  EXPECT_EQ(queue.Pop(), std::nullopt);
}

TEST(LineQueueTest, PushWaitsForRoomAndZeroCapacityWaitsForTheConsumer) {
  for (int capacity : {0, 2}) {
    SCOPED_TRACE(capacity);
    LineQueue queue(capacity);
    std::atomic<int> pushed{0};
    std::thread producer([&] {
      for (int i = 0; i < 5; ++i) {
        queue.Push(Line{std::to_string(i), Status::OK()});
        ++pushed;
      }
    });
    ASSERT_TRUE(WaitUntil([&] { return pushed.load() == capacity; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(pushed.load(), capacity);
    for (int i = 0; i < 5; ++i) {
      auto line = queue.Pop();
      ASSERT_TRUE(line.has_value());
      EXPECT_EQ(line->Text, std::to_string(i));
    }
    producer.join();
  }
}

// The bound counts hand-overs: a whole batch fits in one slot, and the next
// hand-over waits until the consumer has taken it; Pop frees the slot only
// once the batch's last line is taken.
TEST(LineQueueTest, BatchTakesOneSlotWhateverItsLength) {
  LineQueue queue(1);
  std::vector<Line> batch;
  for (int i = 0; i < 100; ++i) batch.push_back(Line{std::to_string(i), Status::OK()});
  queue.PushBatch(batch);  // would wait for ever if every line needed a slot
  EXPECT_TRUE(batch.empty());
  EXPECT_EQ(queue.Size(), 100u);

  std::atomic<bool> pushed{false};
  std::thread producer([&] {
    std::vector<Line> second{Line{"100", Status::OK()}, Line{"101", Status::OK()}};
    queue.PushBatch(second);
    pushed = true;
  });
  for (int i = 0; i < 99; ++i) ASSERT_EQ(queue.Pop()->Text, std::to_string(i));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(pushed.load());  // one line of the first batch still holds the slot
  ASSERT_EQ(queue.Pop()->Text, "99");
  std::vector<Line> out;
  ASSERT_EQ(queue.TakeFor(out, std::chrono::seconds(10)), LineQueue::TakeResult::kLines);
  producer.join();
  EXPECT_TRUE(pushed.load());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].Text, "100");
  EXPECT_EQ(out[1].Text, "101");
}

}  // namespace
}  // namespace vorpel::tail
