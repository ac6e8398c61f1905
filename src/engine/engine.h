// The file engine: every followed file of the process on a few threads. One
// loop thread turns inotify events, the polling of files that cannot be
// watched, and timers into work; a fixed pool of workers runs that work. A
// file is a passive Task that the engine runs on one worker at a time, when
// one of its paths changed, when the time it asked for has come, or when it
// was scheduled. The thread count does not grow with the number of files.
//
// Threads: the Engine owns its loop thread and its workers; Start starts
// them and Stop (or the destructor) ends and joins them. Tasks run on the
// workers. Every other call may come from any thread, a task's own Run
// included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "engine/clock.h"
#include "utils/status.h"

namespace vorpel::engine {

// What the engine tells a task as it runs it, and what the task asks of the
// engine until its next run. Passed in and out of the run, so a run takes
// the engine's lock only before and after it.
struct Turn {
  // Whether, since the last run, a directory entry of the task's paths may
  // have changed (a rename, a deletion, a new file), rather than only the
  // content of the file it names. Always true for polled tasks and after any
  // event that was lost.
  bool path_changed = false;
  // Until then, a change of the content of the task's file runs the task at
  // this time instead of at once, so that the changes of a busy file are
  // taken together. Changes of its directory entry still run it at once.
  Clock::time_point coalesce_until{};
  // Whether, since the last run, a new name that begins with the name of one
  // of the task's paths appeared beside it: a copy or an older generation
  // that a rotation makes, which may truncate the file in a moment.
  bool sibling_appeared = false;
  // For a task that listens to directories: the paths of the names that
  // appeared in them (created or moved in) since the last run, in order.
  // When too many came to keep, or events were lost, or a directory went
  // away, this is empty and path_changed is set: the task looks again.
  std::vector<std::string> appeared;
};

class Task {
 public:
  virtual ~Task() = default;
  // Runs on a worker, never on two at once for one task. Returns when the
  // task wants to run again without a change: now or earlier to be run again
  // after the tasks already waiting, time_point::max() for never.
  virtual Clock::time_point Run(Turn& turn) = 0;
};

struct EngineOptions {
  Clock* clock = &RealClock();
  // 0 takes the number of cores, at most 4.
  int workers = 0;
  // How often a file that cannot be watched is looked at.
  std::chrono::milliseconds poll_interval{250};
  // How often the engine tries again to watch what it could not.
  std::chrono::milliseconds rewatch_interval{5000};
  // The most directories watched at once; 0 for as many as the kernel
  // allows. Files in further directories are polled.
  size_t max_watches = 0;
  // The most directories watched for listeners, all of them together; 0 for
  // no cap of its own. Listeners look for what the others would tell them.
  size_t max_listened_directories = 0;
  // How late a change or a timer may be taken, so that those of many files
  // are taken together.
  std::chrono::milliseconds slack{50};
};

class Engine {
 public:
  class Handle;

  explicit Engine(EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  void Start();
  // Tasks not yet run stay unrun; a running one finishes first.
  void Stop();

  // Registers a task, to be run whenever a file at one of `paths` changes,
  // and first when scheduled. The task must outlive its Remove.
  Handle* Add(Task* task, const std::vector<std::string>& paths);
  // Replaces the paths whose changes run the task.
  void Rewatch(Handle* handle, const std::vector<std::string>& paths);
  // Registers a task to be run whenever a name appears in one of
  // `directories`, and first when scheduled. A directory that cannot be
  // watched, or one past max_listened_directories, is left out (logged
  // once); the task finds what it holds by looking itself.
  Handle* AddListener(Task* task, const std::vector<std::string>& directories);
  // Replaces the directories a listener is told about. The watches of those
  // it keeps stay as they are, so nothing that appears there meanwhile is
  // missed; the ones left out before are tried again, also when the list is
  // unchanged.
  void Relisten(Handle* handle, const std::vector<std::string>& directories);
  // Runs the task soon; once more after its current run if it is running.
  void Schedule(Handle* handle);
  // After Remove returns the task is not running and never runs again.
  void Remove(Handle* handle);
  // Whether the task is running, or taken by a worker to run: Remove waits
  // for that run, so a task that removes another must not while it is, as
  // the other may be taken with it and run after it on the same worker.
  bool Busy(const Handle* handle) const;
  // Whether a change of the task's paths is noticed only by polling.
  bool Polled(const Handle* handle) const;
  size_t Workers() const { return workers_.size(); }

 private:
  struct DirWatch;
  using TimerMap = std::multimap<Clock::time_point, Handle*>;

  struct Running {
    Handle* handle;
    Turn turn;
    Clock::time_point next;
    bool slow;
  };

  void Loop();
  void Work();
  void TakeReadyLocked(std::vector<Running>& batch);
  void GiveBackLocked(const std::vector<Running>& batch, size_t ran);
  void FinishRunLocked(const Running& ran, Clock::time_point now);
  void ReadEvents(std::vector<Handle*>& due);
  void WatchLocked(Handle* handle);
  void UnwatchLocked(Handle* handle);
  bool WatchDirLocked(const std::string& dir, DirWatch** watch);
  void DropDirLocked(int wd);
  void ScheduleLocked(Handle* handle);
  void SetTimerLocked(Handle* handle, Clock::time_point at);
  void ChangedLocked(Handle* handle, bool content_only, Clock::time_point now);
  void SiblingAppearedLocked(const DirWatch& watch, std::string_view name);
  void AppearedLocked(const DirWatch& watch, std::string_view name);
  void ListenLocked(Handle* handle);
  bool ListenCappedLocked(const std::string& dir);
  void AddListenerLocked(DirWatch* watch, Handle* handle);
  void RemoveListenerLocked(DirWatch* watch, Handle* handle);
  void ReleaseDirLocked(DirWatch* watch);
  Clock::time_point NextWakeLocked() const;
  void WakeLoop();

  const EngineOptions options_;
  Clock& clock_;
  // This engine's wake on a manual clock's moves, while it runs.
  std::optional<uint64_t> advance_wake_;
  int inotify_fd_ = -1;
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable idle_cv_;
  std::deque<Handle*> ready_;
  TimerMap timers_;
  std::unordered_map<Handle*, std::unique_ptr<Handle>> handles_;
  std::unordered_map<std::string, std::unique_ptr<DirWatch>> dirs_;
  std::unordered_map<int, DirWatch*> by_wd_;
  std::set<Handle*> polled_;
  std::set<std::string> unwatchable_;  // directories already reported once
  size_t listened_directories_ = 0;    // watches with a listener
  bool listen_cap_said_ = false;
  Clock::time_point next_poll_;
  Clock::time_point next_rewatch_;
  // When the loop wakes at the latest, slack included.
  Clock::time_point loop_wakes_at_ = Clock::time_point::max();
  Clock::duration slack_{};
  bool stopping_ = false;

  std::thread loop_;
  std::vector<std::thread> workers_;
};

}  // namespace vorpel::engine
