/*
 * Tests the key-value store over LevelDB in real directories: encoding, reopening, locking, the
 * move from an older key layout, file modes, recovery from a damaged log and writes that fail.
 * StoreTest gives each test a directory of its own, and many tests open it twice, since a second
 * open shows what reached the disk. A directory can be held by one store at a time, so the first
 * must be closed or destroyed before the next ordinary open. RecoveryTest damages the log between
 * two opens; FailingStoreTest opens through a FailingEnv whose flag switches write failures on and
 * off.
 */
#include "core/leveldb/leveldb.h"
#include "failing_env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/env.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

using namespace std::string_literals;

namespace vorpel::core {
namespace {

using testing_support::FailingEnv;

using ::testing::HasSubstr;
namespace fs = std::filesystem;

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep apart runs going on at the same time, which would
    // otherwise meet at one LevelDB lock.
    root_ = fs::temp_directory_path() /
            ("vorpel-store-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Only the root is created here. dir_ stays missing, so tests can see whether opening a store
    // creates it.
    dir_ = (root_ / "datas").string();
  }
  // Runs after the test body has returned, so stores held in its local variables are destroyed
  // before their files are removed.
  void TearDown() override { fs::remove_all(root_); }

  // Gives null after recording the failure: ASSERT macros need a void function, and EXPECT lets
  // this one go on. Callers therefore ASSERT the pointer before they use it.
  std::unique_ptr<DatabaseStruct> OpenStore() {
    auto store = DatabaseStruct::Open(dir_);
    EXPECT_TRUE(store.ok()) << store.message();
    return store.ok() ? std::move(store).value() : nullptr;
  }

  fs::path root_;
  std::string dir_;
};

TEST_F(StoreTest, FirstOpenCreatesDirectoryAndEmptyStore) {
  ASSERT_FALSE(fs::exists(dir_));
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_TRUE(fs::is_directory(dir_));
  // Get gives an empty text for a key never stored, the same as for a stored empty text; GetInt is
  // the call that tells a missing key apart.
  EXPECT_EQ(store->Get(kLogfilesConfigKey), "");
  EXPECT_EQ(store->Get(kLogfileGlobalSumKey), "");
}

TEST_F(StoreTest, IntegersAreEightBigEndianBytes) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // 1000 is 0x3E8, so six zero bytes come first and 03 E8 last. The explicit length of 8 is needed
  // because a string built from the literal alone would end at its first zero byte.
  const std::pair<int64_t, std::string> cases[] = {
      {1000, std::string("\x00\x00\x00\x00\x00\x00\x03\xE8", 8)},
      {-1, std::string(8, '\xFF')},
      {0, std::string(8, '\0')},
      {INT64_MIN, std::string("\x80\x00\x00\x00\x00\x00\x00\x00", 8)},
      {INT64_MAX, std::string("\x7F\xFF\xFF\xFF\xFF\xFF\xFF\xFF", 8)},
      {0x0102030405060708, std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8)},
  };
  for (const auto& [value, bytes] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(EncodeInt64(value), bytes);
    store->PutInt("/var/log/app.log", value);
    // The raw bytes pin down the stored form; a round trip through PutInt and GetInt alone would
    // pass with any byte order.
    EXPECT_EQ(store->GetBytes("/var/log/app.log"), bytes);
    auto read = store->GetInt("/var/log/app.log");
    ASSERT_TRUE(read.ok()) << read.message();
    // `*read` is an optional, so this comparison also fails when the key was not found.
    EXPECT_EQ(*read, value);
  }
}

TEST_F(StoreTest, GetIntReadsTheFirstEightBytesOfLongerValues) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // The encoded number takes 8 bytes and the text another 8, so the value is 16 bytes long and
  // only its first half counts.
  store->PutBytes("k", EncodeInt64(77) + "trailing");
  auto read = store->GetInt("k");
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(*read, 77);
}

TEST_F(StoreTest, GetIntTellsMissingKeyFromOtherFailures) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto missing = store->GetInt("/never/stored.log");
  ASSERT_TRUE(missing.ok()) << missing.message();
  // A missing key is an ok result with an empty optional, while a value too short to decode, as
  // below, is an error.
  EXPECT_FALSE(missing->has_value());

  store->Put("short", "abc");
  auto short_value = store->GetInt("short");
  EXPECT_FALSE(short_value.ok());
  EXPECT_THAT(short_value.message(), HasSubstr("3 bytes"));
}

TEST_F(StoreTest, TextsAndBytesRoundTripExactly) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  // The s suffix keeps the literal's full length, so the zero byte and what follows it are stored
  // too; a plain literal would end there.
  const std::string body = "{\"status\":1000}\n\0binary\xff"s;
  store->PutBytes(kLogfilesConfigKey, body);
  store->Put(kLogfileGlobalSumKey, "abc123");
  EXPECT_EQ(store->GetBytes(kLogfilesConfigKey), body);
  EXPECT_EQ(store->Get(kLogfileGlobalSumKey), "abc123");
  store->Put(kLogfileGlobalSumKey, "");
  EXPECT_EQ(store->Get(kLogfileGlobalSumKey), "");
}

TEST_F(StoreTest, ReopenAfterCloseKeepsData) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    store->PutInt("/a.log", 4096);
    store->Put(kLogfileGlobalSumKey, "sum-1");
    // Closing by hand lets the test see the status, which the destructor at the end of the scope
    // could not return.
    EXPECT_TRUE(store->Close().ok());
  }
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->Get(kLogfileGlobalSumKey), "sum-1");
  auto offset = store->GetInt("/a.log");
  ASSERT_TRUE(offset.ok());
  EXPECT_EQ(*offset, 4096);
}

TEST_F(StoreTest, OperationsAfterCloseFailCleanlyAndCloseTwiceIsHarmless) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  store->Put("k", "v");
  store->PutInt("n", 5);
  EXPECT_TRUE(store->Close().ok());
  EXPECT_TRUE(store->Close().ok());
  EXPECT_EQ(store->Get("k"), "");
  // Writes on a closed store must neither crash nor reach the disk: the reopened store below still
  // reads "v" and 5.
  store->Put("k", "lost");
  store->PutInt("n", 6);
  // This must be an error and not an empty optional, which would look like a key that was never
  // stored.
  EXPECT_FALSE(store->GetInt("n").ok());
  // The lock is released: the directory opens again with the old data.
  auto again = OpenStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("k"), "v");
  // The first star takes the optional out of the result, the second takes the number out of the
  // optional.
  EXPECT_EQ(**again->GetInt("n"), 5);
}

TEST_F(StoreTest, ReadersRunAlongsideClose) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  store->Put("k", "v");
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      for (int j = 0; j < 2000; ++j) {
        std::string v = store->Get("k");
        // Close may fall between any two reads, so a reader sees the value before it and an empty
        // text after it, but nothing else.
        EXPECT_TRUE(v == "v" || v.empty()) << v;
      }
    });
  }
  EXPECT_TRUE(store->Close().ok());
  // The threads use `store` by reference, so they must end before it is destroyed on leaving the
  // test.
  for (auto& t : readers) t.join();
}

// A POSIX file lock does not stop the process that already holds it, so a refusal within one
// process is a different case from one between two processes, which has its own test below.
TEST_F(StoreTest, SecondOpenOfAHeldDirectoryFailsWithTheLockError) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  auto second = DatabaseStruct::Open(dir_);
  ASSERT_FALSE(second.ok());
  EXPECT_THAT(second.message(), HasSubstr("lock"));
  EXPECT_THAT(second.message(), HasSubstr(dir_ + "/LOCK"));
}

// exit_status is -1 when the command could not be launched or did not exit normally, which keeps
// those cases apart from the probe's own 0, 2 and 127.
struct ProbeRun {
  int exit_status;
  std::string output;
};

// Runs the probe as a separate process (plain sh, no login shell start-up cost).
ProbeRun RunProbe(const std::string& dir) {
  const char* bin = std::getenv("VORPEL_BINARY_DIR");
  if (bin == nullptr) return {-1, "VORPEL_BINARY_DIR is not set"};
  // The quotes keep the shell from splitting a directory name that contains spaces.
  std::string command = std::string(bin) + "/tests/core/leveldb/leveldb_open_probe '" + dir + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string output;
  char buf[256];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) output += buf;
  int status = ::pclose(pipe);
  // pclose gives a wait status, not the exit code itself; WEXITSTATUS takes the code out, and only
  // holds for a process that exited normally.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

TEST_F(StoreTest, AnotherProcessCannotOpenAHeldDirectory) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  ProbeRun held = RunProbe(dir_);
  EXPECT_EQ(held.exit_status, 127);
  // A shell that cannot find the probe exits with 127 as well, so the status alone does not prove
  // a refused open; the lock message does.
  EXPECT_THAT(held.output, HasSubstr("IO error: lock " + dir_ + "/LOCK"));

  // `store` still exists when the probe runs again, so it is Close and not the destructor that
  // gives up the lock.
  ASSERT_TRUE(store->Close().ok());
  ProbeRun released = RunProbe(dir_);
  EXPECT_EQ(released.exit_status, 0) << released.output;
  EXPECT_EQ(released.output, "opened\n");
}

TEST_F(StoreTest, DirectoryRuleAndOpenFailures) {
  // A directory that is given is taken as it stands, even an empty one; only nullopt falls back to
  // "datas" under the second argument.
  EXPECT_EQ(StoreDirectory(std::nullopt, "/opt/vorpel"), "/opt/vorpel/datas");
  EXPECT_EQ(StoreDirectory(std::string("/srv/state"), "/opt/vorpel"), "/srv/state");
  EXPECT_EQ(StoreDirectory(std::string(""), "/opt/vorpel"), "");

  auto from_home = LoadLevelDB(std::nullopt, root_.string());
  ASSERT_TRUE(from_home.ok()) << from_home.message();
  EXPECT_TRUE(fs::exists(root_ / "datas" / "CURRENT"));

  EXPECT_FALSE(LoadLevelDB(std::string(""), root_.string()).ok());

  // Nobody can create a directory below a regular file, not even root, so this open fails whoever
  // runs the tests. Missing permissions would not stop root.
  std::ofstream(root_ / "plain-file") << "x";
  auto under_file = LoadLevelDB((root_ / "plain-file" / "store").string(), root_.string());
  ASSERT_FALSE(under_file.ok());
  EXPECT_THAT(under_file.message(), HasSubstr("IO error"));
}

// Writes a store the way agents before the separate offset keys did: the
// offsets under the bare file names, beside the list and its checksum.
void WriteOldLayout(const std::string& dir,
                    const std::vector<std::pair<std::string, std::string>>& entries) {
  // Uses LevelDB directly, because opening through DatabaseStruct would mark the new store with
  // the current layout and leave nothing to move.
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(options, dir, &raw).ok());
  // Owns the database from here on, so it is closed and its lock released on return, before the
  // test opens the same directory.
  std::unique_ptr<leveldb::DB> db(raw);
  for (const auto& [key, value] : entries) {
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), key, value).ok());
  }
}

TEST_F(StoreTest, NoFileNameReachesTheKeysOfTheList) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  store->PutBytes(kLogfilesConfigKey, "the list");
  store->Put(kLogfileGlobalSumKey, "sum");
  // Takes the store's own keys as file names, the worst case for a clash: without the prefix,
  // writing 77 would overwrite the list, its checksum or the layout mark.
  for (std::string_view name : {kLogfilesConfigKey, kLogfileGlobalSumKey, kStoreLayoutKey}) {
    EXPECT_NE(OffsetKey(name), name);
    store->PutInt(OffsetKey(name), 77);
    EXPECT_EQ(**store->GetInt(OffsetKey(name)), 77);
  }
  EXPECT_EQ(store->GetBytes(kLogfilesConfigKey), "the list");
  EXPECT_EQ(store->Get(kLogfileGlobalSumKey), "sum");
  EXPECT_EQ(OffsetKey("/var/log/a.log"), "offset:/var/log/a.log");
}

TEST_F(StoreTest, OldStoreIsMovedToTheNewLayoutAndKeepsItsOffsets) {
  const std::string list = R"({"status":1000,"data":{"list":[{"file_name":"/var/log/a.log"}]}})";
  // The offsets cover a usual value, -1 and 0, and a name that is not an absolute path.
  // /var/log/b.log is not in the list, yet its offset must be moved as well.
  WriteOldLayout(dir_, {{std::string(kLogfilesConfigKey), list},
                        {std::string(kLogfileGlobalSumKey), "sum-1"},
                        {"/var/log/a.log", EncodeInt64(4096)},
                        {"/var/log/b.log", EncodeInt64(-1)},
                        {"relative.log", EncodeInt64(0)},
                        // Never written by an agent: left where it is.
                        {"short", "abc"}});
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(**store->GetInt(OffsetKey("/var/log/a.log")), 4096);
    EXPECT_EQ(**store->GetInt(OffsetKey("/var/log/b.log")), -1);
    EXPECT_EQ(**store->GetInt(OffsetKey("relative.log")), 0);
    // The offset is moved, not copied: the bare name no longer holds anything.
    EXPECT_FALSE(store->GetInt("/var/log/a.log")->has_value());
    EXPECT_FALSE(store->GetInt(OffsetKey("short"))->has_value());
    EXPECT_EQ(store->Get("short"), "abc");
    EXPECT_EQ(store->GetBytes(kLogfilesConfigKey), list);
    EXPECT_EQ(store->Get(kLogfileGlobalSumKey), "sum-1");
    EXPECT_EQ(store->Get(kStoreLayoutKey), kStoreLayoutOffsetsApart);
    // Written in the new layout from now on.
    store->PutInt(OffsetKey("/var/log/a.log"), 5000);
  }
  // A second open moves nothing again: what was written since stays.
  auto again = OpenStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again->GetInt(OffsetKey("/var/log/a.log")), 5000);
  EXPECT_EQ(**again->GetInt(OffsetKey("/var/log/b.log")), -1);
  EXPECT_EQ(again->GetBytes(kLogfilesConfigKey), list);
}

TEST_F(StoreTest, NewStoreIsMarkedWithItsLayout) {
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_EQ(store->Get(kStoreLayoutKey), kStoreLayoutOffsetsApart);
    // A new store never sees the old layout: a bare name written by hand
    // afterwards is not taken for an offset at the next open.
    store->PutInt("/hand/written", 9);
  }
  auto again = OpenStore();
  ASSERT_TRUE(again);
  // /hand/written holds eight bytes under a bare name, just like an old offset, so only the layout
  // mark can keep it from being moved.
  EXPECT_FALSE(again->GetInt(OffsetKey("/hand/written"))->has_value());
  EXPECT_EQ(**again->GetInt("/hand/written"), 9);
}

TEST_F(StoreTest, CopyReadsAHeldStoreWithoutItsLockAndLeavesNothingBehind) {
  auto store = OpenStore();
  ASSERT_TRUE(store);
  store->PutBytes(kLogfilesConfigKey, "held list");
  store->PutInt(OffsetKey("/a.log"), 12);

  // The copy goes under $TMPDIR; here, the test's own directory.
  const char* old_tmpdir = std::getenv("TMPDIR");
  // Copied at once, because the setenv that follows may invalidate the memory getenv pointed to.
  std::string saved_tmpdir = old_tmpdir == nullptr ? "" : old_tmpdir;
  ::setenv("TMPDIR", root_.c_str(), 1);
  // Counts the copies by their name prefix: one while the copy is open, none once it is closed.
  auto copies = [&] {
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator(root_)) {
      n += entry.path().filename().string().starts_with("vorpel-store-copy-") ? 1 : 0;
    }
    return n;
  };
  // `store` holds the lock during this call, so an ordinary Open of dir_ would fail here.
  auto copy = DatabaseStruct::OpenCopy(dir_);
  // TMPDIR is restored before the first ASSERT, which could leave the test early and pass the
  // changed value on to later tests in this process.
  if (old_tmpdir == nullptr) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", saved_tmpdir.c_str(), 1);
  }
  ASSERT_TRUE(copy.ok()) << copy.message();
  EXPECT_EQ((*copy)->GetBytes(kLogfilesConfigKey), "held list");
  EXPECT_EQ(**(*copy)->GetInt(OffsetKey("/a.log")), 12);
  EXPECT_EQ(copies(), 1u);
  ASSERT_TRUE((*copy)->Close().ok());
  // `copy` is still alive here, so the files were removed by Close and not by the destructor.
  EXPECT_EQ(copies(), 0u);

  // The owner goes on writing and reading as before.
  store->PutInt(OffsetKey("/a.log"), 13);
  EXPECT_EQ(**store->GetInt(OffsetKey("/a.log")), 13);
  EXPECT_EQ(store->GetBytes(kLogfilesConfigKey), "held list");
}

TEST_F(StoreTest, CopyOfAMissingStoreIsAnErrorAndCreatesNothing) {
  auto copy = DatabaseStruct::OpenCopy(dir_);
  ASSERT_FALSE(copy.ok());
  EXPECT_THAT(copy.message(), HasSubstr(dir_));
  // An ordinary open would have created the directory; opening a copy must not.
  EXPECT_FALSE(fs::exists(dir_));
}

// ---------------------------------------------------------------------------
// Modes: the store holds the clients' credentials of the list.

mode_t ModeOf(const fs::path& path) {
  // lstat looks at the entry itself, so a symbolic link would show its own mode and not that of
  // its target.
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  // Drops the file type and keeps the permission, setuid, setgid and sticky bits: 0100644 becomes
  // 0644.
  return st.st_mode & 07777;
}

// The process's umask for one scope.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in the same call. The mask belongs to the
  // whole process, so files made by other threads in this scope are affected too.
  explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(saved_); }

 private:
  mode_t saved_;
};

// Every entry of the directory with a mode other than `mode`, as "name 0644".
std::vector<std::string> OtherModes(const fs::path& dir, mode_t mode) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const mode_t got = ModeOf(entry.path());
    // to_string writes decimal, so a mode of 0644 is listed as 420.
    if (got != mode) found.push_back(entry.path().filename().string() + " " + std::to_string(got));
  }
  return found;
}

TEST_F(StoreTest, DirectoryAndEveryFileAreOwnerOnlyWhateverTheUmask) {
  // With a mask of 0 nothing is taken off the mode a file is created with, so owner-only modes can
  // come only from the store and not from the user's settings.
  ScopedUmask loose(0);
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    store->PutBytes(kLogfilesConfigKey, R"({"sasl.password": "s3cret"})");
  }
  // The second open turns the first log into a table and starts a new log
  // and a new manifest: files made later are owner-only too.
  auto store = OpenStore();
  ASSERT_TRUE(store);
  store->PutInt(OffsetKey("/a.log"), 1);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_)) names.push_back(entry.path().filename());
  // LOG.old appears when LevelDB renames the LOG of the earlier open, so its presence shows that
  // the second open made new files to check.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"CURRENT", "LOCK", "LOG", "LOG.old"}));
  EXPECT_THAT(OtherModes(dir_, 0600), ::testing::IsEmpty());
}

TEST_F(StoreTest, StoreOfAnEarlierVersionIsTightenedWhenOpened) {
  WriteOldLayout(dir_, {{std::string(kLogfilesConfigKey), "list"}});
  // Loosens the modes by hand, so the test does not depend on the umask under which the old store
  // was written.
  fs::permissions(dir_, fs::perms(0755));
  for (const auto& entry : fs::directory_iterator(dir_)) fs::permissions(entry, fs::perms(0644));

  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(ModeOf(dir_), 0700u);
  EXPECT_THAT(OtherModes(dir_, 0600), ::testing::IsEmpty());
  EXPECT_EQ(store->GetBytes(kLogfilesConfigKey), "list");
}

// A directory holding other files too (a path named by mistake) is not the
// agent's to close; the store's own files in it are owner-only all the same.
TEST_F(StoreTest, SharedDirectoryKeepsItsModeAndItsOtherFiles) {
  ScopedUmask loose(0);
  fs::create_directories(dir_);
  fs::permissions(dir_, fs::perms(0755));
  std::ofstream(fs::path(dir_) / "notes.txt") << "x";
  fs::permissions(fs::path(dir_) / "notes.txt", fs::perms(0644));

  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_EQ(ModeOf(dir_), 0755u);
  EXPECT_EQ(ModeOf(fs::path(dir_) / "notes.txt"), 0644u);
  // The foreign file is the sole exception, which also proves that every file LevelDB made beside
  // it has mode 0600.
  EXPECT_THAT(OtherModes(dir_, 0600), ::testing::ElementsAre("notes.txt 420"));
}

// ---------------------------------------------------------------------------
// Recovery of a damaged log

// The store's newest log file.
fs::path NewestLog(const std::string& dir) {
  fs::path newest;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const fs::path& path = entry.path();
    // Comparing names as text finds the highest number because LevelDB pads file numbers with
    // zeros: 000009.log sorts before 000010.log. The extension check leaves out LOG, which has
    // none.
    if (path.extension() == ".log" && (newest.empty() || path.filename() > newest.filename())) {
      newest = path;
    }
  }
  return newest;
}

class RecoveryTest : public StoreTest {
 protected:
  // Writes offsets 0..n-1 of one file each, then closes the store: they are
  // in its log only.
  fs::path WriteAndClose(int n) {
    auto store = OpenStore();
    EXPECT_TRUE(store);
    if (!store) return {};
    for (int i = 0; i < n; ++i) store->PutInt(OffsetKey("/f" + std::to_string(i)), i);
    EXPECT_THAT(store->TakeRecoveryLosses(), ::testing::IsEmpty());
    // The path is looked up while the store is open; the store is destroyed on return, after which
    // the caller may change the file.
    return NewestLog(dir_);
  }
  int Kept(DatabaseStruct& store, int n) {
    int kept = 0;
    for (int i = 0; i < n; ++i) {
      auto value = store.GetInt(OffsetKey("/f" + std::to_string(i)));
      // Counts an entry only when its own number comes back, so a missing, unreadable or wrong
      // value all count as lost.
      kept += value.ok() && value->has_value() && **value == i ? 1 : 0;
    }
    return kept;
  }
};

TEST_F(RecoveryTest, DamagedLogIsDroppedAndWhatWasDroppedIsReported) {
  const fs::path log = WriteAndClose(20);
  ASSERT_FALSE(log.empty());
  {
    // Opening for reading and writing keeps the contents; opening for output alone would empty the
    // file and leave no damaged record to find.
    std::fstream file(log, std::ios::in | std::ios::out | std::ios::binary);
    // LevelDB guards each log record with a checksum. On a mismatch its reader drops the rest of
    // the 32 KiB block, since the record's length may be wrong too, so one damaged spot can cost
    // many entries.
    file.seekp(40);
    file.write("XXXXXXXX", 8);
  }

  auto store = OpenStore();
  ASSERT_TRUE(store) << "a damaged log must not keep the store from opening";
  const std::vector<std::string> losses = store->TakeRecoveryLosses();
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_THAT(losses[0], HasSubstr(log.string() + ": dropping "));
  EXPECT_THAT(losses[0], HasSubstr("bytes; Corruption: checksum mismatch"));
  EXPECT_LT(Kept(*store, 20), 20);
  // Taking the losses empties the list, so each is reported once.
  EXPECT_THAT(store->TakeRecoveryLosses(), ::testing::IsEmpty());
  // The store works on.
  store->PutInt(OffsetKey("/after"), 5);
  EXPECT_EQ(**store->GetInt(OffsetKey("/after")), 5);
}

// A crash in mid-write leaves the log's last record cut short: that write
// never completed, so nothing is reported, and an intact log reports nothing.
TEST_F(RecoveryTest, LogCutShortByACrashAndAnIntactLogAreNoLoss) {
  const fs::path log = WriteAndClose(20);
  ASSERT_FALSE(log.empty());
  // A record's header alone takes seven bytes, so cutting three touches only the last of the 20
  // records and 19 stay whole.
  fs::resize_file(log, fs::file_size(log) - 3);
  {
    auto store = OpenStore();
    ASSERT_TRUE(store);
    EXPECT_THAT(store->TakeRecoveryLosses(), ::testing::IsEmpty());
    EXPECT_EQ(Kept(*store, 20), 19);
  }
  // Opens once more after the recovery, to show that the 19 entries were kept and that the cut
  // does not turn up later as a loss.
  auto store = OpenStore();
  ASSERT_TRUE(store);
  EXPECT_THAT(store->TakeRecoveryLosses(), ::testing::IsEmpty());
  EXPECT_EQ(Kept(*store, 20), 19);
}

// Each way to write, storing the n-th value under `key`, and what it leaves there.
struct Writer {
  const char* name;
  std::function<Status(DatabaseStruct&, const std::string& key, int64_t n)> write;
  std::function<std::string(int64_t n)> stored;
};

// Gives a different text for each n, so a value left by another write cannot pass for the expected
// one.
std::string Text(int64_t n) { return "value-" + std::to_string(n); }

const Writer kWriters[] = {
    {"TryPut",
     [](DatabaseStruct& store, const std::string& key, int64_t n) {
       return store.TryPut(key, Text(n));
     },
     Text},
    {"TryPutInt",
     [](DatabaseStruct& store, const std::string& key, int64_t n) {
       return store.TryPutInt(key, n);
     },
     EncodeInt64},
    {"PutAll",
     [](DatabaseStruct& store, const std::string& key, int64_t n) {
       // The second entry has its own key and value, so a mix-up within the batch would show when
       // `key` is read back.
       const std::pair<std::string, std::string> entries[] = {{key, Text(n)},
                                                              {key + "/identity", Text(-n)}};
       return store.PutAll(entries);
     },
     Text},
};

class FailingStoreTest : public StoreTest {
 protected:
  std::unique_ptr<DatabaseStruct> OpenFailable() {
    auto store = DatabaseStruct::Open(dir_, &env_);
    EXPECT_TRUE(store.ok()) << store.message();
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // A member of the fixture, so it outlives the stores that tests hold in local variables and that
  // write through it.
  FailingEnv env_;
};

TEST_F(FailingStoreTest, FailedWritesAreReportedAndWritingResumesWithoutLosingAnything) {
  for (const Writer& writer : kWriters) {
    SCOPED_TRACE(writer.name);
    // Each way to write starts from an empty directory; the previous round's stores were destroyed
    // at the end of the loop body, so nothing holds the lock.
    fs::remove_all(dir_);
    auto store = OpenFailable();
    ASSERT_TRUE(store);
    ASSERT_TRUE(writer.write(*store, "before", 1).ok());

    env_.failing = true;
    // Files already open look at the flag on each call, so setting it makes the very next write
    // fail.
    Status failed = writer.write(*store, "during", 2);
    EXPECT_FALSE(failed.ok());
    EXPECT_THAT(failed.message(), HasSubstr("injected write failure"));
    // This one reopens the store first, which fails while nothing can be written.
    Status still_failing = writer.write(*store, "during", 3);
    EXPECT_FALSE(still_failing.ok());
    EXPECT_THAT(still_failing.message(), HasSubstr("injected write failure"));

    env_.failing = false;
    // The first write after the trouble has passed must succeed by itself, without the caller
    // opening anything again.
    Status resumed = writer.write(*store, "after", 4);
    ASSERT_TRUE(resumed.ok()) << resumed.message();
    EXPECT_EQ(store->GetBytes("after"), writer.stored(4));
    EXPECT_EQ(store->GetBytes("before"), writer.stored(1));
    // Writes over several blocks of LevelDB's log: a handle that went on
    // writing after its failure loses many of them when the log is read back.
    const std::string long_key(1000, 'k');
    // 200 records with keys of about 1000 bytes make at least 200 KB, which is more than six log
    // blocks of 32 KiB.
    for (int64_t i = 0; i < 200; ++i) {
      ASSERT_TRUE(writer.write(*store, long_key + std::to_string(i), 100 + i).ok()) << i;
    }
    ASSERT_TRUE(store->Close().ok());

    auto reopened = OpenStore();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->GetBytes("before"), writer.stored(1));
    EXPECT_EQ(reopened->GetBytes("after"), writer.stored(4));
    // Neither refused value, from n = 2 or n = 3, may turn up later: a write reported as failed
    // must stay absent.
    EXPECT_EQ(reopened->GetBytes("during"), "");
    int lost = 0;
    for (int64_t i = 0; i < 200; ++i) {
      lost += reopened->GetBytes(long_key + std::to_string(i)) == writer.stored(100 + i) ? 0 : 1;
    }
    EXPECT_EQ(lost, 0);
  }
}

TEST_F(FailingStoreTest, AClosedStoreIsNotReopenedByALaterWrite) {
  auto store = OpenFailable();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->TryPut("k", "v").ok());
  env_.failing = true;
  // Leaves the store in the state in which its next write would reopen it, so the test can show
  // that Close puts an end to that.
  EXPECT_FALSE(store->TryPut("k", "lost").ok());
  env_.failing = false;
  ASSERT_TRUE(store->Close().ok());

  Status after_close = store->TryPut("k", "after close");
  EXPECT_FALSE(after_close.ok());
  EXPECT_THAT(after_close.message(), HasSubstr("closed"));
  // The directory's lock is free: the closed store did not take it back.
  auto again = OpenStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Get("k"), "v");
}

TEST_F(FailingStoreTest, ReadersRunAlongsideTheReopen) {
  auto store = OpenFailable();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->TryPut("k", "v").ok());
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!done) {
        // Empty only while a reopen has not succeeded yet.
        std::string v = store->Get("k");
        EXPECT_TRUE(v == "v" || v.empty()) << v;
      }
    });
  }
  for (int round = 0; round < 20; ++round) {
    env_.failing = true;
    // The first write fails on the open log and the second on the attempt to reopen, so the
    // readers also run while there is no working database.
    EXPECT_FALSE(store->TryPut("other", "x").ok());
    EXPECT_FALSE(store->TryPut("other", "x").ok());
    env_.failing = false;
    Status resumed = store->TryPut("other", "round " + std::to_string(round));
    // EXPECT and not ASSERT: returning early would destroy threads that were never joined, which
    // ends the whole process.
    EXPECT_TRUE(resumed.ok()) << round << ": " << resumed.message();
  }
  // The readers loop until this is set, so it has to come before the joins, which would otherwise
  // wait forever.
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(store->Get("k"), "v");
  EXPECT_EQ(store->Get("other"), "round 19");
}

TEST_F(FailingStoreTest, PutAllWritesEveryEntryOrNone) {
  auto store = OpenFailable();
  ASSERT_TRUE(store);
  const std::vector<std::pair<std::string, std::string>> first = {
      {OffsetKey("/a.log"), EncodeInt64(4096)},
      {"identity:/a.log", "dev=1 ino=2"},
      // The later entry of a key wins.
      {"repeated", "first"},
      {"repeated", "second"},
  };
  // Room for one record in the log, so entries written one by one would
  // stop after the first.
  env_.flushes_until_failing = 1;
  // The flush for this batch takes the counter from 1 to 0 and sets `failing` only after it has
  // gone through, so this write succeeds and any later one would fail.
  Status written = store->PutAll(first);
  ASSERT_TRUE(written.ok()) << written.message();
  // Makes sure the single allowed flush was used up; otherwise the success above would prove
  // nothing about writing the entries together.
  ASSERT_TRUE(env_.failing);
  EXPECT_EQ(**store->GetInt(OffsetKey("/a.log")), 4096);
  EXPECT_EQ(store->Get("identity:/a.log"), "dev=1 ino=2");
  EXPECT_EQ(store->Get("repeated"), "second");

  const std::vector<std::pair<std::string, std::string>> refused = {
      {OffsetKey("/a.log"), EncodeInt64(8192)},
      {"identity:/a.log", "dev=1 ino=3"},
      {"new-key", "new"},
  };
  EXPECT_FALSE(store->PutAll(refused).ok());
  env_.failing = false;
  ASSERT_TRUE(store->Close().ok());
  {
    auto on_disk = OpenStore();
    ASSERT_TRUE(on_disk);
    // The offset is still 4096 and the inode still 2. A batch applied in part could pair the new
    // offset with the old identity.
    EXPECT_EQ(**on_disk->GetInt(OffsetKey("/a.log")), 4096);
    EXPECT_EQ(on_disk->Get("identity:/a.log"), "dev=1 ino=2");
    EXPECT_EQ(on_disk->Get("repeated"), "second");
    EXPECT_EQ(on_disk->Get("new-key"), "");
    // The same batch is accepted now, which shows that it was refused for the injected failure and
    // not for its contents.
    ASSERT_TRUE(on_disk->PutAll(refused).ok());
  }
  auto again = OpenStore();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again->GetInt(OffsetKey("/a.log")), 8192);
  EXPECT_EQ(again->Get("identity:/a.log"), "dev=1 ino=3");
  EXPECT_EQ(again->Get("new-key"), "new");
}

}  // namespace
}  // namespace vorpel::core
