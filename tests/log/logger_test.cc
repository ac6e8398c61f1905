/*
 * Tests a Logger filled with the test's own writers: which records reach each writer, when a lazy
 * message is built, what the returning calls hand back and what closing does. A RecordingWriter
 * stores its records in a Shared block that the test holds as well, so they stay readable after
 * the logger has closed its writers. The name given to a filter matters: the level of the one
 * called "stdout" decides whether records carry the caller's position. The last test uses a real
 * file writer and several threads.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "log/log.h"
#include "log_test_util.h"

namespace vorpel::log {
namespace {

using namespace std::chrono_literals;
using testing::RecordingWriter;

class LoggerTest : public ::testing::Test {
 protected:
  // Adds a recording writer under a name at a level and returns what it records.
  std::shared_ptr<RecordingWriter::Shared> Add(const std::string& name, Level level) {
    auto shared = std::make_shared<RecordingWriter::Shared>();
    logger_.AddFilter(name, level, std::make_unique<RecordingWriter>(shared));
    return shared;
  }
  // Reads the records without taking their mutex, which is fine only while no other thread is
  // logging.
  static std::vector<Level> Levels(const RecordingWriter::Shared& shared) {
    std::vector<Level> levels;
    for (const auto& r : shared.records) levels.push_back(r.level);
    return levels;
  }
  // Goes from the lowest level to the highest, so the expected lists can be written in that order.
  void LogEveryLevel() {
    logger_.Finest("m");
    logger_.Fine("m");
    logger_.Debug("m");
    logger_.Trace("m");
    logger_.Info("m");
    (void)logger_.Warn("m");
    (void)logger_.Error("m");
    (void)logger_.Critical("m");
  }

  Logger logger_;
};

TEST_F(LoggerTest, EachWriterGetsLevelsAtOrAboveItsFilter) {
  auto console = Add("stdout", Level::kTrace);
  auto file = Add("file", Level::kError);
  LogEveryLevel();
  // Trace ranks above debug, so a filter at trace drops the three lowest of the eight levels and
  // passes five.
  EXPECT_EQ(Levels(*console), (std::vector<Level>{Level::kTrace, Level::kInfo, Level::kWarning,
                                                  Level::kError, Level::kCritical}));
  EXPECT_EQ(Levels(*file), (std::vector<Level>{Level::kError, Level::kCritical}));
  // Accepts is true as soon as one writer takes the level: trace passes through the console
  // although the file starts at error.
  EXPECT_TRUE(logger_.Accepts(Level::kTrace));
  EXPECT_FALSE(logger_.Accepts(Level::kDebug));
}

TEST_F(LoggerTest, LazyProducerRunsOnlyWhenALevelIsAccepted) {
  auto console = Add("stdout", Level::kInfo);
  int calls = 0;
  auto producer = [&calls] {
    ++calls;
    return std::string("produced");
  };
  logger_.Finestc(producer);
  logger_.Finec(producer);
  logger_.Debugc(producer);
  logger_.Tracec(producer);
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(console->records.empty());

  logger_.Infoc(producer);
  logger_.Warningc(producer);
  logger_.Errorc(producer);
  logger_.Criticalc(producer);
  // The four calls below info left the count at 0, and each of the four accepted ones ran the
  // producer once.
  EXPECT_EQ(calls, 4);
  ASSERT_EQ(console->records.size(), 4u);
  EXPECT_EQ(console->records[0].message, "produced");
  EXPECT_EQ(console->records[3].level, Level::kCritical);
}

TEST_F(LoggerTest, WarnErrorCriticalReturnTheMessageEvenWhenNothingIsWritten) {
  // No writer has been added yet, so the status is built whether or not a record is accepted.
  Status warn = logger_.Warn("disk 100% full");
  Status error = logger_.Error("100%");
  Status critical = logger_.Critical("");
  EXPECT_EQ(warn, Status::Error("disk 100% full"));
  EXPECT_EQ(error, Status::Error("100%"));
  // An empty message still makes an error status, not an ok one.
  EXPECT_FALSE(critical.ok());

  auto console = Add("stdout", Level::kInfo);
  EXPECT_EQ(logger_.Error("100%").message(), "100%");
  logger_.Info("100%");
  ASSERT_EQ(console->records.size(), 2u);
  EXPECT_EQ(console->records[0].message, "100%");
  EXPECT_EQ(console->records[1].message, "100%");
}

// A message carries names from disk: every writer gets it escaped, one line
// of UTF-8 whatever it holds, and a caller given the message back as an error
// gets it as it was.
TEST_F(LoggerTest, EveryWriterGetsTheMessageEscaped) {
  auto console = Add("stdout", Level::kInfo);
  auto file = Add("file", Level::kInfo);
  // Holds a newline, an escape byte, a byte that is not valid UTF-8, and a backslash typed before
  // "x0a". The backslash is itself escaped as \x5c, so the typed text becomes \x5cx0a and cannot
  // be mistaken for the real newline, which becomes \x0a.
  const std::string name = "a\n[CRIT] forged \x1b[2J\xff \\x0a";
  const std::string escaped = "a\\x0a[CRIT] forged \\x1b[2J\\xff \\x5cx0a";
  logger_.Info("Not following " + name);
  logger_.Infoc([&] { return "lazy " + name; });
  // Only the records are escaped; the returned status keeps the raw name.
  EXPECT_EQ(logger_.Warn(name).message(), name);
  for (const auto* writer : {console.get(), file.get()}) {
    ASSERT_EQ(writer->records.size(), 3u);
    EXPECT_EQ(writer->records[0].message, "Not following " + escaped);
    EXPECT_EQ(writer->records[1].message, "lazy " + escaped);
    EXPECT_EQ(writer->records[2].message, escaped);
  }
}

TEST_F(LoggerTest, WithoutWritersNothingIsAcceptedOrProduced) {
  bool called = false;
  logger_.Errorc([&called] {
    called = true;
    return std::string();
  });
  EXPECT_FALSE(called);
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(logger_.Accepts(static_cast<Level>(i)));
}

void LogFromNamedFunction(Logger& logger, int& line) {
  // The logging call must stay on the very next line, as the expected source is built from this
  // number and the function's name.
  line = __LINE__ + 1;
  logger.Info("with source");
}

// The caller's function and line are looked up only while the console takes
// levels below info; the file writer sees the same record.
TEST_F(LoggerTest, SourceOnlyWhileConsoleIsBelowInfo) {
  struct Case {
    Level console_level;
    bool with_source;
  };
  const Case cases[] = {
      {Level::kDebug, true}, {Level::kTrace, true}, {Level::kInfo, false}, {Level::kError, false}};
  for (const auto& c : cases) {
    // A new logger for each case, hiding the fixture's, so filters from earlier cases do not take
    // part.
    Logger logger;
    auto console = std::make_shared<RecordingWriter::Shared>();
    auto file = std::make_shared<RecordingWriter::Shared>();
    logger.AddFilter("stdout", c.console_level, std::make_unique<RecordingWriter>(console));
    // Takes every level, so the source can be read even in the case where the console, at error,
    // drops the info record.
    logger.AddFilter("file", Level::kFinest, std::make_unique<RecordingWriter>(file));
    int line = 0;
    LogFromNamedFunction(logger, line);
    ASSERT_EQ(file->records.size(), 1u);
    std::string expected =
        c.with_source ? "vorpel::log::{anonymous}::LogFromNamedFunction:" + std::to_string(line)
                      : "";
    EXPECT_EQ(file->records[0].source, expected) << "console at " << LevelLabel(c.console_level);
  }
}

TEST_F(LoggerTest, NoSourceWithoutAConsoleFilter) {
  // A file filter at finest does not turn the lookup on, though it accepts everything.
  auto file = Add("file", Level::kFinest);
  logger_.Debug("x");
  ASSERT_EQ(file->records.size(), 1u);
  EXPECT_EQ(file->records[0].source, "");
}

TEST_F(LoggerTest, CloseClosesEveryWriterAndDropsLaterMessages) {
  auto console = Add("stdout", Level::kFinest);
  auto file = Add("file", Level::kFinest);
  logger_.Info("before");
  logger_.Close();
  EXPECT_TRUE(console->closed);
  EXPECT_TRUE(file->closed);
  // After Close no level is accepted, so the lazy producer must not run and the counts below stay
  // at 1. Warn still returns its message as an error.
  bool called = false;
  logger_.Info("after");
  logger_.Criticalc([&called] {
    called = true;
    return std::string("after");
  });
  EXPECT_FALSE(called);
  EXPECT_EQ(console->records.size(), 1u);
  EXPECT_EQ(file->records.size(), 1u);
  EXPECT_EQ(logger_.Warn("still an error").message(), "still an error");
}

// Threads keep logging while the logger is closed under them: no call may
// hang, and nothing may touch a writer after it is gone (ASan watches).
TEST(LoggerClose, WhileOtherThreadsLog) {
  testing::TempDir dir;
  Logger logger;
  logger.AddFilter("file", Level::kDebug,
                   NewFileLogWriter(dir / "busy.log", FileLogWriter::Options{}));
  std::atomic<bool> stop{false};
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      // Runs until stop is set, which happens only after Close has returned, so Close always meets
      // threads that are still logging.
      while (!stop.load()) {
        logger.Debugc([] { return std::string("busy"); });
        ++calls;
      }
    });
  }
  while (calls.load() < 2000) std::this_thread::yield();
  // Close runs on a thread of its own; if it takes longer than 20 s the whole process is ended,
  // because a hung call could not be cleaned up.
  testing::FinishesWithin(
      20s, [&] { logger.Close(); }, "Close under load");
  stop = true;
  testing::FinishesWithin(
      20s,
      [&] {
        // The threads refer to the logger and the atomics by reference, so they must be joined
        // before those go out of scope.
        for (auto& t : threads) t.join();
      },
      "logging threads");
  // How many lines get in before Close depends on timing, so the test asks only for more than
  // none. With the threads joined the count is final, and the message logged next must not change
  // it.
  size_t lines = testing::Lines(testing::ReadFile(dir / "busy.log")).size();
  EXPECT_GT(lines, 0u);
  logger.Info("after close");
  EXPECT_EQ(testing::Lines(testing::ReadFile(dir / "busy.log")).size(), lines);
}

}  // namespace
}  // namespace vorpel::log
