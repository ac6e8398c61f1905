// The file engine with real directories and inotify, on a manual clock: a
// task runs when a file it names changes, when its time comes, or when it
// is polled, and never on two workers at once.
#include "engine/engine.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vorpel::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Counts its runs; each run returns the next wake the test asked for.
class CountingTask : public Task {
 public:
  Clock::time_point Run(Turn& turn) override {
    if (running_.exchange(true)) overlapped_ = true;
    std::unique_lock lock(mu_);
    path_changes_.push_back(turn.path_changed);
    siblings_.push_back(turn.sibling_appeared);
    appeared_.insert(appeared_.end(), turn.appeared.begin(), turn.appeared.end());
    if (coalesce_for_) turn.coalesce_until = clock_->Now() + *coalesce_for_;
    if (slow_clock_ != nullptr) std::exchange(slow_clock_, nullptr)->Advance(std::chrono::milliseconds(50));
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !gated_; });
    running_ = false;
    ++runs_;
    cv_.notify_all();
    return next_;
  }
  // While gated, a run waits inside Run until Open.
  void set_gated() {
    std::lock_guard lock(mu_);
    gated_ = true;
  }
  void Open() {
    std::lock_guard lock(mu_);
    gated_ = false;
    cv_.notify_all();
  }
  bool WaitUntilInside() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ > runs_; });
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }
  bool WaitForRuns(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return runs_ >= count; });
  }
  void set_next(Clock::time_point next) {
    std::lock_guard lock(mu_);
    next_ = next;
  }
  bool overlapped() const { return overlapped_; }
  // Each run asks that content changes wait `period` from then.
  void set_coalescing(Clock* clock, Clock::duration period) {
    std::lock_guard lock(mu_);
    clock_ = clock;
    coalesce_for_ = period;
  }
  // The next run takes 50 ms of this clock, as a run waiting on a peer would.
  void set_slow_once(ManualClock* clock) {
    std::lock_guard lock(mu_);
    slow_clock_ = clock;
  }
  // Whether the engine said a path may have changed, run by run.
  std::vector<bool> path_changes() {
    std::lock_guard lock(mu_);
    return path_changes_;
  }
  // Every path a listener was told of, in order.
  std::vector<std::string> appeared() {
    std::lock_guard lock(mu_);
    return appeared_;
  }
  // Waits until runs have been told of `count` paths in all.
  bool WaitForAppeared(size_t count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return appeared_.size() >= count; });
  }
  // Waits for a run that was told a path may have changed, after the
  // `after` runs already counted.
  bool WaitForPathChangedAfter(size_t after) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] {
      for (size_t run = after; run < path_changes_.size(); ++run) {
        if (path_changes_[run]) return true;
      }
      return false;
    });
  }
  // Whether the engine said a name like the file's appeared, run by run.
  std::vector<bool> siblings() {
    std::lock_guard lock(mu_);
    return siblings_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
  Clock::time_point next_ = Clock::time_point::max();
  std::atomic<bool> running_{false};
  std::atomic<bool> overlapped_{false};
  int entered_ = 0;
  bool gated_ = false;
  std::vector<bool> path_changes_;
  std::vector<bool> siblings_;
  std::vector<std::string> appeared_;
  Clock* clock_ = nullptr;
  std::optional<Clock::duration> coalesce_for_;
  ManualClock* slow_clock_ = nullptr;
};

size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/vorpel_engine_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    engine_.reset();
    fs::remove_all(dir_);
  }
  void StartEngine(EngineOptions options = {}) {
    options.clock = &clock_;
    engine_ = std::make_unique<Engine>(options);
    engine_->Start();
  }
  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::app);
    out << text;
  }

  fs::path dir_;
  ManualClock clock_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(EngineTest, AWriteToAWatchedFileRunsItsTask) {
  StartEngine();
  CountingTask task;
  Engine::Handle* handle = engine_->Add(&task, {(dir_ / "a.log").string()});
  engine_->Schedule(handle);
  ASSERT_TRUE(task.WaitForRuns(1));
  EXPECT_FALSE(engine_->Polled(handle));
  Write(dir_ / "a.log", "line\n");
  EXPECT_TRUE(task.WaitForRuns(2));
  engine_->Remove(handle);
}

// The engine tells a run whether the file's directory entry may have
// changed; a write to the file alone does not say so.
TEST_F(EngineTest, ARunIsToldWhetherThePathChanged) {
  StartEngine();
  CountingTask task;
  Engine::Handle* handle = engine_->Add(&task, {(dir_ / "a.log").string()});
  engine_->Schedule(handle);
  ASSERT_TRUE(task.WaitForRuns(1));
  Write(dir_ / "a.log", "created\n");
  ASSERT_TRUE(task.WaitForRuns(2));
  const int created = task.runs();
  Write(dir_ / "a.log", "appended\n");
  ASSERT_TRUE(task.WaitForRuns(created + 1));
  const std::vector<bool> changes = task.path_changes();
  ASSERT_GE(changes.size(), 3u);
  EXPECT_TRUE(changes[0]) << "the first run looks at the path";
  EXPECT_TRUE(changes[1]) << "the file was created";
  EXPECT_FALSE(changes.back()) << "only the content changed";
  engine_->Remove(handle);
}

// While a run's coalescing time lasts, writes wait for it; a change of the
// directory entry still runs the task at once.
TEST_F(EngineTest, WritesWithinTheCoalescingTimeWaitForItsEnd) {
  Write(dir_ / "a.log", "first\n");
  Write(dir_ / "b.log", "first\n");
  StartEngine();
  CountingTask task;
  task.set_coalescing(&clock_, std::chrono::seconds(1));
  Engine::Handle* handle = engine_->Add(&task, {(dir_ / "a.log").string()});
  engine_->Schedule(handle);
  ASSERT_TRUE(task.WaitForRuns(1));
  CountingTask sentinel;
  Engine::Handle* sentinel_handle = engine_->Add(&sentinel, {(dir_ / "b.log").string()});
  engine_->Schedule(sentinel_handle);
  ASSERT_TRUE(sentinel.WaitForRuns(1));

  Write(dir_ / "a.log", "held\n");
  // Events come in order: once the later write to b.log has run its task,
  // the engine has taken the write to a.log too.
  const int sentinel_runs = sentinel.runs();
  Write(dir_ / "b.log", "after\n");
  ASSERT_TRUE(sentinel.WaitForRuns(sentinel_runs + 1));
  EXPECT_EQ(task.runs(), 1);
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(task.WaitForRuns(2));

  const int before_rename = task.runs();
  fs::rename(dir_ / "a.log", dir_ / "a.log.1");
  EXPECT_TRUE(task.WaitForRuns(before_rename + 1));
  EXPECT_TRUE(task.path_changes().back());
  engine_->Remove(sentinel_handle);
  engine_->Remove(handle);
}

// A copy made beside the file (as a rotation that truncates it next makes)
// runs its task at once, even within the coalescing time, and says so; a
// new file of another name does not.
TEST_F(EngineTest, ANewNameLikeTheFilesRunsItsTaskAtOnce) {
  Write(dir_ / "app.log", "first\n");
  StartEngine();
  CountingTask task;
  task.set_coalescing(&clock_, std::chrono::seconds(1));
  Engine::Handle* handle = engine_->Add(&task, {(dir_ / "app.log").string()});
  engine_->Schedule(handle);
  ASSERT_TRUE(task.WaitForRuns(1));
  CountingTask sentinel;
  Engine::Handle* sentinel_handle = engine_->Add(&sentinel, {(dir_ / "z.log").string()});
  engine_->Schedule(sentinel_handle);
  ASSERT_TRUE(sentinel.WaitForRuns(1));

  Write(dir_ / "other.log", "unrelated\n");
  Write(dir_ / "ap", "shorter name\n");
  const int sentinel_runs = sentinel.runs();
  Write(dir_ / "z.log", "after\n");
  ASSERT_TRUE(sentinel.WaitForRuns(sentinel_runs + 1));
  EXPECT_EQ(task.runs(), 1) << "names that do not begin with the file's run nothing";

  Write(dir_ / "app.log.1", "copy\n");
  ASSERT_TRUE(task.WaitForRuns(2));
  EXPECT_TRUE(task.siblings().back());
  fs::rename(dir_ / "app.log.1", dir_ / "app.log-20261216");
  ASSERT_TRUE(task.WaitForRuns(3));
  EXPECT_TRUE(task.siblings().back()) << "a generation moved in beside the file";
  Write(dir_ / "app.log", "appended\n");
  clock_.Advance(std::chrono::seconds(1));
  ASSERT_TRUE(task.WaitForRuns(4));
  EXPECT_FALSE(task.siblings().back()) << "said once per new name";
  engine_->Remove(sentinel_handle);
  engine_->Remove(handle);
}

// A listener is told of every name created or moved into its directories,
// only of those, and is told to look again when a directory goes away.
TEST_F(EngineTest, AListenerIsToldOfEveryNameThatAppears) {
  fs::create_directories(dir_ / "a");
  fs::create_directories(dir_ / "b");
  fs::create_directories(dir_ / "c");
  StartEngine();
  CountingTask task;
  Engine::Handle* handle = engine_->AddListener(&task, {(dir_ / "a").string()});
  engine_->Schedule(handle);
  ASSERT_TRUE(task.WaitForRuns(1));
  CountingTask sentinel;
  Engine::Handle* sentinel_handle = engine_->AddListener(&sentinel, {(dir_ / "c").string()});

  Write(dir_ / "a" / "one.log", "x\n");
  Write(dir_ / "b" / "elsewhere.log", "x\n");
  fs::rename(dir_ / "b" / "elsewhere.log", dir_ / "a" / "moved.log");
  fs::create_directory(dir_ / "a" / "sub");
  Write(dir_ / "a" / "one.log", "appended\n");
  Write(dir_ / "c" / "marker", "x\n");
  ASSERT_TRUE(sentinel.WaitForRuns(1));
  ASSERT_TRUE(task.WaitForRuns(2));
  EXPECT_TRUE(task.WaitForAppeared(3));
  EXPECT_EQ(task.appeared(), (std::vector<std::string>{(dir_ / "a" / "one.log").string(),
                                                      (dir_ / "a" / "moved.log").string(),
                                                      (dir_ / "a" / "sub").string()}));

  engine_->Relisten(handle, {(dir_ / "b").string()});
  const int before = task.runs();
  Write(dir_ / "a" / "two.log", "x\n");
  Write(dir_ / "b" / "three.log", "x\n");
  ASSERT_TRUE(task.WaitForRuns(before + 1));
  EXPECT_TRUE(task.WaitForAppeared(4));
  EXPECT_EQ(task.appeared().back(), (dir_ / "b" / "three.log").string());

  const int before_removal = task.runs();
  fs::remove_all(dir_ / "b");
  ASSERT_TRUE(task.WaitForRuns(before_removal + 1));
  EXPECT_TRUE(task.WaitForPathChangedAfter(static_cast<size_t>(before_removal)))
      << "a listener whose directory went away looks again";
  engine_->Remove(sentinel_handle);
  engine_->Remove(handle);
}

TEST_F(EngineTest, ATaskRunsAgainWhenTheTimeItAskedForComes) {
  StartEngine();
  CountingTask task;
  task.set_next(clock_.Now() + std::chrono::seconds(1));
  Engine::Handle* handle = engine_->Add(&task, {(dir_ / "a.log").string()});
  engine_->Schedule(handle);
  ASSERT_TRUE(task.WaitForRuns(1));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_TRUE(task.WaitForRuns(2));
  engine_->Remove(handle);
}

// Past the watch limit a file is polled, and so is one whose directory does
// not exist; once the directory is there and the limit allows, it is watched.
TEST_F(EngineTest, WhatCannotBeWatchedIsPolledAndWatchedLater) {
  EngineOptions options;
  options.max_watches = 1;
  options.poll_interval = milliseconds(250);
  options.rewatch_interval = milliseconds(5000);
  StartEngine(options);
  fs::create_directory(dir_ / "one");
  CountingTask watched, over_limit, missing_dir;
  Engine::Handle* a = engine_->Add(&watched, {(dir_ / "one" / "a.log").string()});
  engine_->Schedule(a);
  Engine::Handle* b = engine_->Add(&over_limit, {(dir_ / "b.log").string()});
  engine_->Schedule(b);
  Engine::Handle* c = engine_->Add(&missing_dir, {(dir_ / "later" / "c.log").string()});
  engine_->Schedule(c);
  ASSERT_TRUE(over_limit.WaitForRuns(1));
  ASSERT_TRUE(missing_dir.WaitForRuns(1));
  EXPECT_FALSE(engine_->Polled(a));
  EXPECT_TRUE(engine_->Polled(b));
  EXPECT_TRUE(engine_->Polled(c));

  clock_.Advance(milliseconds(250));
  EXPECT_TRUE(over_limit.WaitForRuns(2));
  EXPECT_TRUE(missing_dir.WaitForRuns(2));

  engine_->Remove(a);  // frees the one watch
  fs::create_directory(dir_ / "later");
  clock_.Advance(milliseconds(5000));
  ASSERT_TRUE(missing_dir.WaitForRuns(3));
  EXPECT_FALSE(engine_->Polled(b) && engine_->Polled(c));
  engine_->Remove(b);
  engine_->Remove(c);
}

// The inotify watches of this process, from its descriptors' information:
// the watch descriptor of each watched inode.
std::map<ino_t, int> WatchedInodes() {
  std::map<ino_t, int> watched;
  for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(entry.path());
    std::string line;
    while (std::getline(info, line)) {
      int wd = 0;
      unsigned long long inode = 0;
      if (std::sscanf(line.c_str(), "inotify wd:%d ino:%llx", &wd, &inode) == 2) {
        watched[static_cast<ino_t>(inode)] = wd;
      }
    }
  }
  return watched;
}

ino_t InodeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_ino;
}

// Listeners share one cap on the directories watched for them: past it a
// directory is not watched, one watched already costs nothing more, and a
// directory left out is watched at a later Relisten once there is room.
TEST_F(EngineTest, ListenersShareACapOnTheirWatchedDirectories) {
  for (const char* name : {"a", "b", "c", "d", "e"}) fs::create_directories(dir_ / name);
  EngineOptions options;
  options.max_listened_directories = 2;
  StartEngine(options);
  const auto watched = [&](const char* name) {
    return WatchedInodes().contains(InodeOf(dir_ / name));
  };
  CountingTask first, second, sentinel;
  Engine::Handle* first_handle = engine_->AddListener(
      &first, {(dir_ / "a").string(), (dir_ / "b").string(), (dir_ / "c").string()});
  Engine::Handle* second_handle = engine_->AddListener(&second, {(dir_ / "a").string()});
  engine_->Relisten(second_handle, {(dir_ / "a").string(), (dir_ / "d").string()});
  // The first run looks at everything; names are told from then on.
  engine_->Schedule(second_handle);
  ASSERT_TRUE(second.WaitForRuns(1));
  EXPECT_EQ(WatchedInodes().size(), 2u);
  EXPECT_TRUE(watched("a"));
  EXPECT_TRUE(watched("b"));
  EXPECT_FALSE(watched("c"));
  EXPECT_FALSE(watched("d"));

  // A file's watch is not a listener's: the sentinel's event comes after
  // any of d's would.
  Engine::Handle* sentinel_handle = engine_->Add(&sentinel, {(dir_ / "e" / "marker").string()});
  Write(dir_ / "d" / "unseen.log", "x\n");
  Write(dir_ / "a" / "seen.log", "x\n");
  Write(dir_ / "e" / "marker", "x\n");
  ASSERT_TRUE(sentinel.WaitForRuns(1));
  ASSERT_TRUE(second.WaitForAppeared(1));
  EXPECT_EQ(second.appeared(), (std::vector<std::string>{(dir_ / "a" / "seen.log").string()}));

  engine_->Relisten(first_handle, {(dir_ / "a").string()});
  EXPECT_FALSE(watched("b"));
  EXPECT_FALSE(watched("d")) << "the list is not looked at again until its owner relistens";
  engine_->Relisten(second_handle, {(dir_ / "a").string(), (dir_ / "d").string()});
  EXPECT_TRUE(watched("d"));
  Write(dir_ / "d" / "later.log", "x\n");
  ASSERT_TRUE(second.WaitForAppeared(2));
  EXPECT_EQ(second.appeared().back(), (dir_ / "d" / "later.log").string());
  engine_->Remove(sentinel_handle);
  engine_->Remove(second_handle);
  engine_->Remove(first_handle);
  EXPECT_TRUE(WatchedInodes().empty());
}

// A Relisten that keeps a directory keeps its watch (the same descriptor),
// so that nothing appearing there while the list changes is missed.
TEST_F(EngineTest, ARelistenKeepsTheWatchesOfTheDirectoriesItKeeps) {
  for (const char* name : {"a", "b", "c"}) fs::create_directories(dir_ / name);
  StartEngine();
  CountingTask task;
  Engine::Handle* handle =
      engine_->AddListener(&task, {(dir_ / "a").string(), (dir_ / "b").string()});
  const std::map<ino_t, int> before = WatchedInodes();
  ASSERT_EQ(before.size(), 2u);
  engine_->Relisten(handle, {(dir_ / "a").string(), (dir_ / "c").string()});
  const std::map<ino_t, int> after = WatchedInodes();
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at(InodeOf(dir_ / "a")), before.at(InodeOf(dir_ / "a")));
  EXPECT_FALSE(after.contains(InodeOf(dir_ / "b")));
  EXPECT_TRUE(after.contains(InodeOf(dir_ / "c")));
  engine_->Remove(handle);
}

TEST_F(EngineTest, ARemovedDirectoryIsPolledUntilItIsBack) {
  EngineOptions options;
  options.rewatch_interval = milliseconds(5000);
  StartEngine(options);
  fs::create_directory(dir_ / "logs");
  CountingTask task;
  Engine::Handle* handle = engine_->Add(&task, {(dir_ / "logs" / "a.log").string()});
  engine_->Schedule(handle);
  ASSERT_TRUE(task.WaitForRuns(1));
  fs::remove_all(dir_ / "logs");
  ASSERT_TRUE(task.WaitForRuns(2));
  for (int i = 0; i < 100 && !engine_->Polled(handle); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_TRUE(engine_->Polled(handle));
  fs::create_directory(dir_ / "logs");
  // Counted before the clock moves: the look it causes may run at once.
  const int runs = task.runs();
  clock_.Advance(milliseconds(5000));
  ASSERT_TRUE(task.WaitForRuns(runs + 1));
  for (int i = 0; i < 100 && engine_->Polled(handle); ++i) std::this_thread::sleep_for(milliseconds(10));
  EXPECT_FALSE(engine_->Polled(handle));
  // Counted before the write: its run may come before the wait begins.
  const int before_write = task.runs();
  Write(dir_ / "logs" / "a.log", "x\n");
  EXPECT_TRUE(task.WaitForRuns(before_write + 1));
  engine_->Remove(handle);
}

TEST_F(EngineTest, ATaskNeverRunsOnTwoWorkersAtOnce) {
  EngineOptions options;
  options.workers = 4;
  StartEngine(options);
  CountingTask task;
  task.set_gated();
  Engine::Handle* handle = engine_->Add(&task, {(dir_ / "a.log").string()});
  engine_->Schedule(handle);
  ASSERT_TRUE(task.WaitUntilInside());
  // Asked again and again while it runs: the free workers must leave it be.
  for (int i = 0; i < 20; ++i) engine_->Schedule(handle);
  task.Open();
  ASSERT_TRUE(task.WaitForRuns(2));
  engine_->Remove(handle);
  EXPECT_FALSE(task.overlapped());
}

// A task whose run was slow (it waited on a peer) runs alone from then on:
// when a run of it blocks, it holds no other task back.
TEST_F(EngineTest, ATaskThatWasSlowRunsAloneAndHoldsNoOtherBack) {
  EngineOptions options;
  options.workers = 2;
  StartEngine(options);
  CountingTask slow, b, c;
  slow.set_slow_once(&clock_);
  Engine::Handle* slow_handle = engine_->Add(&slow, {(dir_ / "slow.log").string()});
  Engine::Handle* b_handle = engine_->Add(&b, {(dir_ / "b.log").string()});
  Engine::Handle* c_handle = engine_->Add(&c, {(dir_ / "c.log").string()});
  for (Engine::Handle* handle : {slow_handle, b_handle, c_handle}) engine_->Schedule(handle);
  // The tasks taken with the slow run are run all the same.
  ASSERT_TRUE(slow.WaitForRuns(1));
  ASSERT_TRUE(b.WaitForRuns(1));
  ASSERT_TRUE(c.WaitForRuns(1));

  slow.set_gated();
  for (Engine::Handle* handle : {slow_handle, b_handle, c_handle}) engine_->Schedule(handle);
  ASSERT_TRUE(slow.WaitUntilInside());
  EXPECT_TRUE(b.WaitForRuns(2));
  EXPECT_TRUE(c.WaitForRuns(2));
  EXPECT_EQ(slow.runs(), 1);
  slow.Open();
  EXPECT_TRUE(slow.WaitForRuns(2));
  for (Engine::Handle* handle : {slow_handle, b_handle, c_handle}) engine_->Remove(handle);
}

TEST_F(EngineTest, TheThreadCountDoesNotGrowWithTheFiles) {
  StartEngine();
  const size_t threads = ThreadCount();
  std::vector<std::unique_ptr<CountingTask>> tasks;
  std::vector<Engine::Handle*> handles;
  for (int i = 0; i < 1000; ++i) {
    tasks.push_back(std::make_unique<CountingTask>());
    handles.push_back(engine_->Add(tasks.back().get(), {(dir_ / ("f" + std::to_string(i) + ".log")).string()}));
    engine_->Schedule(handles.back());
  }
  for (auto& task : tasks) ASSERT_TRUE(task->WaitForRuns(1));
  EXPECT_EQ(ThreadCount(), threads);
  for (Engine::Handle* handle : handles) engine_->Remove(handle);
}

}  // namespace
}  // namespace vorpel::engine
