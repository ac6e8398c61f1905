// One file under several names: the registry of who reads which file, and
// two followers whose names lead to the same file, as a pattern matching a
// log's rotated names makes them.
#include "tail/file_owners.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/clock.h"
#include "tail/follower.h"

namespace vorpel::tail {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

FileIdentity File(uint64_t inode, uint64_t head_hash = 1) { return {2049, inode, head_hash, 10, 1}; }

TEST(FileOwnersTest, AFileIsReadByItsFirstClaimantOnly) {
  FileOwners owners;
  int first = 0;
  int second = 0;
  std::string holder;
  EXPECT_TRUE(owners.Claim(File(7), &first, "/logs/app.log", holder));
  EXPECT_TRUE(owners.Claim(File(7), &first, "/logs/app.log", holder)) << "claiming again";
  EXPECT_FALSE(owners.Claim(File(7), &second, "/logs/app.log.1", holder));
  EXPECT_EQ(holder, "/logs/app.log");
  EXPECT_TRUE(owners.Claim(File(8), &second, "/logs/other.log", holder)) << "another inode";
}

TEST(FileOwnersTest, ALetGoFileIsClaimedAgainWithWhereItsReaderStopped) {
  FileOwners owners;
  int first = 0;
  int second = 0;
  std::string holder;
  ASSERT_TRUE(owners.Claim(File(7, 42), &first, "/logs/app.log", holder));
  EXPECT_FALSE(owners.LeftAt(File(7)).has_value());
  owners.Release(File(7, 42), &second, 99);  // not the reader: nothing changes
  EXPECT_FALSE(owners.Claim(File(7), &second, "/logs/app.log.1", holder));
  owners.Release(File(7, 42), &first, 120);
  const auto left = owners.LeftAt(File(7));
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->offset, 120);
  EXPECT_EQ(left->identity.head_hash, 42u) << "the content it read, to check against";
  EXPECT_TRUE(owners.Claim(File(7), &second, "/logs/app.log.1", holder));
}

// A deleted file's inode may come back as another file's.
TEST(FileOwnersTest, ADeletedFileLeavesNothingForALaterReader) {
  FileOwners owners;
  int first = 0;
  std::string holder;
  ASSERT_TRUE(owners.Claim(File(7), &first, "/logs/app.log", holder));
  owners.Release(File(7), &first, 120);
  ASSERT_TRUE(owners.Claim(File(7), &first, "/logs/app.log", holder));
  owners.Release(File(7), &first, std::nullopt);
  EXPECT_FALSE(owners.LeftAt(File(7)).has_value());
}

TEST(FileOwnersTest, OnlyTheLatestFilesLetGoAreRemembered) {
  FileOwners owners;
  int reader = 0;
  std::string holder;
  for (uint64_t inode = 1; inode <= FileOwners::kRemembered + 1; ++inode) {
    ASSERT_TRUE(owners.Claim(File(inode), &reader, "/logs/a", holder));
    owners.Release(File(inode), &reader, 5);
  }
  EXPECT_FALSE(owners.LeftAt(File(1)).has_value());
  EXPECT_TRUE(owners.LeftAt(File(2)).has_value());
  EXPECT_TRUE(owners.LeftAt(File(FileOwners::kRemembered + 1)).has_value());
}

// Followers driven by hand over real files, as in the follower's own tests.
class SharedFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorpel_owners_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    followers_.clear();
    fs::remove_all(dir_);
  }
  Follower& Follow(const std::string& name, std::optional<int64_t> offset) {
    FollowerOptions options;
    options.clock = &clock_;
    options.logger = DiscardingLogger();
    options.owners = &owners_;
    followers_.push_back(std::make_unique<Follower>((dir_ / name).string(), options));
    followers_.back()->Start(offset);
    return *followers_.back();
  }
  static std::vector<std::string> Look(Follower& follower) {
    Follower::Units units;
    follower.Read(1 << 20, units);
    return units;
  }
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::app | std::ios::binary) << text;
  }

  fs::path dir_;
  engine::ManualClock clock_;
  FileOwners owners_;
  std::vector<std::unique_ptr<Follower>> followers_;
};

TEST_F(SharedFileTest, AHardLinkedFileIsReadUnderOneNameOnly) {
  Write("app.log", "one\n");
  fs::create_hard_link(dir_ / "app.log", dir_ / "app.link");
  Follower& first = Follow("app.log", 0);
  Follower& second = Follow("app.link", 0);
  EXPECT_EQ(second.State(), FollowState::kWaiting);
  EXPECT_EQ(second.Reason(), "the same file is followed as " + (dir_ / "app.log").string());
  Write("app.log", "two\n");
  EXPECT_THAT(Look(first), ElementsAre("one\n", "two\n"));
  EXPECT_THAT(Look(second), IsEmpty());
}

// A pattern over app.log* follows app.log and, once it is renamed, app.log.1
// too: the renamed file is read by app.log's follower until it is let go,
// then by app.log.1's from where the first stopped, never twice.
TEST_F(SharedFileTest, ARenamedFileMatchedUnderItsNewNameIsTakenOverWhereItWasLeft) {
  Write("app.log", "a 1\n");
  Follower& live = Follow("app.log", 0);
  EXPECT_THAT(Look(live), ElementsAre("a 1\n"));
  fs::rename(dir_ / "app.log", dir_ / "app.log.1");
  Write("app.log.1", "a 2\n");
  Write("app.log", "b 1\n");
  Follower& renamed = Follow("app.log.1", 0);  // read_from_head, as a pattern may ask
  EXPECT_THAT(Look(renamed), IsEmpty());
  EXPECT_EQ(renamed.State(), FollowState::kWaiting);
  // Without a rotate_wait the renamed file is let go once read to its end.
  EXPECT_THAT(Look(live), ElementsAre("b 1\n", "a 2\n"));
  Write("app.log.1", "a 3\n");
  EXPECT_THAT(Look(live), IsEmpty());
  EXPECT_THAT(Look(renamed), ElementsAre("a 3\n"));
  EXPECT_EQ(renamed.State(), FollowState::kFollowing);
  Write("app.log.1", "a 4\n");
  EXPECT_THAT(Look(renamed), ElementsAre("a 4\n"));
}

}  // namespace
}  // namespace vorpel::tail
