// The checkpoint of one file over a store kept in memory: what the start
// reads, which saves write what, and how failed saves are told and caught up.
#include "core/logfile/checkpoint.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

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
    if (failing) return Status::Error("disk full");
    entries[std::string(key)] = EncodeInt64(value);
    return Status::OK();
  }
  Status PutAll(std::span<const std::pair<std::string, std::string>> batch) override {
    ++record_writes;
    if (failing) return Status::Error("disk full");
    for (const auto& [key, value] : batch) entries[key] = value;
    return Status::OK();
  }

  std::map<std::string, std::string> entries;
  bool failing = false;
  int offset_writes = 0;  // the offset alone
  int record_writes = 0;  // the offset with the identity
};

constexpr char kFile[] = "/var/log/app.log";

tail::Position At(int64_t offset, uint64_t inode = 7, uint32_t head_length = 20,
                  uint32_t generation = 1) {
  return {{2049, inode, 0xfeedULL + head_length, head_length, generation}, offset};
}

class CheckpointTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Instance().Clear(); }
  std::optional<int64_t> StoredOffset() const { return *store_.GetInt(OffsetKey(kFile)); }
  std::string StoredRecord() const { return store_.Get(IdentityKey(kFile)); }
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

TEST_F(CheckpointTest, TheFirstSaveWritesTheOffsetAndTheIdentityRecord) {
  ASSERT_TRUE(checkpoint_.Save(At(100), 250).ok());
  EXPECT_EQ(StoredOffset(), 100);
  EXPECT_EQ(StoredRecord(), fmt::format("1 2049 7 20 {} 250", 0xfeedULL + 20));
  EXPECT_EQ(store_.record_writes, 1);
  EXPECT_EQ(store_.offset_writes, 0);
  EXPECT_TRUE(checkpoint_.Holds(At(100)));
  EXPECT_FALSE(checkpoint_.Holds(At(101)));
}

// The record's size is never below the offset it goes with: a size looked
// at before the last read may lag behind it.
TEST_F(CheckpointTest, TheRecordedSizeIsAtLeastTheOffset) {
  ASSERT_TRUE(checkpoint_.Save(At(300), 250).ok());
  EXPECT_EQ(StoredRecord(), fmt::format("1 2049 7 20 {} 300", 0xfeedULL + 20));
}

struct SaveCase {
  const char* name;
  tail::Position next;
  int offset_writes;  // after the first save's record write
  int record_writes;
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class CheckpointSaves : public CheckpointTest, public ::testing::WithParamInterface<SaveCase> {};

// After a first save of At(100): what the second one writes.
TEST_P(CheckpointSaves, WriteTheIdentityOnlyWhenItChanged) {
  ASSERT_TRUE(checkpoint_.Save(At(100), 100).ok());
  const std::string first_record = StoredRecord();
  ASSERT_TRUE(checkpoint_.Save(GetParam().next, 500).ok());
  EXPECT_EQ(store_.offset_writes, GetParam().offset_writes);
  EXPECT_EQ(store_.record_writes, 1 + GetParam().record_writes);
  EXPECT_EQ(StoredOffset(), GetParam().next.offset);
  if (GetParam().record_writes == 0) {
    EXPECT_EQ(StoredRecord(), first_record);
  } else {
    const auto stored = DecodeIdentity(StoredRecord());
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->identity.inode, GetParam().next.identity.inode);
    EXPECT_EQ(stored->identity.head_length, GetParam().next.identity.head_length);
    EXPECT_EQ(stored->size, 500);
  }
  EXPECT_TRUE(checkpoint_.Holds(GetParam().next));
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckpointSaves,
    ::testing::Values(SaveCase{"SamePositionWritesNothing", At(100), 0, 0},
                      SaveCase{"FurtherInTheSameFileWritesTheOffsetAlone", At(180), 1, 0},
                      SaveCase{"AGrownHeadIsRecorded", At(180, 7, 40), 0, 1},
                      SaveCase{"AnotherFileIsRecorded", At(10, 8), 0, 1},
                      SaveCase{"TheSameFileRewrittenIsRecorded", At(10, 7, 20, 2), 0, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A failure is told once for the whole run of failures, each later save
// tries again even at the same position, and the recovery is told with the
// number of attempts it took.
TEST_F(CheckpointTest, AFailedSaveIsToldOnceAndTriedAgainUntilItWorks) {
  ASSERT_TRUE(checkpoint_.Save(At(100), 100).ok());
  store_.failing = true;
  EXPECT_EQ(checkpoint_.Save(At(200), 200).message(), "disk full");
  EXPECT_FALSE(checkpoint_.Save(At(200), 200).ok());
  EXPECT_FALSE(checkpoint_.Save(At(300), 300).ok());
  EXPECT_EQ(store_.offset_writes, 3);
  EXPECT_FALSE(checkpoint_.Holds(At(300)));
  EXPECT_EQ(StoredOffset(), 100);
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kError,
      "saving the offset of /var/log/app.log failed, trying again at each tick: disk full"));
  EXPECT_EQ(LoggedStartingWith(log::Level::kError, "saving the offset of"), 1);

  store_.failing = false;
  EXPECT_TRUE(checkpoint_.Save(At(300), 300).ok());
  EXPECT_EQ(StoredOffset(), 300);
  EXPECT_TRUE(checkpoint_.Holds(At(300)));
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kInfo, "saved the offset of /var/log/app.log again after 3 failed attempts"));

  // A later failure starts a new run, told again.
  store_.failing = true;
  EXPECT_FALSE(checkpoint_.Save(At(400), 400).ok());
  EXPECT_EQ(LoggedStartingWith(log::Level::kError, "saving the offset of"), 2);
  store_.failing = false;
  EXPECT_TRUE(checkpoint_.Save(At(400), 400).ok());
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kInfo, "saved the offset of /var/log/app.log again after 1 failed attempts"));
}

// A first save that fails leaves no record behind, so the next one writes
// the identity as well as the offset.
TEST_F(CheckpointTest, AFailedFirstSaveWritesTheRecordWhenItWorks) {
  store_.failing = true;
  EXPECT_FALSE(checkpoint_.Save(At(100), 100).ok());
  store_.failing = false;
  EXPECT_TRUE(checkpoint_.Save(At(100), 100).ok());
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
  for (bool find_previous : {false, true}) {
    const StartPoint start = checkpoint_.Start(find_previous);
    EXPECT_EQ(start.stored, GetParam().start);
    EXPECT_EQ(start.offset, GetParam().start);
    EXPECT_EQ(start.previous, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, CheckpointStartsAt,
    ::testing::Values(StoredOffsetCase{"NeverStoredFollowsFromTheEnd", std::nullopt, std::nullopt},
                      StoredOffsetCase{"Stored", EncodeInt64(42), 42},
                      StoredOffsetCase{"UnreadableReadsFromTheStart", "abc", 0}),
    [](const auto& info) { return std::string(info.param.name); });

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
    ASSERT_TRUE(checkpoint_->Save({*identity, 7}, 21).ok());
  }

  std::string dir_;
  std::string path_;
  MemoryStore store_;
  std::unique_ptr<Checkpoint> checkpoint_;
};

TEST_F(CheckpointResume, AFileStillAtItsPathResumesAtTheOffset) {
  SaveSeven();
  Write(path_, "line 3\n");  // grown since: still the same file
  const StartPoint start = checkpoint_->Start(true);
  EXPECT_EQ(start.offset, 7);
  EXPECT_EQ(start.previous, "");
}

TEST_F(CheckpointResume, ARotatedFileIsFinishedFirst) {
  SaveSeven();
  std::filesystem::rename(path_, path_ + ".1");
  Write(path_, "new 0\n");

  const StartPoint start = checkpoint_->Start(true);
  EXPECT_EQ(start.stored, 7);
  EXPECT_EQ(start.previous, path_ + ".1");
  EXPECT_EQ(start.offset, 7);
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kInfo, path_ + " was replaced while the agent was stopped: reading the rest of " +
                             path_ + ".1 from offset 7 first"));

  // Without looking for it, the stored offset applies to the path, and what
  // that skips is said: the 6 bytes of the new file and the 14 the old one
  // held past the offset.
  LogCapture::Instance().Clear();
  const StartPoint plain = checkpoint_->Start(false);
  EXPECT_EQ(plain.previous, "");
  EXPECT_EQ(plain.offset, 7);
  const auto old = tail::IdentityAt(path_ + ".1", 0);
  ASSERT_TRUE(old.has_value());
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kWarning,
      path_ + " was replaced while the agent was stopped (its offset was saved for device " +
          std::to_string(old->device) + ", inode " + std::to_string(old->inode) +
          "): the saved offset 7 applies to the new file, whose first 6 bytes are skipped, and "
          "the 14 bytes the old file held past it when last saved are not read"));
}

TEST_F(CheckpointResume, AnOffsetAppliedToItsOwnFileSaysNothing) {
  SaveSeven();
  Write(path_, "line 3\n");
  EXPECT_EQ(checkpoint_->Start(false).offset, 7);
  EXPECT_TRUE(LogCapture::Instance().Records().empty());
}

TEST_F(CheckpointResume, AGoneFileLeavesTheNewOneReadFromItsFirstByte) {
  SaveSeven();
  std::filesystem::remove(path_);
  Write(path_, "new 0\nnew 1\nnew 2\nnew 3\n");

  const StartPoint start = checkpoint_->Start(true);
  EXPECT_EQ(start.stored, 7);
  EXPECT_EQ(start.previous, "");
  EXPECT_EQ(start.offset, 0);
  EXPECT_TRUE(LogCapture::Instance().Contains(
      log::Level::kWarning,
      path_ + " was replaced while the agent was stopped and the file read before is gone: its "
              "bytes from offset 7 on were not read (it held 21 bytes when last saved)"));
}

// An offset saved before the file existed, or without a record beside it,
// says nothing of which file it belongs to: it applies to the path.
TEST_F(CheckpointResume, AnOffsetWithoutAKnownFileAppliesToThePath) {
  ASSERT_TRUE(checkpoint_->Save({{}, 0}, 0).ok());  // the file was not there yet
  store_.entries[OffsetKey(path_)] = EncodeInt64(7);
  EXPECT_EQ(checkpoint_->Start(true).offset, 7);
  store_.entries.erase(IdentityKey(path_));
  EXPECT_EQ(checkpoint_->Start(true).offset, 7);
  EXPECT_TRUE(LogCapture::Instance().Records().empty());
}

}  // namespace
}  // namespace vorpel::core::logfile
