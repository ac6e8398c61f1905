// The follower driven by hand, as the engine drives it: each Look is one
// Read after the test changed the file, so every rotation, truncation and
// regrowth below happens exactly between two looks.
#include "tail/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tail/descriptors.h"

namespace vorpel::tail {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FollowerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorpel_follower_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ / "app.log";
  }
  void TearDown() override {
    follower_.reset();
    fs::remove_all(dir_);
  }

  void Follow(std::optional<int64_t> offset, FollowerOptions options = {}) {
    options.clock = &clock_;
    options.logger = DiscardingLogger();
    follower_ = std::make_unique<Follower>(path_.string(), options);
    follower_->Start(offset);
  }
  std::vector<std::string> Look(size_t budget = 1 << 20) {
    Follower::Units units;
    follower_->Read(budget, units);
    return units;
  }
  // Reads as a pipeline does: again at once while the follower says there is more.
  std::vector<std::string> LookAll(size_t budget = 1 << 20) {
    Follower::Units units;
    for (int turn = 0; turn < 1000 && follower_->Read(budget, units).more; ++turn) {
    }
    return units;
  }
  static uint64_t InodeOf(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }
  void Write(const fs::path& path, const std::string& text, bool append = true) {
    std::ofstream out(path, append ? std::ios::app | std::ios::binary : std::ios::trunc | std::ios::binary);
    out << text;
  }

  fs::path dir_;
  fs::path path_;
  engine::ManualClock clock_;
  std::unique_ptr<Follower> follower_;
};

TEST_F(FollowerTest, HandsOverWholeLinesAndHoldsAPartialOneUntilItEnds) {
  Write(path_, "");
  Follow(0);
  Write(path_, "one\ntw");
  EXPECT_THAT(Look(), ElementsAre("one\n"));
  EXPECT_EQ(follower_->Offset(), 4);
  Write(path_, "o\nthree\n");
  EXPECT_THAT(Look(), ElementsAre("two\n", "three\n"));
  EXPECT_EQ(follower_->Offset(), 14);
  EXPECT_EQ(follower_->State(), FollowState::kFollowing);
  EXPECT_EQ(follower_->Size(), 14);
}

TEST_F(FollowerTest, ABudgetEndsTheReadWithMoreToCome) {
  Write(path_, "");
  Follow(0);
  Write(path_, std::string(100, 'a') + "\n" + std::string(100, 'b') + "\n");
  Follower::Units units;
  EXPECT_TRUE(follower_->Read(150, units).more);
  EXPECT_EQ(units.size(), 1u);
  EXPECT_FALSE(follower_->Read(150, units).more);
  EXPECT_EQ(units.size(), 2u);
}

TEST_F(FollowerTest, ATruncationIsReadFromTheStartWithoutTheCutLine) {
  Write(path_, "");
  Follow(0);
  Write(path_, "old 1\nold 2\nold par");
  EXPECT_THAT(Look(), ElementsAre("old 1\n", "old 2\n"));
  Write(path_, "new 1\n", /*append=*/false);
  EXPECT_THAT(Look(), ElementsAre("new 1\n"));
  EXPECT_EQ(follower_->Offset(), 6);
}

// Lines written after the last look and copied away before the truncation
// are only in the copy.
TEST_F(FollowerTest, ACopyTruncatedFileIsFinishedFromItsCopy) {
  Write(path_, "");
  Follow(0);
  Write(path_, "old 1\nold 2\n");
  EXPECT_THAT(Look(), ElementsAre("old 1\n", "old 2\n"));
  Write(path_, "old 3\nold 4\n");
  Write(dir_ / "other.log", "old 1\nold X\nsomething else\n");  // not a copy
  fs::copy_file(path_, dir_ / "app.log.1");
  fs::resize_file(path_, 0);
  Write(path_, "new 1\n");
  EXPECT_THAT(Look(), ElementsAre("old 3\n", "old 4\n", "new 1\n"));
  EXPECT_EQ(follower_->Offset(), 6);
}

// A rotation that copies the file, truncates it and compresses the copy at
// once: the copy is held open when it appears beside the file, and the
// lines only it holds are read from it even after its deletion.
TEST_F(FollowerTest, ACopyHeldWhenItAppearedIsReadAfterItWasDeleted) {
  Write(path_, "");
  Follow(0);
  Write(path_, "old 1\nold 2\n");
  EXPECT_THAT(Look(), ElementsAre("old 1\n", "old 2\n"));
  Write(path_, "old 3\nold 4\n");
  fs::copy_file(path_, dir_ / "app.log.1");
  follower_->WatchForTruncation();
  fs::resize_file(path_, 0);
  Write(dir_ / "app.log.1.gz", std::string("\x1f\x8b\x08", 3) + "compressed");
  fs::remove(dir_ / "app.log.1");
  Write(path_, "new 1\n");
  EXPECT_THAT(Look(), ElementsAre("old 3\n", "old 4\n", "new 1\n"));
  EXPECT_EQ(follower_->Offset(), 6);
}

// Written past the old position before the look, the file is not shorter:
// only its head shows that it is new content.
TEST_F(FollowerTest, ATruncationRegrownPastTheOldPositionIsSeenByItsHead) {
  Write(path_, "");
  Follow(0);
  Write(path_, "old 1\nold 2\n");
  EXPECT_THAT(Look(), ElementsAre("old 1\n", "old 2\n"));
  Write(path_, "new 1\nnew 2\nnew 3\n", /*append=*/false);
  EXPECT_THAT(Look(), ElementsAre("new 1\n", "new 2\n", "new 3\n"));
}

// The file at the path is read from its first byte as soon as the rename is
// seen; what the writer still puts in the renamed file comes beside it, each
// file's lines in their own order.
TEST_F(FollowerTest, ARotationReadsTheNewFileAtOnceAndTheRestOfTheOldBesideIt) {
  Write(path_, "");
  Follow(0);
  Write(path_, "a 1\n");
  EXPECT_THAT(Look(), ElementsAre("a 1\n"));
  Write(path_, "a 2\n");
  fs::rename(path_, dir_ / "app.log.1");
  Write(dir_ / "app.log.1", "a 3\n");  // the writer had not reopened yet
  Write(path_, "b 1\n");
  // In one read the file at the path comes first, the renamed one after it.
  EXPECT_THAT(LookAll(), ElementsAre("b 1\n", "a 2\n", "a 3\n"));
  EXPECT_EQ(follower_->Offset(), 4);
  EXPECT_THAT(follower_->Rotated(), IsEmpty()) << "without a wait, let go once read to its end";
}

// Rotations seen while nothing is read (a reader paused for its output) are
// held open, each generation once, and each read as a stream of its own.
TEST_F(FollowerTest, GenerationsRotatedWhilePausedAreEachReadAsAStreamOfTheirOwn) {
  Write(path_, "");
  Follow(0);
  Write(path_, "g0 1\n");
  EXPECT_THAT(Look(), ElementsAre("g0 1\n"));
  Write(path_, "g0 2\n");
  fs::rename(path_, dir_ / "app.log.1");
  Write(path_, "g1 1\n");
  follower_->LookForRotation();
  fs::rename(dir_ / "app.log.1", dir_ / "app.log.2");
  fs::rename(path_, dir_ / "app.log.1");
  Write(dir_ / "app.log.1", "g1 2\n");
  Write(path_, "g2 1\n");
  follower_->LookForRotation();
  follower_->LookForRotation();
  EXPECT_EQ(follower_->Rotated().size(), 2u) << "the same generation is held once";
  Write(path_, "g2 2\n");
  EXPECT_THAT(LookAll(), ElementsAre("g2 1\n", "g2 2\n", "g0 2\n", "g1 1\n", "g1 2\n"));
  Write(path_, "g2 3\n");
  EXPECT_THAT(LookAll(), ElementsAre("g2 3\n"));
}

// Its writer goes on writing to a renamed file until it reopens its log:
// the renamed file is read beside the new one until it has been left alone
// for the wait, and the new file's lines never wait for it.
TEST_F(FollowerTest, ARenamedFileIsReadBesideTheNewOneUntilItIsQuietForTheWait) {
  Write(path_, "");
  FollowerOptions options;
  options.rotate_wait = std::chrono::seconds(5);
  Follow(0, options);
  Write(path_, "a 1\n");
  EXPECT_THAT(Look(), ElementsAre("a 1\n"));
  const fs::path renamed = dir_ / "app.log.1";
  fs::rename(path_, renamed);
  Write(path_, "b 1\n");
  Follower::Units units;
  Follower::Progress progress = follower_->Read(1 << 20, units);
  EXPECT_THAT(units, ElementsAre("b 1\n"));
  EXPECT_LE(progress.look_by, clock_.Now() + std::chrono::seconds(1))
      << "a file whose changes are not watched is looked at while it is read on";
  clock_.Advance(std::chrono::seconds(4));
  Write(renamed, "a 2\n");
  Write(path_, "b 2\n");
  EXPECT_THAT(Look(), ElementsAre("b 2\n", "a 2\n"));
  clock_.Advance(std::chrono::seconds(4));
  EXPECT_THAT(LookAll(), IsEmpty());
  EXPECT_EQ(follower_->Rotated().size(), 1u) << "four seconds after its last change";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT(LookAll(), IsEmpty());
  EXPECT_THAT(follower_->Rotated(), IsEmpty()) << "five seconds after its last change";
  Write(renamed, "a 3\n");
  Write(path_, "b 3\n");
  EXPECT_THAT(Look(), ElementsAre("b 3\n"));
}

// A writer that never reopens its log keeps the renamed file changing within
// every wait: it is let go the longest wait after its rename all the same,
// and meanwhile each look hands over the new file's lines first.
TEST_F(FollowerTest, AWriterThatKeepsWritingToTheRenamedFileIsLeftAtTheLongestWait) {
  Write(path_, "");
  FollowerOptions options;
  options.rotate_wait = std::chrono::seconds(5);
  Follow(0, options);
  ASSERT_EQ(follower_->options().rotate_wait_max, std::chrono::seconds(60));
  Write(path_, "old 0\n");
  EXPECT_THAT(Look(), ElementsAre("old 0\n"));
  const fs::path renamed = dir_ / "app.log.1";
  fs::rename(path_, renamed);
  Write(path_, "");
  EXPECT_THAT(Look(), IsEmpty());  // the rename is seen now
  for (int step = 1; step <= 20; ++step) {
    SCOPED_TRACE(step);
    clock_.Advance(std::chrono::seconds(3));
    const std::string n = std::to_string(step);
    Write(renamed, "old " + n + "\n");
    Write(path_, "new " + n + "\n");
    EXPECT_THAT(Look(), ElementsAre("new " + n + "\n", "old " + n + "\n"));
    // Sixty seconds after the rename, once read to its end, it is let go.
    EXPECT_EQ(follower_->Rotated().size(), step < 20 ? 1u : 0u);
  }
  clock_.Advance(std::chrono::seconds(3));
  Write(renamed, "old 21\n");
  Write(path_, "new 21\n");
  EXPECT_THAT(Look(), ElementsAre("new 21\n"));
}

// A generation whose own time stamp says it was left alone long ago is not
// held up again: one found by a restart, or read late behind a backlog.
TEST_F(FollowerTest, ARenamedFileUnchangedForTheWaitByItsTimeStampIsLeftAtOnce) {
  Write(path_, "");
  FollowerOptions options;
  options.rotate_wait = std::chrono::seconds(5);
  Follow(0, options);
  Write(path_, "a 1\n");
  fs::rename(path_, dir_ / "app.log.1");
  Write(path_, "b 1\n");
  // A year on by the manual clock's wall time, every file here is old.
  clock_.Advance(std::chrono::hours(24 * 365));
  EXPECT_THAT(LookAll(), ElementsAre("b 1\n", "a 1\n"));
  EXPECT_THAT(follower_->Rotated(), IsEmpty());
}

// Deleted while its writer still holds it open, the file is read on as long
// as it grows; the first read that finds nothing new lets it go, without
// the wait, for nothing can name it any more.
TEST_F(FollowerTest, ADeletedFileIsLetGoAtOnceWhenReadToItsEnd) {
  Write(path_, "");
  FollowerOptions options;
  options.rotate_wait = std::chrono::seconds(5);
  Follow(0, options);
  Write(path_, "a 1\n");
  EXPECT_THAT(Look(), ElementsAre("a 1\n"));
  std::ofstream writer(path_, std::ios::app | std::ios::binary);
  fs::remove(path_);
  writer << "a 2\n" << std::flush;
  EXPECT_THAT(Look(), ElementsAre("a 2\n"));
  EXPECT_EQ(follower_->Rotated().size(), 1u) << "it grew at this read";
  // Nothing is open at the path until a file appears there.
  EXPECT_EQ(follower_->Identity().inode, 0u);
  EXPECT_EQ(follower_->Offset(), 0);
  EXPECT_EQ(follower_->State(), FollowState::kWaiting);
  EXPECT_FALSE(follower_->Gone());
  writer << "a 3\n" << std::flush;
  EXPECT_THAT(Look(), ElementsAre("a 3\n"));
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(follower_->Rotated(), IsEmpty());
  EXPECT_TRUE(follower_->Gone());
  writer << "a 4\n" << std::flush;
  EXPECT_THAT(Look(), IsEmpty());
  Write(path_, "b 1\n");
  EXPECT_THAT(Look(), ElementsAre("b 1\n"));
  EXPECT_FALSE(follower_->Gone());
}

// Every unit's end names the stream it came from, so that a batch's end says
// how far its own file is read; a renamed file's place stays before the line
// it has not ended yet.
TEST_F(FollowerTest, UnitEndsAndRenamedPositionsCarryTheIdentityOfTheirOwnFile) {
  Write(path_, "");
  FollowerOptions options;
  options.track_positions = true;
  options.rotate_wait = std::chrono::seconds(5);
  Follow(0, options);
  Write(path_, "a 1\n");
  EXPECT_THAT(Look(), ElementsAre("a 1\n"));
  const FileIdentity old = follower_->Identity();
  follower_->UnitEnds().clear();
  Write(path_, "a 2\n");
  const fs::path renamed = dir_ / "app.log.1";
  fs::rename(path_, renamed);
  Write(renamed, "a 33\npart");
  Write(path_, "b 1\nb 22\n");
  EXPECT_THAT(LookAll(), ElementsAre("b 1\n", "b 22\n", "a 2\n", "a 33\n"));

  const std::vector<Position>& ends = follower_->UnitEnds();
  ASSERT_EQ(ends.size(), 4u);
  const std::pair<uint64_t, int64_t> expected[] = {
      {InodeOf(path_), 4}, {InodeOf(path_), 9}, {old.inode, 8}, {old.inode, 13}};
  for (size_t i = 0; i < ends.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ends[i].identity.inode, expected[i].first);
    EXPECT_EQ(ends[i].offset, expected[i].second);
    EXPECT_EQ(ends[i].identity.SameStream(old), i >= 2);
  }
  EXPECT_TRUE(ends[0].identity.SameStream(follower_->Identity()));
  EXPECT_EQ(follower_->Offset(), 9);
  const std::vector<Position> rotated = follower_->Rotated();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_TRUE(rotated[0].identity.SameStream(old));
  EXPECT_EQ(rotated[0].offset, 13) << "\"part\" is not handed over yet";
}

// Logs that rotate faster than they are read (a reader paused for its
// output) keep every generation open, whatever their number, with the lines
// their writer added after each rename: every line is read once, each
// generation in its own order.
TEST_F(FollowerTest, EveryGenerationRotatedWhilePausedIsReadInFull) {
  Write(path_, "");
  Follow(0);
  int next = 0;
  auto lines = [&](int generation, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
      text += "g" + std::to_string(generation) + " " + std::to_string(next++) + "\n";
    }
    return text;
  };
  Write(path_, lines(0, 3));
  constexpr int kRotations = 16;
  for (int g = 1; g <= kRotations; ++g) {
    // logrotate's numbering: every older copy moves one up.
    for (int older = g - 1; older >= 1; --older) {
      fs::rename(dir_ / ("app.log." + std::to_string(older)),
                 dir_ / ("app.log." + std::to_string(older + 1)));
    }
    fs::rename(path_, dir_ / "app.log.1");
    Write(dir_ / "app.log.1", lines(g - 1, 2));  // before its writer reopens
    Write(path_, lines(g, 3));
    follower_->LookForRotation();
  }
  EXPECT_EQ(follower_->Rotated().size(), static_cast<size_t>(kRotations));

  std::set<int> seen;
  std::map<int, int> last_of_generation;
  for (const std::string& unit : LookAll()) {
    int generation = -1;
    int number = -1;
    ASSERT_EQ(std::sscanf(unit.c_str(), "g%d %d", &generation, &number), 2) << unit;
    EXPECT_TRUE(seen.insert(number).second) << "read twice: " << unit;
    auto [last, first] = last_of_generation.try_emplace(generation, number);
    if (!first) EXPECT_GT(number, last->second) << "out of its generation's order: " << unit;
    last->second = number;
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(next));
  EXPECT_EQ(last_of_generation.size(), static_cast<size_t>(kRotations + 1));
}

class RecordingLogger : public Logger {
 public:
  void Print(std::string_view message) override { lines.emplace_back(message); }
  bool Said(const std::string& text) const {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.find(text) != std::string::npos;
    });
  }
  std::vector<std::string> lines;
};

// A generation is held by its descriptor from the rename on: compressed and
// deleted before its turn, it is still read whole, and then let go at once.
TEST_F(FollowerTest, AGenerationDeletedBeforeItWasReadIsStillReadWhole) {
  Write(path_, "");
  FollowerOptions options;
  options.rotate_wait = std::chrono::seconds(5);
  Follow(0, options);
  Write(path_, "g0 1\n");
  EXPECT_THAT(Look(), ElementsAre("g0 1\n"));
  Write(path_, "g0 2\n");
  fs::rename(path_, dir_ / "app.log.g0");
  Write(path_, "g1 1\n");
  follower_->LookForRotation();
  fs::rename(path_, dir_ / "app.log.g1");
  Write(path_, "g2 1\n");
  follower_->LookForRotation();
  fs::remove(dir_ / "app.log.g1");
  EXPECT_THAT(LookAll(), ElementsAre("g2 1\n", "g0 2\n", "g1 1\n"));
  EXPECT_THAT(Look(), IsEmpty());
  const std::vector<Position> rotated = follower_->Rotated();
  ASSERT_EQ(rotated.size(), 1u) << "only the deleted one goes without the wait";
  EXPECT_EQ(rotated[0].offset, 10);
}

// A restart hands over where the last run left a generation renamed away:
// it is read from there as a stream of its own, and the path from its first
// byte; one that cannot be opened is said, with the offset its rest began at.
TEST_F(FollowerTest, AGenerationKeptFromTheLastRunIsReadFromItsOffsetBesideThePath) {
  const fs::path previous = dir_ / "app.log.1";
  Write(previous, "a 1\na 2\n");
  Write(path_, "b 1\n");
  auto logger = std::make_shared<RecordingLogger>();
  FollowerOptions options;
  options.clock = &clock_;
  options.logger = logger;
  follower_ = std::make_unique<Follower>(path_.string(), options);
  const std::string missing = (dir_ / "app.log.2").string();
  EXPECT_FALSE(follower_->KeepReading(missing, 42));
  EXPECT_TRUE(logger->Said(path_.string() + ": the renamed generation " + missing +
                           " could not be opened: its bytes from offset 42 on are not read"))
      << ::testing::PrintToString(logger->lines);
  follower_->StartFrom(previous.string(), 4);
  const std::vector<Position> rotated = follower_->Rotated();
  ASSERT_EQ(rotated.size(), 1u);
  EXPECT_EQ(rotated[0].identity.inode, InodeOf(previous));
  EXPECT_EQ(rotated[0].offset, 4);
  EXPECT_EQ(follower_->Offset(), 0);
  EXPECT_THAT(Look(), ElementsAre("b 1\n", "a 2\n"));
}

// A second truncation soon after the first would find the content between
// them only by a head never seen: after a truncation the file is looked at
// within a tenth of a second for a while.
TEST_F(FollowerTest, AfterATruncationTheFileAsksForQuickLooks) {
  Write(path_, "");
  Follow(0);
  Write(path_, "old 1\nold 2\n");
  EXPECT_THAT(Look(), ElementsAre("old 1\n", "old 2\n"));
  fs::resize_file(path_, 0);
  Follower::Units units;
  Follower::Progress progress = follower_->Read(1 << 20, units);
  EXPECT_LE(progress.look_by, clock_.Now() + std::chrono::milliseconds(100));
  clock_.Advance(std::chrono::seconds(3));
  Write(path_, "new 1\n");
  progress = follower_->Read(1 << 20, units);
  EXPECT_THAT(units, ElementsAre("new 1\n"));
  EXPECT_EQ(progress.look_by, engine::Clock::time_point::max()) << "only for a while";
}

// A copy made beside the file announces a truncation to come: the quick
// looks start before it is seen.
TEST_F(FollowerTest, ACopyBesideTheFileAsksForQuickLooksBeforeTheTruncation) {
  Write(path_, "");
  Follow(0);
  Write(path_, "old 1\n");
  EXPECT_THAT(Look(), ElementsAre("old 1\n"));
  Follower::Units units;
  EXPECT_EQ(follower_->Read(1 << 20, units).look_by, engine::Clock::time_point::max());
  follower_->WatchForTruncation();
  EXPECT_LE(follower_->Read(1 << 20, units).look_by, clock_.Now() + std::chrono::milliseconds(100));
  clock_.Advance(std::chrono::seconds(3));
  EXPECT_EQ(follower_->Read(1 << 20, units).look_by, engine::Clock::time_point::max());
  EXPECT_TRUE(units.empty());
}

// With close_inactive, a file unchanged that long gives its descriptor back
// (asking for the look that does it), and is read on when it changes.
TEST_F(FollowerTest, AnInactiveFileGivesItsDescriptorBackAndResumesOnChange) {
  Write(path_, "");
  FollowerOptions options;
  options.close_inactive = std::chrono::seconds(10);
  Follow(0, options);
  Write(path_, "one\n");
  Follower::Units units;
  Follower::Progress progress = follower_->Read(1 << 20, units);
  EXPECT_THAT(units, ElementsAre("one\n"));
  EXPECT_EQ(progress.look_by, clock_.Now() + std::chrono::seconds(10));
  EXPECT_EQ(Descriptors().held(), 1u);
  clock_.Advance(std::chrono::seconds(9));
  EXPECT_TRUE(Look().empty());
  EXPECT_EQ(Descriptors().held(), 1u) << "not yet inactive";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(Look().empty());
  EXPECT_EQ(Descriptors().held(), 0u);
  Write(path_, "two\n");
  EXPECT_THAT(Look(), ElementsAre("two\n"));
  EXPECT_EQ(Descriptors().held(), 1u);
}

// With ignore_older, a file last changed longer ago than that is not kept
// open at the start; a fresh one is. A write to the old one is read.
TEST_F(FollowerTest, AFileOlderThanIgnoreOlderIsNotKeptOpenUntilItChanges) {
  Write(path_, "old\n");
  const auto hours_ago = std::chrono::system_clock::to_time_t(clock_.WallNow() - std::chrono::hours(2));
  const struct timespec times[2] = {{hours_ago, 0}, {hours_ago, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), times, 0), 0);
  FollowerOptions options;
  options.ignore_older = std::chrono::seconds(3600);
  Follow(0, options);
  EXPECT_EQ(Descriptors().held(), 0u);
  EXPECT_TRUE(Look().empty());
  EXPECT_EQ(Descriptors().held(), 0u) << "unchanged: still closed";
  Write(path_, "new\n");
  EXPECT_THAT(Look(), ElementsAre("old\n", "new\n")) << "read from where it started";

  const fs::path fresh = dir_ / "fresh.log";
  Write(fresh, "fresh\n");
  Follower other(fresh.string(), follower_->options());
  other.Start(0);
  EXPECT_EQ(Descriptors().held(), 2u);
}

// The followers' descriptor budget is the process's: each case sets it and
// leaves it as it found it.
class ShortOfDescriptorsTest : public FollowerTest {
 protected:
  void SetUp() override {
    FollowerTest::SetUp();
    ASSERT_EQ(Descriptors().held(), 0u);
    Descriptors().SetLimit(1);
  }
  void TearDown() override {
    other_.reset();
    FollowerTest::TearDown();
    Descriptors().SetLimit(0);
  }
  std::vector<std::string> LookAt(Follower& follower, engine::Clock::time_point* look_by = nullptr) {
    Follower::Units units;
    const Follower::Progress progress = follower.Read(1 << 20, units);
    if (look_by != nullptr) *look_by = progress.look_by;
    return units;
  }
  std::unique_ptr<Follower> other_;
};

TEST_F(ShortOfDescriptorsTest, AQuietFileGivesItsDescriptorBackAndReadsOnWhenItChanges) {
  Write(path_, "");
  Follow(0);
  Write(path_, "a 1\n");
  EXPECT_THAT(Look(), ElementsAre("a 1\n"));
  EXPECT_EQ(Descriptors().held(), 1u);
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(Descriptors().held(), 0u) << "unchanged for 5 s while descriptors are short";
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(Descriptors().held(), 0u) << "not opened again while it does not change";
  Write(path_, "a 2\n");
  EXPECT_THAT(Look(), ElementsAre("a 2\n"));
  EXPECT_EQ(Descriptors().held(), 1u);
  EXPECT_EQ(follower_->Offset(), 8);
}

// A file that finds no descriptor waits for one, and then starts where it
// would have started: the lines written meanwhile are read.
TEST_F(ShortOfDescriptorsTest, AFileWithoutADescriptorWaitsAndStartsWhereItWouldHave) {
  Write(path_, "");
  Follow(0);
  const fs::path second = dir_ / "second.log";
  Write(second, "before the start\n");
  FollowerOptions options;
  options.clock = &clock_;
  options.logger = DiscardingLogger();
  other_ = std::make_unique<Follower>(second.string(), options);
  other_->Start(std::nullopt);
  EXPECT_EQ(other_->State(), FollowState::kWaiting);
  Write(second, "after 1\n");
  engine::Clock::time_point look_by;
  EXPECT_THAT(LookAt(*other_, &look_by), IsEmpty());
  EXPECT_LE(look_by, clock_.Now() + std::chrono::seconds(1)) << "it tries again soon";
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_THAT(Look(), IsEmpty());  // the first gives its descriptor back
  Write(second, "after 2\n");
  EXPECT_THAT(LookAt(*other_), ElementsAre("after 1\n", "after 2\n"));
  EXPECT_EQ(other_->State(), FollowState::kFollowing);
}

// Rotated while it held no descriptor, the file is found under its new name
// by its identity and its rest read; the new file takes the descriptor the
// old one gives back once it is let go, at its next look.
TEST_F(ShortOfDescriptorsTest, AFileRotatedWhileItHeldNoDescriptorIsFinishedFirst) {
  Write(path_, "");
  Follow(0);
  Write(path_, "a 1\n");
  EXPECT_THAT(Look(), ElementsAre("a 1\n"));
  clock_.Advance(std::chrono::seconds(6));
  EXPECT_THAT(Look(), IsEmpty());
  ASSERT_EQ(Descriptors().held(), 0u);
  Write(path_, "a 2\n");
  fs::rename(path_, dir_ / "app.log.1");
  Write(path_, "b 1\n");
  engine::Clock::time_point look_by;
  EXPECT_THAT(LookAt(*follower_, &look_by), ElementsAre("a 2\n"));
  EXPECT_LE(look_by, clock_.Now() + std::chrono::seconds(1)) << "the new file tries again soon";
  EXPECT_EQ(Descriptors().held(), 0u) << "the old one gave its descriptor back";
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT(LookAll(), ElementsAre("b 1\n"));
  EXPECT_EQ(Descriptors().held(), 1u);
}

// A read stays within its budget however many files it reads: the rest of
// a rotated file and the backlog of the new one are read in turns, each
// file's lines in their order.
TEST_F(FollowerTest, TheRestOfARotatedFileAndTheNewOneAreReadWithinTheBudget) {
  Write(path_, "");
  Follow(0);
  auto numbered = [](const std::string& prefix) {
    std::string text;
    for (int i = 0; i < 2000; ++i) text += prefix + " " + std::to_string(i) + "\n";
    return text;
  };
  Write(path_, numbered("old"));
  fs::rename(path_, dir_ / "app.log.1");
  Write(path_, numbered("new"));
  constexpr size_t kBudget = 4096;
  std::map<std::string, std::vector<std::string>> by_file;
  for (int turn = 0; turn < 1000; ++turn) {
    Follower::Units units;
    const bool more = follower_->Read(kBudget, units).more;
    size_t bytes = 0;
    for (const auto& unit : units) bytes += unit.size();
    // A line begun in the turn before ends in this one, in each file.
    EXPECT_LE(bytes, kBudget + 2 * 16);
    for (const auto& unit : units) by_file[unit.substr(0, 3)].push_back(unit);
    if (!more) break;
  }
  ASSERT_EQ(by_file.size(), 2u);
  for (const std::string prefix : {"old", "new"}) {
    SCOPED_TRACE(prefix);
    const std::vector<std::string>& lines = by_file[prefix];
    ASSERT_EQ(lines.size(), 2000u);
    for (size_t i = 0; i < lines.size(); ++i) {
      ASSERT_EQ(lines[i], prefix + " " + std::to_string(i) + "\n");
    }
  }
}

TEST_F(FollowerTest, ADeletedFileIsAwaitedAndItsSuccessorReadWhole) {
  Write(path_, "");
  Follow(0);
  Write(path_, "a 1\n");
  fs::remove(path_);
  EXPECT_THAT(Look(), ElementsAre("a 1\n"));
  EXPECT_EQ(follower_->State(), FollowState::kWaiting);
  Write(path_, "b 1\n");
  EXPECT_THAT(Look(), ElementsAre("b 1\n"));
  EXPECT_EQ(follower_->State(), FollowState::kFollowing);
}

TEST_F(FollowerTest, AFileMissingAtStartIsReadFromItsFirstByteOnceItAppears) {
  fs::path inner = dir_ / "later" / "app.log";
  path_ = inner;
  Follow(std::nullopt);
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(follower_->State(), FollowState::kWaiting);
  EXPECT_TRUE(follower_->DirectoryMissing());
  EXPECT_EQ(follower_->Reason(), "no such directory: " + (dir_ / "later").string());
  fs::create_directory(dir_ / "later");
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(follower_->State(), FollowState::kWaiting);
  EXPECT_FALSE(follower_->DirectoryMissing()) << "the directory is there: the file may come";
  EXPECT_EQ(follower_->Reason(), "no such file");
  Write(inner, "first\n");
  EXPECT_THAT(Look(), ElementsAre("first\n"));
  EXPECT_FALSE(follower_->DirectoryMissing());
}

TEST_F(FollowerTest, ADirectoryRemovedWhileWaitingIsMissingAgain) {
  Follow(std::nullopt);
  EXPECT_FALSE(follower_->DirectoryMissing());
  fs::remove_all(dir_);
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_TRUE(follower_->DirectoryMissing());
  EXPECT_EQ(follower_->State(), FollowState::kWaiting);
}

TEST_F(FollowerTest, ASwitchedSymbolicLinkIsFollowedToItsNewTarget) {
  Write(dir_ / "one.log", "");
  fs::create_symlink(dir_ / "one.log", path_);
  Follow(0);
  EXPECT_THAT(follower_->WatchPaths(), ElementsAre(path_.string(), (dir_ / "one.log").string()));
  Write(dir_ / "one.log", "one 1\n");
  EXPECT_THAT(Look(), ElementsAre("one 1\n"));
  Write(dir_ / "two.log", "two 1\n");
  fs::create_symlink(dir_ / "two.log", dir_ / "tmp");
  fs::rename(dir_ / "tmp", path_);
  EXPECT_THAT(LookAll(), ElementsAre("two 1\n"));
  EXPECT_THAT(follower_->WatchPaths(), ElementsAre(path_.string(), (dir_ / "two.log").string()));
}

// The agent runs as root, and a user who may write the directory of a
// followed file puts a link there to a file only root may read. Such a link
// is never followed, wherever the follower opens a name.
class PlantedLinkTest : public FollowerTest {
 protected:
  static constexpr uid_t kUser = 54321;
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "giving links to other users needs root";
    FollowerTest::SetUp();
    // Out of the followed file's directory, where only the links are.
    fs::create_directory(dir_ / "private");
    secret_ = dir_ / "private" / "secret";
    Write(secret_, "line 0\nSECRET\n");
    fs::permissions(secret_, fs::perms::owner_read | fs::perms::owner_write);
  }
  void Plant(const fs::path& link, uid_t owner = kUser) {
    fs::create_symlink(secret_, link);
    ASSERT_EQ(::lchown(link.c_str(), owner, 0), 0);
  }
  fs::path secret_;
};

TEST_F(PlantedLinkTest, FailsWithItsReasonAndAProperFileInItsPlaceIsFollowed) {
  Plant(path_);
  Follow(0);
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(follower_->State(), FollowState::kFailed);
  EXPECT_THAT(follower_->Reason(),
              ::testing::HasSubstr("symbolic link " + path_.string() + " is owned by uid 54321"));
  EXPECT_THAT(Look(), IsEmpty());
  fs::remove(path_);
  Write(path_, "line 1\n");
  EXPECT_THAT(Look(), ElementsAre("line 1\n"));
  EXPECT_EQ(follower_->State(), FollowState::kFollowing);
}

TEST_F(PlantedLinkTest, ARotationToAPlantedLinkEndsWithTheOldFileUntilTheLinkIsRoots) {
  Write(path_, "");
  Follow(0);
  Write(path_, "a 1\n");
  EXPECT_THAT(Look(), ElementsAre("a 1\n"));
  Write(path_, "a 2\n");
  fs::rename(path_, dir_ / "app.log.1");
  Plant(path_);
  EXPECT_THAT(LookAll(), ElementsAre("a 2\n"));
  EXPECT_EQ(follower_->State(), FollowState::kFailed);
  EXPECT_THAT(LookAll(), IsEmpty());
  // Root's own link is followed: the file is looked at again and read.
  ASSERT_EQ(::lchown(path_.c_str(), 0, 0), 0);
  EXPECT_THAT(LookAll(), ElementsAre("line 0\n", "SECRET\n"));
  EXPECT_EQ(follower_->State(), FollowState::kFollowing);
}

// The files beside the followed one are searched for its earlier generation
// or for a copy of it; a user's link there is neither.
TEST_F(PlantedLinkTest, ALinkBesideTheFileIsNotTakenForItsCopy) {
  Write(path_, "");
  Follow(0);
  Write(path_, "line 0\n");
  EXPECT_THAT(Look(), ElementsAre("line 0\n"));
  Plant(dir_ / "app.log.1");
  EXPECT_EQ(FindPrevious(path_.string(), follower_->Identity(), 7), "");
  fs::resize_file(path_, 0);
  Write(path_, "new 1\n");
  EXPECT_THAT(Look(), ElementsAre("new 1\n"));

  ASSERT_EQ(::lchown((dir_ / "app.log.1").c_str(), 0, 0), 0);
  const auto identity = IdentityAt(secret_.string(), 7);
  ASSERT_TRUE(identity.has_value());
  FileIdentity moved = *identity;
  moved.inode += 1;  // not the file itself: only a copy would match
  EXPECT_EQ(FindPrevious(path_.string(), moved, 7), (dir_ / "app.log.1").string());
}

TEST_F(FollowerTest, ALineWithoutEndIsHandedOverInBoundedPieces) {
  Write(path_, "");
  FollowerOptions options;
  options.max_line_size = 10;
  Follow(0, options);
  Write(path_, std::string(25, 'x'));
  EXPECT_THAT(Look(), ElementsAre(std::string(10, 'x'), std::string(10, 'x')));
  EXPECT_EQ(follower_->Offset(), 20);
  Write(path_, "y\n");
  EXPECT_THAT(Look(), ElementsAre("xxxxxy\n"));
}

// Read at once with its line feed, a long line is cut all the same.
TEST_F(FollowerTest, ALineReadWholeIsCutAtTheBoundToo) {
  Write(path_, "");
  FollowerOptions options;
  options.max_line_size = 10;
  Follow(0, options);
  Write(path_, std::string(25, 'x') + "\nshort\n" + std::string(10, 'z') + "\n");
  EXPECT_THAT(Look(), ElementsAre(std::string(10, 'x'), std::string(10, 'x'), "xxxxx\n", "short\n",
                                  std::string(10, 'z') + "\n"));
  EXPECT_EQ(follower_->Offset(), 43);
  Write(path_, std::string(5, 'a'));
  EXPECT_THAT(Look(), IsEmpty());
  Write(path_, std::string(12, 'b') + "\n");
  EXPECT_THAT(Look(), ElementsAre(std::string(5, 'a') + std::string(5, 'b'), "bbbbbbb\n"));
}

TEST_F(FollowerTest, AFifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo(path_.c_str(), 0600), 0);
  Follow(0);
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_EQ(follower_->State(), FollowState::kFailed);
  EXPECT_THAT(follower_->Reason(), ::testing::HasSubstr("is not a regular file"));
}

TEST_F(FollowerTest, ADirectoryIsRefused) {
  fs::create_directory(path_);
  Follow(0);
  EXPECT_THAT(Look(), IsEmpty());
  EXPECT_THAT(follower_->Reason(), ::testing::HasSubstr("is a directory"));
}

// The bucket starts empty and fills at the limit, on the follower's clock.
TEST_F(FollowerTest, TheReadRateLimitIsPaidOnTheClock) {
  Write(path_, "");
  FollowerOptions options;
  options.read_limit = 10;
  Follow(0, options);
  Write(path_, "0123456789\n0123456789\n");
  Follower::Units units;
  const auto progress = follower_->Read(1 << 20, units);
  EXPECT_THAT(units, IsEmpty());
  EXPECT_EQ(progress.look_by, clock_.Now() + std::chrono::seconds(1));
  clock_.Advance(std::chrono::milliseconds(1100));
  EXPECT_THAT(Look(), IsEmpty());  // 10 bytes paid: the line is not whole yet
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_THAT(Look(), ElementsAre("0123456789\n"));
}

// A randomized model of a busy, rotated log: numbered lines of random
// lengths, some written in two parts with a look between, and now and then,
// once the follower has caught up, a rename to a new file or a truncation.
// The follower must hand over every line exactly once, whole and in order.
TEST_F(FollowerTest, ARandomlyRotatedAndTruncatedLogIsReadExactlyOnceInOrder) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE(seed);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Write(path_, "");
    Follow(0);
    std::mt19937 random(seed);
    std::vector<std::string> lines;
    size_t next_expected = 0;
    auto check = [&](const std::vector<std::string>& units) {
      for (const auto& unit : units) {
        ASSERT_LT(next_expected, lines.size()) << unit;
        ASSERT_EQ(unit, lines[next_expected]);
        ++next_expected;
      }
    };
    for (int step = 0; step < 300; ++step) {
      const unsigned action = random() % 20;
      if (action == 0 && next_expected == lines.size()) {
        fs::rename(path_, dir_ / "app.log.1");
        Write(path_, "");
      } else if (action == 1 && next_expected == lines.size()) {
        Write(path_, "", /*append=*/false);
      } else {
        const size_t payload = random() % 300;
        const std::string line = std::to_string(lines.size()) + " " +
                                 std::string(payload, static_cast<char>('a' + lines.size() % 26)) + "\n";
        lines.push_back(line);
        const size_t cut = random() % 4 == 0 ? random() % line.size() : line.size();
        Write(path_, line.substr(0, cut));
        check(Look(random() % 2 ? 1 << 20 : 64));
        Write(path_, line.substr(cut));
      }
      check(Look(random() % 2 ? 1 << 20 : 64));
    }
    for (int i = 0; i < 100 && next_expected < lines.size(); ++i) check(Look());
    EXPECT_EQ(next_expected, lines.size());
    EXPECT_EQ(follower_->Offset(), static_cast<int64_t>(fs::file_size(path_)));
  }
}

// What a restart compares the stored identity with: the file at the path,
// its head over the stored length.
struct StillAtCase {
  const char* name;
  const char* stored_content;  // the file when its identity was taken
  std::function<void(const fs::path&)> change;
  bool same;
};

class StillAtTest : public FollowerTest, public ::testing::WithParamInterface<StillAtCase> {};

TEST_P(StillAtTest, TellsTheSameFileGrownFromAnotherOrRewrittenOne) {
  const StillAtCase& c = GetParam();
  Write(path_, c.stored_content, /*append=*/false);
  const auto stored = IdentityAt(path_.string(), static_cast<uint32_t>(fs::file_size(path_)));
  ASSERT_TRUE(stored.has_value());
  c.change(path_);
  EXPECT_EQ(StillAt(path_.string(), *stored), c.same);
}

void AppendTo(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::app | std::ios::binary) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StillAtTest,
    ::testing::Values(
        StillAtCase{"EmptyThenGrown", "", [](const fs::path& p) { AppendTo(p, "line 0\nline 1\n"); },
                    true},
        StillAtCase{"EmptyAndStillEmpty", "", [](const fs::path&) {}, true},
        StillAtCase{"HeadThenGrown", "line 0\n", [](const fs::path& p) { AppendTo(p, "line 1\n"); },
                    true},
        StillAtCase{"RewrittenFromItsStart", "line 0\n",
                    [](const fs::path& p) { std::ofstream(p, std::ios::trunc) << "LINE 0\nline 1\n"; },
                    false},
        StillAtCase{"ShorterThanTheStoredHead", "line 0\n",
                    [](const fs::path& p) { fs::resize_file(p, 3); }, false},
        StillAtCase{"EmptyThenReplacedByAnotherFile", "",
                    [](const fs::path& p) {
                      std::ofstream(p.string() + ".new") << "line 0\n";
                      fs::rename(p.string() + ".new", p);
                    },
                    false},
        StillAtCase{"Gone", "line 0\n", [](const fs::path& p) { fs::remove(p); }, false}),
    [](const auto& info) { return std::string(info.param.name); });

// An empty head is stored as 0, whichever way its identity was taken.
TEST_F(FollowerTest, TheIdentityOfAnEmptyFileHasAHeadOfZero) {
  Write(path_, "");
  Follow(0);
  EXPECT_EQ(follower_->Identity().head_length, 0u);
  EXPECT_EQ(follower_->Identity().head_hash, 0u);
  const auto at_path = IdentityAt(path_.string(), 0);
  ASSERT_TRUE(at_path.has_value());
  EXPECT_EQ(at_path->head_hash, 0u);
  EXPECT_TRUE(StillAt(path_.string(), follower_->Identity()));
  Write(path_, "line 0\n");
  EXPECT_TRUE(StillAt(path_.string(), follower_->Identity()));
}

class MultiLineFollowerTest : public FollowerTest {
 protected:
  FollowerOptions Records(std::chrono::milliseconds timeout) {
    FollowerOptions options;
    options.regex = "^\\d";
    options.record_timeout = timeout;
    return options;
  }
};

TEST_F(MultiLineFollowerTest, ARecordEndsAtTheNextStartLine) {
  Write(path_, "");
  Follow(0, Records(std::chrono::milliseconds(0)));
  Write(path_, "  before\n1 first\n  at a\n2 second\n");
  EXPECT_THAT(Look(), ElementsAre("1 first\n  at a\n"));
  EXPECT_EQ(follower_->Offset(), 24);  // the start of "2 second"
  clock_.Advance(std::chrono::hours(1));
  EXPECT_THAT(Look(), IsEmpty());  // no quiet period: held for the next start
  Follower::Units units;
  follower_->Finish(units, /*with_record=*/false);
  EXPECT_THAT(units, IsEmpty());
}

TEST_F(MultiLineFollowerTest, TheLastRecordGoesOutAfterAQuietPeriodOrAtTheEnd) {
  Write(path_, "");
  Follow(0, Records(std::chrono::milliseconds(3000)));
  Write(path_, "1 first\n  at a\n");
  Follower::Units units;
  const auto progress = follower_->Read(1 << 20, units);
  EXPECT_THAT(units, IsEmpty());
  EXPECT_EQ(progress.look_by, clock_.Now() + std::chrono::milliseconds(3000));
  clock_.Advance(std::chrono::milliseconds(3000));
  EXPECT_THAT(Look(), ElementsAre("1 first\n  at a\n"));

  Write(path_, "2 second\n");
  EXPECT_THAT(Look(), IsEmpty());
  follower_->Finish(units, /*with_record=*/true);
  EXPECT_THAT(units, ElementsAre("2 second\n"));
  EXPECT_EQ(follower_->Offset(), 24);
}

// A writer that puts the line feed before each message, or died in the
// middle of a line, leaves the record open behind a line without its end.
// Past the quiet period the follower asks for no look at all: it waits for
// the file to change, then the line ends the record or joins it.
TEST_F(MultiLineFollowerTest, ARecordBehindAnUnfinishedLineWaitsForAChangeWithoutAskingForALook) {
  Write(path_, "");
  Follow(0, Records(std::chrono::milliseconds(3000)));
  Write(path_, "1 first\n  at a\n  unfini");
  Follower::Units units;
  EXPECT_EQ(follower_->Read(1 << 20, units).look_by,
            clock_.Now() + std::chrono::milliseconds(3000));
  for (int look = 0; look < 3; ++look) {
    clock_.Advance(std::chrono::milliseconds(3000));
    EXPECT_EQ(follower_->Read(1 << 20, units).look_by, engine::Clock::time_point::max());
  }
  EXPECT_THAT(units, IsEmpty());
  EXPECT_EQ(follower_->Offset(), 0);

  Write(path_, "shed\n");
  EXPECT_EQ(follower_->Read(1 << 20, units).look_by,
            clock_.Now() + std::chrono::milliseconds(3000));
  clock_.Advance(std::chrono::milliseconds(3000));
  EXPECT_THAT(Look(), ElementsAre("1 first\n  at a\n  unfinished\n"));

  Write(path_, "2 second\n3 thi");
  EXPECT_THAT(Look(), IsEmpty());
  clock_.Advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(follower_->Read(1 << 20, units).look_by, engine::Clock::time_point::max());
  Write(path_, "rd\n");
  EXPECT_THAT(Look(), ElementsAre("2 second\n"));
}

}  // namespace
}  // namespace vorpel::tail
