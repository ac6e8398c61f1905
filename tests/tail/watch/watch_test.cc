/*
 * Tests how changes to a watched file reach its reader, at three levels. The lowest level holds
 * pending changes as merged flags taken in a fixed order, along with the path and event-text
 * helpers. Above it, one parameterized fixture puts the inotify and polling watchers through the
 * same scenarios of append, truncation, deletion and creation. The last tests cover the
 * process-wide inotify tracker, comparing its own count of registrations with the watches the
 * kernel lists for its descriptor. That tracker is shared state, so the tests that register with
 * it directly withdraw again before they end.
 */
#include "tail/watch/watch.h"

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tail/tail.h"
#include "tail/tail_test_support.h"

namespace vorpel::tail {
namespace {

using testing::Append;
using testing::CapturingLogger;
using testing::TempDir;
using testing::WaitUntil;
using testing::WriteFile;
using Change = FileChanges::Change;

// kLong bounds waits for a change that must arrive, so it is used up only on failure. Waits of
// kShort * 2 are expected to run out, so raising kShort slows every passing run.
constexpr auto kLong = std::chrono::seconds(10);
constexpr auto kShort = std::chrono::milliseconds(400);

// Device and inode together identify the file itself, not its name: a rename keeps them, while a
// file put in its place has others.
FileIdentity IdentityOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return {st.st_dev, st.st_ino};
}

// Kernel watches of the tracker's inotify instance, by inode number, as the
// kernel lists them.
std::vector<unsigned long> KernelWatchedInodes() {
  std::vector<unsigned long> inodes;
  int fd = TrackerDescriptor();
  // With no tracker running there is no descriptor, which counts as no watches.
  if (fd < 0) return inodes;
  std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(info, line)) {
    auto at = line.find(" ino:");
    // The listing also has lines about the descriptor itself, such as its position and flags; only
    // those starting with "inotify wd:" describe a watch.
    if (line.rfind("inotify wd:", 0) != 0 || at == std::string::npos) continue;
    // The kernel prints the inode in hexadecimal without a prefix, so " ino:1f sdev:..." gives 31:
    // five characters are skipped and parsing stops at the next space.
    inodes.push_back(std::stoul(line.substr(at + 5), nullptr, 16));
  }
  return inodes;
}

// Keeps the operations of every event it hears.
class RecordingSink : public WatchSink {
 public:
  void OnEvent(const WatchEvent& event) override {
    std::lock_guard lock(mu_);
    ops_.push_back(event.op);
  }
  void OnClosed() override {}
  // Returns a copy made under the lock, so a test can poll it while events are still being
  // delivered.
  std::vector<uint32_t> Ops() {
    std::lock_guard lock(mu_);
    return ops_;
  }

 private:
  std::mutex mu_;
  std::vector<uint32_t> ops_;
};

unsigned long InodeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

// The changes are notified as modified, deleted, truncated but must come out as truncated,
// modified, deleted. The fourth wait finds nothing, which shows that the second modification
// merged into the first.
TEST(FileChangesTest, NotificationsOfOneKindMergeAndTruncationComesFirst) {
  FileChanges changes;
  std::stop_source never;
  changes.NotifyModified();
  changes.NotifyModified();
  changes.NotifyDeleted();
  changes.NotifyTruncated();
  EXPECT_EQ(changes.WaitFor(never.get_token(), kShort), Change::kTruncated);
  EXPECT_EQ(changes.WaitFor(never.get_token(), kShort), Change::kModified);
  EXPECT_EQ(changes.WaitFor(never.get_token(), kShort), Change::kDeleted);
  EXPECT_EQ(changes.WaitFor(never.get_token(), std::chrono::milliseconds(20)), Change::kNone);

  // This wait has no time limit, so only the stop request can end it, whether it comes before the
  // wait begins or during it.
  std::stop_source stop;
  std::thread stopper([&] { stop.request_stop(); });
  EXPECT_EQ(changes.Wait(stop.get_token()), Change::kNone);
  stopper.join();
}

TEST(PathTest, CleanAndParent) {
  // A ".." removes the name before it, is dropped at the root, and stays when nothing is left to
  // remove. In "a/b/../../.." the first two cancel b and a, and the third remains as "..".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},         {"a//b/", "a/b"}, {"/a/./b/../c", "/a/c"},
      {"../x/..", ".."}, {"/../a", "/a"},  {"a/b/../../..", ".."},
  };
  for (auto [in, out] : cases) EXPECT_EQ(CleanPath(in), out) << in;
  EXPECT_EQ(ParentDir("/var/log//a.log"), "/var/log");
  EXPECT_EQ(ParentDir("a.log"), ".");
  EXPECT_EQ(ParentDir("/a.log"), "/");
}

TEST(WatchEventTest, TextualForm) {
  // The names must come out in a fixed order, whatever order the flags are written in here, and
  // quotes within the path must be escaped.
  WatchEvent event{"/tmp/a \"b\".log",
                   WatchEvent::kChmod | WatchEvent::kCreate | WatchEvent::kWrite};
  EXPECT_EQ(event.ToString(), "\"/tmp/a \\\"b\\\".log\": CREATE|WRITE|CHMOD");
}

// The parameter selects the watcher: true for polling, false for inotify.
class WatcherTest : public ::testing::TestWithParam<bool> {
 protected:
  std::unique_ptr<FileWatcher> NewWatcher() {
    return GetParam() ? NewPollingFileWatcher(path_) : NewInotifyFileWatcher(path_);
  }
  ~WatcherTest() override {
    if (fd_ >= 0) ::close(fd_);
  }
  // Opens the file as its tailer would and watches it through that descriptor.
  std::shared_ptr<FileChanges> Watch(FileWatcher& watcher, int64_t position) {
    // The descriptor stays open until the next call or the end of the test. Watchers are local to
    // the test bodies, so the last one is gone before the fixture closes it.
    if (fd_ >= 0) ::close(fd_);
    fd_ = ::open(path_.c_str(), O_RDONLY);
    EXPECT_GE(fd_, 0);
    auto changes = watcher.ChangeEvents(lifecycle_, position, IdentityOf(path_), fd_);
    EXPECT_TRUE(changes.ok()) << changes.message();
    return changes.ok() ? *changes : nullptr;
  }
  Change Next(FileChanges& changes, std::chrono::nanoseconds limit = kLong) {
    return changes.WaitFor(never_.get_token(), limit);
  }

  // Must be declared before path_, whose initializer calls it.
  TempDir dir_;
  std::string path_ = dir_.File("w.log");
  Lifecycle lifecycle_;
  // Never asked to stop, so a wait using its token ends only with a change or at its limit.
  std::stop_source never_;
  int fd_ = -1;
};

INSTANTIATE_TEST_SUITE_P(Watchers, WatcherTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Poll" : "Inotify"; });

TEST_P(WatcherTest, AppendsMergeIntoOneModified) {
  WriteFile(path_, "x\n");
  auto watcher = NewWatcher();
  auto changes = Watch(*watcher, 2);
  if (GetParam()) {
    // The first poll of an unchanged file reports it once.
    EXPECT_EQ(Next(*changes), Change::kModified);
    EXPECT_EQ(Next(*changes, kShort * 2), Change::kNone);
  }
  Append(path_, "a\n");
  Append(path_, "b\n");
  // Nobody takes the notification until the watcher has seen both appends.
  // The poller sees them on its own; the inotify watcher looks at the file
  // when its owner next waits.
  if (GetParam()) ASSERT_TRUE(WaitUntil([&] { return watcher->Size() == 6; }));
  // Leaves time for a late notification to arrive and merge before the first is taken; otherwise
  // it could show up as a second kModified below.
  std::this_thread::sleep_for(kShort);
  EXPECT_EQ(Next(*changes), Change::kModified);
  // Two bytes at the start and two from each append make 6.
  EXPECT_EQ(watcher->Size(), 6);
  EXPECT_EQ(Next(*changes, kShort * 2), Change::kNone);
}

TEST_P(WatcherTest, TruncationIsReported) {
  WriteFile(path_, std::string(499, 'x') + "\n");
  auto watcher = NewWatcher();
  // The position is the full size, 499 characters and a line feed. Truncating to 0 puts the size
  // below it while the inode stays the same.
  auto changes = Watch(*watcher, 500);
  ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
  EXPECT_EQ(Next(*changes), Change::kTruncated);
}

TEST_P(WatcherTest, DeletedRenamedOrReplacedFileIsReportedDeleted) {
  enum How { kUnlink, kRename, kReplaceSameSize };
  for (How how : {kUnlink, kRename, kReplaceSameSize}) {
    SCOPED_TRACE(how);
    WriteFile(path_, "0123456789\n");
    auto watcher = NewWatcher();
    auto changes = Watch(*watcher, 11);
    // The fixture's descriptor keeps the inode alive after the unlink, so the deletion must be
    // noticed without waiting for the inode to be freed.
    if (how == kUnlink) ASSERT_EQ(std::remove(path_.c_str()), 0);
    if (how == kRename) ASSERT_EQ(std::rename(path_.c_str(), (path_ + ".1").c_str()), 0);
    if (how == kReplaceSameSize) {
      // Both texts are 11 bytes long, so the size gives nothing away and the replacement has to be
      // recognized by its identity.
      WriteFile(path_ + ".new", "abcdefghij\n");
      ASSERT_EQ(std::rename((path_ + ".new").c_str(), path_.c_str()), 0);
    }
    Change change;
    // Modifications may come first, such as the poller's single report of an unchanged file, so
    // they are passed over.
    do {
      change = Next(*changes);
    } while (change == Change::kModified);
    EXPECT_EQ(change, Change::kDeleted);
    std::remove(path_.c_str());
  }
}

TEST_P(WatcherTest, BlockUntilExistsReturnsOnCreationAndOnStop) {
  auto watcher = NewWatcher();
  // Starts as an error, so the later check passes only if the call really returned success. It
  // needs no lock because it is read after the join.
  Status result = Status::Error("not returned");
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    result = watcher->BlockUntilExists(lifecycle_);
    returned = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(returned.load());
  WriteFile(path_, "");
  waiter.join();
  EXPECT_TRUE(result.ok()) << result.message();

  Lifecycle stopping;
  // This file is never created, so only the Kill can end the wait.
  auto other = GetParam() ? NewPollingFileWatcher(dir_.File("never.log"))
                          : NewInotifyFileWatcher(dir_.File("never.log"));
  std::thread stopper([&] { stopping.Kill(Status::OK()); });
  EXPECT_EQ(other->BlockUntilExists(stopping), Lifecycle::ErrDying());
  stopper.join();
}

TEST(InotifyWatcherTest, MissingParentDirectoryFailsAtOnce) {
  TempDir dir;
  Lifecycle lifecycle;
  auto watcher = NewInotifyFileWatcher(dir.File("missing/a.log"));
  Status status = watcher->BlockUntilExists(lifecycle);
  EXPECT_FALSE(status.ok());
  EXPECT_NE(status.message().find("No such file or directory"), std::string::npos);
  // A failed registration must not leave a count behind.
  EXPECT_EQ(WatchCount(dir.File("missing")), 0);
}

TEST(InotifyTrackerTest, TwoTailersWaitingInOneDirectoryShareOneKernelWatch) {
  TempDir dir;
  const unsigned long dir_inode = InodeOf(dir.path());
  auto count_dir = [&] {
    auto inodes = KernelWatchedInodes();
    return std::count(inodes.begin(), inodes.end(), dir_inode);
  };
  Config config = testing::FollowConfig(std::make_shared<CapturingLogger>());
  // Neither file exists yet, so both tailers wait on the parent directory: two registrations, but
  // one kernel watch.
  auto a = TailFile(dir.File("a.log"), config);
  auto b = TailFile(dir.File("b.log"), config);
  ASSERT_TRUE(a.ok() && b.ok());
  ASSERT_TRUE(WaitUntil([&] { return WatchCount(dir.path()) == 2; }));
  EXPECT_EQ(count_dir(), 1);

  WriteFile(dir.File("a.log"), "a\n");
  // Once a.log appears its tailer gives up its registration on the directory, and the count falls
  // from 2 to 1. The kernel watch must outlive that, or b.log would never be noticed.
  ASSERT_TRUE(WaitUntil([&] { return WatchCount(dir.path()) == 1; }));
  EXPECT_EQ(count_dir(), 1);  // b still waits on it

  WriteFile(dir.File("b.log"), "b\n");
  ASSERT_TRUE(WaitUntil([&] { return WatchCount(dir.path()) == 0; }));
  ASSERT_TRUE(WaitUntil([&] { return count_dir() == 0; }));
  for (auto* tail : {&*a, &*b}) {
    auto line = (*tail)->Lines().Pop();
    ASSERT_TRUE(line.has_value());
    (*tail)->AddLineBytes(-static_cast<int64_t>(line->Text.size()));
    EXPECT_TRUE((*tail)->Stop().ok());
  }
}

TEST(InotifyTrackerTest, FileRegisteredTwiceHasOneKernelWatchAndBothHearOfChanges) {
  TempDir dir;
  std::string path = dir.File("twice.log");
  WriteFile(path, "x\n");
  Lifecycle lifecycle;
  auto first = NewInotifyFileWatcher(path);
  auto second = NewInotifyFileWatcher(path);
  auto a = first->ChangeEvents(lifecycle, 2, IdentityOf(path), -1);
  auto b = second->ChangeEvents(lifecycle, 2, IdentityOf(path), -1);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(WatchCount(path), 2);
  auto inodes = KernelWatchedInodes();
  EXPECT_EQ(std::count(inodes.begin(), inodes.end(), InodeOf(path)), 1);

  Append(path, "y\n");
  std::stop_source never;
  // Each watcher has its own pending changes, so taking the first one's notification leaves the
  // second's in place.
  EXPECT_EQ((*a)->WaitFor(never.get_token(), kLong), Change::kModified);
  EXPECT_EQ((*b)->WaitFor(never.get_token(), kLong), Change::kModified);

  // Stopping one watcher may only lower the count; the kernel watch they share must remain for the
  // other, as the next append checks.
  first->Stop();
  EXPECT_EQ(WatchCount(path), 1);
  Append(path, "z\n");
  EXPECT_EQ((*b)->WaitFor(never.get_token(), kLong), Change::kModified);
  second->Stop();
  EXPECT_EQ(WatchCount(path), 0);
}

TEST(InotifyTrackerTest, WithdrawnSinkHearsNothingMoreWhileTheOtherHearsOn) {
  TempDir dir;
  std::string path = dir.File("sinks.log");
  WriteFile(path, "x\n");
  auto kept = std::make_shared<RecordingSink>();
  auto withdrawn = std::make_shared<RecordingSink>();
  ASSERT_TRUE(tail::Watch(path, kept).ok());
  ASSERT_TRUE(tail::Watch(path, withdrawn).ok());
  Append(path, "a\n");
  ASSERT_TRUE(WaitUntil([&] { return !withdrawn->Ops().empty() && !kept->Ops().empty(); }));
  EXPECT_EQ(withdrawn->Ops().front(), WatchEvent::kWrite);

  ASSERT_TRUE(RemoveWatch(path, withdrawn.get()).ok());
  // Counted after the withdrawal has returned: from then on not even a late event of the first
  // append may reach this sink.
  const size_t heard = withdrawn->Ops().size();
  const size_t kept_heard = kept->Ops().size();
  Append(path, "b\n");
  // Both are told of an event at once, so once the kept one heard of the
  // second append the withdrawn one would have too.
  ASSERT_TRUE(WaitUntil([&] { return kept->Ops().size() > kept_heard; }));
  EXPECT_EQ(withdrawn->Ops().size(), heard);
  EXPECT_TRUE(RemoveWatch(path, kept.get()).ok());
  EXPECT_EQ(WatchCount(path), 0);
}

// Each registration hears the file's events through the tracker's record of
// who watches that path, which must follow registrations as they come and go:
// while a directory is watched for a file to appear, the directory itself
// may be watched, and a file may be withdrawn and watched again.
TEST(InotifyTrackerTest, RegistrationsAfterWithdrawalsHearTheirEvents) {
  TempDir dir;
  const std::string path = dir.File("again.log");
  WriteFile(path, "x\n");
  auto waiting = std::make_shared<RecordingSink>();
  ASSERT_TRUE(WatchCreate(dir.File("later.log"), waiting).ok());
  auto on_dir = std::make_shared<RecordingSink>();
  // The directory now has two kinds of registration, one for a file to appear in it and one for
  // itself. mkdtemp created it with mode 0700, so the chmod to 0750 is a real change that the
  // second must hear.
  ASSERT_TRUE(tail::Watch(dir.path(), on_dir).ok());
  ::chmod(dir.path().c_str(), 0750);
  ASSERT_TRUE(WaitUntil([&] { return !on_dir->Ops().empty(); }));
  EXPECT_EQ(on_dir->Ops().front(), WatchEvent::kChmod);
  EXPECT_TRUE(RemoveWatch(dir.path(), on_dir.get()).ok());
  EXPECT_TRUE(RemoveWatchCreate(dir.File("later.log"), waiting.get()).ok());

  auto first = std::make_shared<RecordingSink>();
  ASSERT_TRUE(tail::Watch(path, first).ok());
  ASSERT_TRUE(RemoveWatch(path, first.get()).ok());
  auto second = std::make_shared<RecordingSink>();
  // The same path is registered again after its only sink was withdrawn. The append must reach the
  // new sink and not the old one.
  ASSERT_TRUE(tail::Watch(path, second).ok());
  Append(path, "y\n");
  ASSERT_TRUE(WaitUntil([&] { return !second->Ops().empty(); }));
  EXPECT_EQ(second->Ops().front(), WatchEvent::kWrite);
  EXPECT_TRUE(first->Ops().empty());
  EXPECT_TRUE(RemoveWatch(path, second.get()).ok());
  EXPECT_EQ(WatchCount(path), 0);
}

TEST(InotifyTrackerTest, ShutdownClosesWaitingSinksAndTheTrackerRestartsOnUse) {
  TempDir dir;
  Lifecycle lifecycle;
  auto watcher = NewInotifyFileWatcher(dir.File("later.log"));
  Status result;
  std::thread waiter([&] { result = watcher->BlockUntilExists(lifecycle); });
  // The shutdown must not come before the waiter has registered: the waiter would then start the
  // tracker anew and wait for a file that is never created.
  ASSERT_TRUE(WaitUntil([&] { return WatchCount(dir.path()) == 1; }));
  ShutdownTracker();
  waiter.join();
  EXPECT_EQ(result.message(), "inotify watcher has been closed");
  EXPECT_EQ(TrackerDescriptor(), -1);

  // A new registration is enough to start the tracker again, with a valid descriptor in place of
  // -1.
  auto sink = std::make_shared<RecordingSink>();
  ASSERT_TRUE(tail::Watch(dir.path(), sink).ok());
  EXPECT_GE(TrackerDescriptor(), 0);
  EXPECT_TRUE(RemoveWatch(dir.path(), sink.get()).ok());
}

}  // namespace
}  // namespace vorpel::tail
