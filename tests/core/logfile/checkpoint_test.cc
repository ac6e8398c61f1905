// The checkpoint of one file over a store kept in memory: what the start
// reads, which saves write what, and how failed saves are told and caught up.
#include "core/logfile/checkpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "core/leveldb/leveldb.h"
#include "pipeline_fixture.h"
#include "tail/follower.h"

namespace vorpel::core::logfile {
namespace {

using testing_support::LogCapture;

// Keeps entries in a map; fails every write while `failing` is set, and
// counts the writes it was asked for.
class MemoryStore final : public OffsetStore {
 public:
  std::string Get(std::string_view key) const override {
    const auto found = entries.find(std::string(key));
    return found == entries.end() ? std::string() : found->second;
  }
  Result<std::optional<int64_t>> GetInt(std::string_view key) const override {
    const auto found = entries.find(std::string(key));
    if (found == entries.end()) return std::optional<int64_t>();
    if (found->second.size() < 8) return Status::Error("short value");
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = (value << 8) | static_cast<unsigned char>(found->second[i]);
    return std::optional<int64_t>(static_cast<int64_t>(value));
  }
  Status TryPutInt(std::string_view key, int64_t value) override {
    ++offset_writes;
    ++key_writes[std::string(key)];
    if (failing) return Status::Error("disk full");
    entries[std::string(key)] = EncodeInt64(value);
    return Status::OK();
  }
  Status PutAll(std::span<const std::pair<std::string, std::string>> batch) override {
    ++record_writes;
    for (const auto& entry : batch) ++key_writes[entry.first];
    if (failing) return Status::Error("disk full");
    for (const auto& [key, value] : batch) entries[key] = value;
    return Status::OK();
  }

  std::map<std::string, std::string> entries;
  bool failing = false;
  int offset_writes = 0;  // the offset alone
  int record_writes = 0;  // the offset with the identity or the renamed generations
  std::map<std::string, int> key_writes;
};

constexpr char kFile[] = "/var/log/app.log";

tail::Position At(int64_t offset, uint64_t inode = 7, uint32_t head_length = 20,
                  uint32_t generation = 1) {
  return {{2049, inode, 0xfeedULL + head_length, head_length, generation}, offset};
}
// A generation renamed away, read to `offset`.
tail::Position Old(int64_t offset, uint64_t inode = 9) { return At(offset, inode); }
SavePoint Point(tail::Position live, std::vector<tail::Position> rotated = {}) {
  return {live, std::move(rotated)};
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Instance().Clear(); }
  std::optional<int64_t> StoredOffset() const { return *store_.GetInt(OffsetKey(kFile)); }
  std::string StoredRecord() const { return store_.Get(IdentityKey(kFile)); }
  std::string StoredRotated() const { return store_.Get(RotatedKey(kFile)); }
  int LoggedStartingWith(log::Level level, const std::string& prefix) {
    int count = 0;
    for (const auto& record : LogCapture::Instance().Records()) {
      count += record.level == level && record.message.starts_with(prefix);
    }
    return count;
  }

  MemoryStore store_;
  Checkpoint checkpoint_{store_, kFile};
};

TEST_F(CheckpointTest, TheFirstSaveWritesTheOffsetTheIdentityAndTheRenamedGenerations) {
  ASSERT_TRUE(checkpoint_.Save(Point(At(100), {Old(50), Old(70, 11)}), 250).ok());
  EXPECT_EQ(StoredOffset(), 100);
  EXPECT_EQ(StoredRecord(), fmt::format("1 2049 7 20 {} 250", 0xfeedULL + 20));
  EXPECT_EQ(StoredRotated(),
            fmt::format("1 2049 9 20 {0} 50\n1 2049 11 20 {0} 70\n", 0xfeedULL + 20));
  EXPECT_EQ(store_.record_writes, 1);
  EXPECT_EQ(store_.offset_writes, 0);
  EXPECT_TRUE(checkpoint_.Holds(Point(At(100), {Old(50), Old(70, 11)})));
  EXPECT_FALSE(checkpoint_.Holds(Point(At(101), {Old(50), Old(70, 11)})));
  EXPECT_FALSE(checkpoint_.Holds(Point(At(100), {Old(50), Old(71, 11)})));
  EXPECT_FALSE(checkpoint_.Holds(Point(At(100), {Old(50)})));
  EXPECT_FALSE(checkpoint_.Holds(Point(At(100))));
}

// The record's size is never below the offset it goes with: a size looked
// at before the last read may lag behind it.
TEST_F(CheckpointTest, TheRecordedSizeIsAtLeastTheOffset) {
  ASSERT_TRUE(checkpoint_.Save(Point(At(300)), 250).ok());
  EXPECT_EQ(StoredRecord(), fmt::format("1 2049 7 20 {} 300", 0xfeedULL + 20));
}

struct SaveCase {
  const char* name;
  SavePoint next;
  bool offset_alone;  // the offset written on its own
  bool identity;      // the identity record written again
  bool rotated;       // the renamed generations written again
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class CheckpointSaves : public CheckpointTest, public ::testing::WithParamInterface<SaveCase> {};

// After a first save of At(100) with one renamed generation at 50: what the
// second one writes.
TEST_P(CheckpointSaves, WriteEachRecordOnlyWhenItChanged) {
  const SaveCase& c = GetParam();
  ASSERT_TRUE(checkpoint_.Save(Point(At(100), {Old(50)}), 100).ok());
  const std::string first_record = StoredRecord();
  const std::string first_rotated = StoredRotated();
  ASSERT_TRUE(checkpoint_.Save(c.next, 500).ok());
  EXPECT_EQ(store_.offset_writes, c.offset_alone ? 1 : 0);
  EXPECT_EQ(store_.record_writes, 1 + (c.identity || c.rotated ? 1 : 0));
  EXPECT_EQ(store_.key_writes[IdentityKey(kFile)], 1 + (c.identity ? 1 : 0));
  EXPECT_EQ(store_.key_writes[RotatedKey(kFile)], 1 + (c.rotated ? 1 : 0));
  EXPECT_EQ(StoredOffset(), c.next.live.offset);
  if (!c.identity) {
    EXPECT_EQ(StoredRecord(), first_record);
  } else {
    const auto stored = DecodeIdentity(StoredRecord());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->identity.inode, c.next.live.identity.inode);
    EXPECT_EQ(stored->identity.head_length, c.next.live.identity.head_length);
    EXPECT_EQ(stored->size, 500);
  }
  if (!c.rotated) {
    EXPECT_EQ(StoredRotated(), first_rotated);
  } else {
    EXPECT_EQ(StoredRotated(), EncodeRotated(c.next.rotated));
  }
  EXPECT_TRUE(checkpoint_.Holds(c.next));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, CheckpointSaves,
    ::testing::Values(
        SaveCase{"SamePointWritesNothing", Point(At(100), {Old(50)}), false, false, false},
        SaveCase{"FurtherInTheSameFileWritesTheOffsetAlone", Point(At(180), {Old(50)}), true,
                 false, false},
        SaveCase{"AGrownHeadIsRecorded", Point(At(180, 7, 40), {Old(50)}), false, true, false},
        SaveCase{"AnotherFileIsRecorded", Point(At(10, 8), {Old(50)}), false, true, false},
        SaveCase{"TheSameFileRewrittenIsRecorded", Point(At(10, 7, 20, 2), {Old(50)}), false, true,
                 false},
        SaveCase{"ARenamedGenerationReadFurtherIsRecorded", Point(At(100), {Old(80)}), false,
                 false, true},
        SaveCase{"ARenamedGenerationLetGoIsRecorded", Point(At(180)), false, false, true},
        SaveCase{"ARotationRecordsTheNewFileAndTheRenamedOne",
                 Point(At(0, 8), {Old(50), At(100)}), false, true, true}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

// A failure is told once for the whole run of failures, each later save
// tries again even at the same position, and the recovery is told with the
// number of attempts it took.
TEST_F(CheckpointTest, AFailedSaveIsToldOnceAndTriedAgainUntilItWorks) {
  ASSERT_TRUE(checkpoint_.Save(Point(At(100)), 100).ok());
  store_.failing = true;
  EXPECT_EQ(checkpoint_.Save(Point(At(200)), 200).message(), "disk full");
  EXPECT_FALSE(checkpoint_.Save(Point(At(200)), 200).ok());
  EXPECT_FALSE(checkpoint_.Save(Point(At(300)), 300).ok());
  EXPECT_EQ(store_.offset_writes, 3);
  EXPECT_FALSE(checkpoint_.Holds(Point(At(300))));
  EXPECT_EQ(StoredOffset(), 100);
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kError,
      "saving the offset of /var/log/app.log failed, trying again at each tick: disk full"));
  EXPECT_EQ(LoggedStartingWith(log::Level::kError, "saving the offset of"), 1);

  store_.failing = false;
  EXPECT_TRUE(checkpoint_.Save(Point(At(300)), 300).ok());
  EXPECT_EQ(StoredOffset(), 300);
  EXPECT_TRUE(checkpoint_.Holds(Point(At(300))));
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kInfo, "saved the offset of /var/log/app.log again after 3 failed attempts"));

  // A later failure starts a new run, told again.
  store_.failing = true;
  EXPECT_FALSE(checkpoint_.Save(Point(At(400)), 400).ok());
  EXPECT_EQ(LoggedStartingWith(log::Level::kError, "saving the offset of"), 2);
  store_.failing = false;
  EXPECT_TRUE(checkpoint_.Save(Point(At(400)), 400).ok());
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kInfo, "saved the offset of /var/log/app.log again after 1 failed attempts"));
}

// A first save that fails leaves no record behind, so the next one writes
// the identity as well as the offset.
TEST_F(CheckpointTest, AFailedFirstSaveWritesTheRecordWhenItWorks) {
  store_.failing = true;
  EXPECT_FALSE(checkpoint_.Save(Point(At(100)), 100).ok());
  store_.failing = false;
  EXPECT_TRUE(checkpoint_.Save(Point(At(100)), 100).ok());
  EXPECT_EQ(store_.record_writes, 2);
  EXPECT_EQ(store_.offset_writes, 0);
  EXPECT_FALSE(StoredRecord().empty());
}

struct StoredOffsetCase {
  const char* name;
  std::optional<std::string> value;  // nothing: no entry
  std::optional<int64_t> start;
};
void PrintTo(const StoredOffsetCase& c, std::ostream* os) { *os << c.name; }

class CheckpointStartsAt : public CheckpointTest,
                           public ::testing::WithParamInterface<StoredOffsetCase> {};

TEST_P(CheckpointStartsAt, TheStoredOffset) {
  if (GetParam().value) store_.entries[OffsetKey(kFile)] = *GetParam().value;
  const StartPoint start = checkpoint_.Start();
  EXPECT_EQ(start.stored, GetParam().start);
  EXPECT_EQ(start.offset, GetParam().start);
  EXPECT_EQ(start.previous, "");
  EXPECT_TRUE(start.rotated.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckpointStartsAt,
    ::testing::Values(StoredOffsetCase{"NeverStoredFollowsFromTheEnd", std::nullopt, std::nullopt},
                      StoredOffsetCase{"Stored", EncodeInt64(42), 42},
                      StoredOffsetCase{"UnreadableReadsFromTheStart", "abc", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The list is read back by every later build: its bytes never change, and
// text it did not write is refused whole.
TEST(RotatedRecord, KeepsItsBytesAndRefusesOtherText) {
  const std::vector<tail::Position> rotated = {{{2049, 1311768, 0xaf63bd4c8601b7dfULL, 35}, 42},
                                               {{64769, 7, 0, 0}, 0}};
  EXPECT_EQ(EncodeRotated(rotated), "1 2049 1311768 35 12638153115695167455 42\n1 64769 7 0 0 0\n");
  EXPECT_EQ(EncodeRotated({}), "");
  for (const auto& list : {rotated, std::vector<tail::Position>{}}) {
    const auto decoded = DecodeRotated(EncodeRotated(list));
    ASSERT_TRUE(decoded.has_value());
    ASSERT_EQ(decoded->size(), list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ((*decoded)[i].identity.device, list[i].identity.device);
      EXPECT_EQ((*decoded)[i].identity.inode, list[i].identity.inode);
      EXPECT_EQ((*decoded)[i].identity.head_length, list[i].identity.head_length);
      EXPECT_EQ((*decoded)[i].identity.head_hash, list[i].identity.head_hash);
      EXPECT_EQ((*decoded)[i].offset, list[i].offset);
    }
  }
  for (const char* bad :
       {"1 2049 7 0 0 5", "\n", "1 2049 7 0 0 5\n\n", "1 2049 7 0 0 5\ngarbage\n",
        "2 2049 7 0 0 5\n", "1 2049 7 0 0 -1\n", "1 2049 7 1025 0 5\n", "1 2049 7 0 0 5 \n"}) {
    EXPECT_FALSE(DecodeRotated(bad).has_value()) << bad;
  }
}

TEST_F(CheckpointTest, UnreadableRenamedGenerationsAreSaidAndNotReadAgain) {
  store_.entries[OffsetKey(kFile)] = EncodeInt64(42);
  store_.entries[RotatedKey(kFile)] = "1 2049 9 20 5 50";  // cut short
  const StartPoint start = checkpoint_.Start();
  EXPECT_EQ(start.offset, 42);
  EXPECT_TRUE(start.rotated.empty());
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kWarning, std::string("the renamed generations stored for ") + kFile +
                                " cannot be read; they are not read again"));
}

// Over real files: the path keeps its file, or it was rotated while the
// agent was stopped, with the file read before kept beside it or gone.
class CheckpointResume : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Instance().Clear();
    char pattern[] = "/tmp/vorpel_checkpoint_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/app.log";
    Write(path_, "line 0\nline 1\nline 2\n");
    checkpoint_ = std::make_unique<Checkpoint>(store_, path_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  static void Write(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }
  // Saves offset 7 of the file now at the path, as a run that read it would.
  void SaveSeven() {
    const auto identity = tail::IdentityAt(path_, 21);  // its head: all it holds
    ASSERT_TRUE(identity.has_value());
    ASSERT_TRUE(checkpoint_->Save({{*identity, 7}}, 21).ok());
  }
  static uint64_t InodeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
  }
  static uint64_t DeviceOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
  }

  std::string dir_;
  std::string path_;
  MemoryStore store_;
  std::unique_ptr<Checkpoint> checkpoint_;
};

TEST_F(CheckpointResume, AFileStillAtItsPathResumesAtTheOffset) {
  SaveSeven();
  Write(path_, "line 3\n");  // grown since: still the same file
  const StartPoint start = checkpoint_->Start();
  EXPECT_EQ(start.offset, 7);
  EXPECT_EQ(start.previous, "");
  EXPECT_TRUE(start.rotated.empty());
}

// The file read before is read on from the offset under its new name, and
// the one at the path from its first byte.
TEST_F(CheckpointResume, ARotatedFileIsReadOnFromItsOffsetUnderItsNewName) {
  SaveSeven();
  std::filesystem::rename(path_, path_ + ".1");
  Write(path_, "new 0\n");

  const StartPoint start = checkpoint_->Start();
  EXPECT_EQ(start.stored, 7);
  EXPECT_EQ(start.previous, path_ + ".1");
  EXPECT_EQ(start.offset, 7);
  EXPECT_TRUE(start.rotated.empty());
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kInfo, path_ + " was replaced since its offset was saved: reading the rest of " +
                             path_ + ".1 from offset 7, and the new file from its start"));
}

// A generation renamed away that the last run had not read to its end is
// found again by its identity, under whatever name it has now; one that is
// gone is said, with the offset its unread rest began at.
TEST_F(CheckpointResume, ARenamedGenerationIsFoundByItsIdentityOrSaidToBeGone) {
  const std::string renamed = path_ + ".1";
  Write(renamed, "old 0\nold 1\n");
  const auto old = tail::IdentityAt(renamed, 12);
  const auto live = tail::IdentityAt(path_, 21);
  ASSERT_TRUE(old.has_value() && live.has_value());
  ASSERT_TRUE(checkpoint_->Save({{*live, 7}, {{*old, 6}}}, 21).ok());
  // Rotated once more while the agent was stopped: another file has its name.
  std::filesystem::rename(renamed, path_ + ".2");
  Write(renamed, "other 0\nother 1\n");

  StartPoint start = checkpoint_->Start();
  EXPECT_EQ(start.offset, 7);
  EXPECT_EQ(start.previous, "");
  ASSERT_EQ(start.rotated.size(), 1u);
  EXPECT_EQ(start.rotated[0].path, path_ + ".2");
  EXPECT_EQ(start.rotated[0].offset, 6);
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kInfo,
      path_ + ": reading the rest of the renamed generation " + path_ + ".2 from offset 6"));

  LogCapture::Instance().Clear();
  const uint64_t device = DeviceOf(path_ + ".2");
  const uint64_t inode = InodeOf(path_ + ".2");
  std::filesystem::remove(path_ + ".2");
  start = checkpoint_->Start();
  EXPECT_EQ(start.offset, 7);
  EXPECT_TRUE(start.rotated.empty());
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kWarning,
      fmt::format("{}: a renamed generation (device {}, inode {}) was gone when the agent "
                  "started: its bytes from offset 6 on were not read",
                  path_, device, inode)));
}

TEST_F(CheckpointResume, AnOffsetAppliedToItsOwnFileSaysNothing) {
  SaveSeven();
  Write(path_, "line 3\n");
  EXPECT_EQ(checkpoint_->Start().offset, 7);
  EXPECT_TRUE(LogCapture::Instance().Records().empty());
}

TEST_F(CheckpointResume, AGoneFileLeavesTheNewOneReadFromItsFirstByte) {
  SaveSeven();
  const uint64_t device = DeviceOf(path_);
  const uint64_t inode = InodeOf(path_);
  std::filesystem::remove(path_);
  Write(path_, "new 0\nnew 1\nnew 2\nnew 3\n");

  const StartPoint start = checkpoint_->Start();
  EXPECT_EQ(start.stored, 7);
  EXPECT_EQ(start.previous, "");
  EXPECT_EQ(start.offset, 0);
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kWarning,
      fmt::format("{} was replaced and the file read before (device {}, inode {}) was gone when "
                  "the agent started: its bytes from offset 7 on were not read (it held 21 bytes "
                  "when last saved)",
                  path_, device, inode)));
}

// An offset saved before the file existed, or without a record beside it,
// says nothing of which file it belongs to: it applies to the path.
TEST_F(CheckpointResume, AnOffsetWithoutAKnownFileAppliesToThePath) {
  ASSERT_TRUE(checkpoint_->Save({{{}, 0}}, 0).ok());  // the file was not there yet
  store_.entries[OffsetKey(path_)] = EncodeInt64(7);
  EXPECT_EQ(checkpoint_->Start().offset, 7);
  store_.entries.erase(IdentityKey(path_));
  EXPECT_EQ(checkpoint_->Start().offset, 7);
  EXPECT_TRUE(LogCapture::Instance().Records().empty());
}

}  // namespace
}  // namespace vorpel::core::logfile
