/*
 * Runs the tail reader with a start-line pattern, which groups lines into records: a matching line
 * opens a record, and the non-matching lines after it belong to it. A record in a followed file is
 * known to be complete only when the next start line arrives, so the last one stays pending. The
 * tests write a file, start a tail on it, gather its output with a collector and compare both the
 * records and the offset. In these checks the offset stands at the start of the pending record,
 * not at the end of what was read. Fixed sleeps either let the reader reach a state or give an
 * unwanted delivery time to show up.
 */
#include <cstdio>

#include "tail/tail.h"
#include "tail_test_support.h"

namespace vorpel::tail {
namespace {

using testing::Append;
using testing::CapturingLogger;
using testing::Collector;
using testing::FollowConfig;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using ::testing::ElementsAre;

// The sizes are 22, 9 and 8 bytes, so the second record starts at offset 22 and the third at 31.
const std::string kFirst = "1 first\n  at a\n  at b\n";
const std::string kSecond = "2 second\n";
const std::string kThird = "3 third\n";

class MultiLineTest : public ::testing::Test {
 protected:
  // An empty pattern selects single-line mode. The check here is EXPECT because the fatal ASSERT
  // form returns void and does not compile in a function that returns a value.
  std::unique_ptr<Tail> Start(const std::string& pattern, std::optional<SeekInfo> location = {}) {
    Config config = FollowConfig(logger_);
    config.Regex = pattern;
    config.Location = location;
    auto tail = TailFile(path_, config);
    EXPECT_TRUE(tail.ok());
    return std::move(*tail);
  }

  // Must stay ahead of path_, whose initializer calls it; members are initialized in declaration
  // order.
  TempDir dir_;
  std::string path_ = dir_.File("app.log");
  std::shared_ptr<CapturingLogger> logger_ = std::make_shared<CapturingLogger>();
};

TEST_F(MultiLineTest, RecordEndsWhenTheNextStartLineIsRead) {
  WriteFile(path_, kFirst + kSecond + kThird);
  auto tail = Start("^\\d");
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(2));
  const int64_t third_starts = static_cast<int64_t>((kFirst + kSecond).size());
  ASSERT_TRUE(WaitUntil([&] { return tail->Offset() == third_starts; }));
  // Nothing follows the third record yet, so it must stay undelivered and the offset must stay at
  // 31.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(collector.Lines(), ElementsAre(kFirst, kSecond));
  EXPECT_EQ(tail->Offset(), third_starts);

  Append(path_, "4 fourth\n");
  ASSERT_TRUE(collector.WaitForCount(3));
  EXPECT_EQ(collector.Lines()[2], kThird);
  // 31 + 8 = 39, the start of "4 fourth", which is now the pending record.
  EXPECT_EQ(tail->Offset(), third_starts + static_cast<int64_t>(kThird.size()));
  EXPECT_TRUE(tail->Stop().ok());
}

TEST_F(MultiLineTest, StartInsideARecordDropsItsRest) {
  WriteFile(path_, kFirst + kSecond + kThird);
  // The first line is 8 bytes long. Reading from there meets two continuation lines without their
  // start line, so they are dropped and the second record comes first.
  auto tail = Start("^\\d", SeekInfo{8, 0});  // the start of "  at a"
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(1));
  EXPECT_EQ(collector.Lines()[0], kSecond);
  EXPECT_TRUE(WaitUntil([&] { return tail->Offset() == static_cast<int64_t>((kFirst + kSecond).size()); }));
  EXPECT_TRUE(tail->Stop().ok());
  EXPECT_EQ(collector.Count(), 1u);
}

// One pattern with the records it must yield and the offset where the reader must settle. An empty
// pattern takes a separate branch that reads neither delivered nor offset.
struct PatternCase {
  const char* name;
  std::string pattern;
  std::vector<std::string> delivered;
  int64_t offset;
};

TEST_F(MultiLineTest, PatternsThatMatchEveryLineOrNone) {
  const std::string content = "a\nbx\nc\n";
  const PatternCase cases[] = {
      // Complete lines end in a newline, so an end-anchored pattern never matches.
      {"end anchor", "x$", {}, 7},
      {"does not compile", "(", {"a\n", "bx\n"}, 5},
      {"matches the empty text", "", {}, 0},  // empty Regex: single-line mode
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(path_, content);
    auto tail = Start(c.pattern);
    Collector collector(*tail);
    if (c.pattern.empty()) {
      ASSERT_TRUE(collector.WaitForCount(3));
      EXPECT_EQ(tail->Offset(), 7);
    } else {
      // With the end anchor no record ever opens, so all 7 bytes are passed over and nothing is
      // delivered.
      ASSERT_TRUE(WaitUntil([&] { return tail->Offset() == c.offset; })) << tail->Offset();
      ASSERT_TRUE(collector.WaitForCount(c.delivered.size()));
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      EXPECT_EQ(collector.Lines(), c.delivered);
    }
    // The next pass rewrites the same path, so this reader has to be finished first.
    EXPECT_TRUE(tail->Stop().ok());
  }
}

TEST_F(MultiLineTest, PartialLinesAreNeverTestedOrDelivered) {
  // "2" alone would be a start line; the record must not end there.
  WriteFile(path_, "1 a\n  b");
  auto tail = Start("^\\d");
  Collector collector(*tail);
  for (const char* piece : {"c\n", "  d\n", "2", "x", " e\n", "3 f\n"}) {
    // Gives the reader time to meet each unfinished piece by itself before the rest of the line
    // arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    Append(path_, piece);
  }
  ASSERT_TRUE(collector.WaitForCount(2));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_THAT(collector.Lines(), ElementsAre("1 a\n  bc\n  d\n", "2x e\n"));
  // The first record has 4 + 5 + 4 = 13 bytes and the second 5, so "3 f" is pending at 18.
  EXPECT_EQ(tail->Offset(), 18);
  EXPECT_TRUE(tail->Stop().ok());
}

// A record still pending when its file is moved away is complete: the old
// file is read to its end and the record delivered whole before the new
// file is read.
TEST_F(MultiLineTest, PendingRecordOfAMovedFileIsDeliveredWhole) {
  WriteFile(path_, "1 a\n  b\n");
  auto tail = Start("^\\d");
  Collector collector(*tail);
  // Lets the reader pick up the record from the old file before the rename.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(std::rename(path_.c_str(), dir_.File("app.log.1").c_str()), 0);
  WriteFile(path_, "2 x\n3 y\n");
  ASSERT_TRUE(collector.WaitForCount(2));
  EXPECT_THAT(collector.Lines(), ElementsAre("1 a\n  b\n", "2 x\n"));
  // Offsets count from the start of the new file: "2 x" takes 4 bytes and "3 y" is pending behind
  // it.
  EXPECT_TRUE(WaitUntil([&] { return tail->Offset() == 4; }));
  EXPECT_TRUE(tail->Stop().ok());
}

// After a truncation the pending record's bytes are gone from the file and
// the reader keeps no copy while waiting: the record is dropped.
TEST_F(MultiLineTest, PendingRecordOfATruncatedFileIsDropped) {
  WriteFile(path_, "1 a\n  b\n");
  auto tail = Start("^\\d");
  Collector collector(*tail);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  // The new text is 8 bytes, exactly as long as the old. Appended before the truncation was
  // noticed, it would bring the file back to its former size.
  ASSERT_TRUE(WaitUntil([&] { return logger_->Count("Successfully reopened truncated " + path_); }));
  Append(path_, "2 x\n3 y\n");
  ASSERT_TRUE(collector.WaitForCount(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_THAT(collector.Lines(), ElementsAre("2 x\n"));
  EXPECT_EQ(tail->Offset(), 4);
  EXPECT_TRUE(tail->Stop().ok());
}

// Without following, the end of the file completes the last record, even one lacking a final
// newline. "0 lost" comes before any start line and is dropped.
TEST_F(MultiLineTest, WithoutFollowThePendingRecordEndsTheFile) {
  WriteFile(path_, "0 lost\n1 a\n  b\n2 c\n  d");
  Config config;
  config.Regex = "^[12]";
  config.MaxLineSize = 1 << 20;
  config.LinesChannelLength = 4;
  auto tail = TailFile(path_, config);
  ASSERT_TRUE(tail.ok());
  Collector collector(**tail);
  // No Stop call is made here: the lines must come to an end by themselves once the file is read.
  collector.Join();
  EXPECT_THAT(collector.Lines(), ElementsAre("1 a\n  b\n", "2 c\n  d"));
}

TEST_F(MultiLineTest, RecordOfSeveralMegabytesIsDeliveredWhole) {
  // 8 + 20,000,000 + 8 bytes, nearly all in one continuation line.
  std::string record = "1 start\n" + std::string(20 * 1000 * 1000, 'y') + "\n  tail\n";
  WriteFile(path_, record + "2 next\n");
  auto tail = Start("^\\d");
  Collector collector(*tail);
  ASSERT_TRUE(collector.WaitForCount(1));
  EXPECT_EQ(collector.Lines()[0].size(), record.size());
  EXPECT_EQ(collector.Lines()[0], record);
  EXPECT_EQ(tail->Offset(), static_cast<int64_t>(record.size()));
  EXPECT_TRUE(tail->Stop().ok());
}

}  // namespace
}  // namespace vorpel::tail
