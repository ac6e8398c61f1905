#include "engine/engine.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "log/log.h"

namespace vorpel::engine {
namespace {

// A directory watch reports every write to every file in it by name, so one
// watch serves all the followed files of a directory.
constexpr uint32_t kDirMask = IN_MODIFY | IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                              IN_ATTRIB | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_MOVE_SELF |
                              IN_ONLYDIR;

// A run this long is a wait rather than work.
constexpr Clock::duration kSlowRun = std::chrono::milliseconds(20);

std::pair<std::string, std::string> SplitPath(const std::string& path) {
  const std::filesystem::path p(path);
  if (!p.has_parent_path()) return {std::string("."), p.filename().string()};
  return {p.parent_path().string(), p.filename().string()};
}

// Why a directory cannot be watched, in words an operator can act on: the
// kernel's texts for the inotify limits ("No space left on device", "Too
// many open files") point at the disk and the descriptors instead.
std::string WatchFailure(bool capped, int error, size_t max_watches) {
  if (capped) {
    return fmt::format("the agent's inotify_max_watches cap of {} directories is reached",
                       max_watches);
  }
  if (error == ENOSPC) {
    return "inotify watch limit reached (fs.inotify.max_user_watches; raise it with sysctl)";
  }
  return std::strerror(error);
}

}  // namespace

// Names from inotify events are looked up without building a string.
struct NameHash {
  using is_transparent = void;
  size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

struct Engine::DirWatch {
  int wd = -1;
  std::string dir;
  std::unordered_map<std::string, std::vector<Handle*>, NameHash, std::equal_to<>> names;
  // Told of every name that appears here.
  std::vector<Handle*> listeners;
};

class Engine::Handle {
 public:
  enum class RunState { kIdle, kQueued, kRunning, kRunningAgain };

  explicit Handle(Task* task) : task(task) {}

  Task* const task;
  // All under the engine's mutex.
  RunState run = RunState::kIdle;
  bool removed = false;
  bool has_timer = false;
  TimerMap::iterator timer;
  std::vector<std::string> paths;
  std::vector<std::pair<DirWatch*, std::string>> watched;
  // A listener's directories, and those of them watched, by the name given.
  std::vector<std::string> directories;
  std::unordered_map<std::string, DirWatch*> listening;
  std::vector<std::string> appeared;
  bool polled = false;
  bool path_changed = true;
  bool sibling_appeared = false;
  Clock::time_point coalesce_until{};
  // Its last run was slow: it is run in a batch of its own.
  bool runs_alone = false;
};

Engine::Engine(EngineOptions options) : options_(options), clock_(*options.clock) {}

Engine::~Engine() { Stop(); }

void Engine::Start() {
  std::lock_guard lock(mu_);
  if (loop_.joinable()) return;
  stopping_ = false;
  inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd_ < 0) {
    const int error = errno;
    static_cast<void>(log::Log().Warn(fmt::format(
        "inotify unavailable ({}): every followed file is polled",
        error == EMFILE ? "inotify instance limit reached (fs.inotify.max_user_instances)"
                        : std::strerror(error))));
  }
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  slack_ = clock_.Real() ? Clock::duration(options_.slack) : Clock::duration::zero();
  next_poll_ = clock_.Now() + options_.poll_interval;
  next_rewatch_ = clock_.Now() + options_.rewatch_interval;
  if (!clock_.Real()) advance_wake_ = clock_.OnAdvance([this] { WakeLoop(); });
  int workers = options_.workers;
  if (workers <= 0) workers = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  for (int i = 0; i < workers; ++i) workers_.emplace_back([this] { Work(); });
  loop_ = std::thread([this] { Loop(); });
}

void Engine::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!loop_.joinable()) return;
    stopping_ = true;
  }
  // Before the wake descriptor closes: a move of the clock must not reach it.
  if (advance_wake_) clock_.CancelOnAdvance(*std::exchange(advance_wake_, std::nullopt));
  WakeLoop();
  work_cv_.notify_all();
  loop_.join();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  std::lock_guard lock(mu_);
  for (auto& [name, watch] : dirs_) {
    if (inotify_fd_ >= 0) ::inotify_rm_watch(inotify_fd_, watch->wd);
  }
  if (inotify_fd_ >= 0) ::close(inotify_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  inotify_fd_ = wake_fd_ = -1;
  dirs_.clear();
  by_wd_.clear();
  listened_directories_ = 0;
}

void Engine::WakeLoop() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  static_cast<void>(::write(wake_fd_, &one, sizeof one));
}

Engine::Handle* Engine::Add(Task* task, const std::vector<std::string>& paths) {
  auto owned = std::make_unique<Handle>(task);
  Handle* handle = owned.get();
  std::lock_guard lock(mu_);
  handles_.emplace(handle, std::move(owned));
  handle->paths = paths;
  WatchLocked(handle);
  return handle;
}

void Engine::Rewatch(Handle* handle, const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (handle->removed || handle->paths == paths) return;
  UnwatchLocked(handle);
  handle->paths = paths;
  WatchLocked(handle);
}

Engine::Handle* Engine::AddListener(Task* task, const std::vector<std::string>& directories) {
  auto owned = std::make_unique<Handle>(task);
  Handle* handle = owned.get();
  std::lock_guard lock(mu_);
  handles_.emplace(handle, std::move(owned));
  handle->directories = directories;
  ListenLocked(handle);
  return handle;
}

void Engine::Relisten(Handle* handle, const std::vector<std::string>& directories) {
  std::lock_guard lock(mu_);
  if (handle->removed) return;
  if (handle->directories != directories) {
    const std::unordered_set<std::string_view> kept(directories.begin(), directories.end());
    for (auto it = handle->listening.begin(); it != handle->listening.end();) {
      if (kept.contains(it->first)) {
        ++it;
        continue;
      }
      RemoveListenerLocked(it->second, handle);
      it = handle->listening.erase(it);
    }
    handle->directories = directories;
  }
  ListenLocked(handle);
}

// Watches the listener's directories that are not watched for it yet.
void Engine::ListenLocked(Handle* handle) {
  if (inotify_fd_ < 0 || handle->listening.size() == handle->directories.size()) return;
  for (const std::string& dir : handle->directories) {
    if (handle->listening.contains(dir) || ListenCappedLocked(dir)) continue;
    DirWatch* watch = nullptr;
    if (!WatchDirLocked(dir, &watch)) continue;
    AddListenerLocked(watch, handle);
    handle->listening.emplace(dir, watch);
  }
}

// A directory watched for a listener already costs no more watches; past
// the cap, no other one is watched.
bool Engine::ListenCappedLocked(const std::string& dir) {
  const size_t cap = options_.max_listened_directories;
  if (cap == 0 || listened_directories_ < cap) return false;
  auto it = dirs_.find(dir);
  if (it != dirs_.end() && !it->second->listeners.empty()) return false;
  if (!std::exchange(listen_cap_said_, true)) {
    static_cast<void>(log::Log().Warn(fmt::format(
        "the max_watches cap of {} directories watched for patterns is reached: directories past "
        "it are not watched, and the files that appear there are found by the patterns' rescans",
        cap)));
  }
  return true;
}

// A listener is kept once for each name it gave the directory by.
void Engine::AddListenerLocked(DirWatch* watch, Handle* handle) {
  if (watch->listeners.empty()) ++listened_directories_;
  watch->listeners.push_back(handle);
}

void Engine::RemoveListenerLocked(DirWatch* watch, Handle* handle) {
  auto it = std::find(watch->listeners.begin(), watch->listeners.end(), handle);
  if (it == watch->listeners.end()) return;
  watch->listeners.erase(it);
  if (watch->listeners.empty()) --listened_directories_;
  ReleaseDirLocked(watch);
}

void Engine::Schedule(Handle* handle) {
  std::lock_guard lock(mu_);
  ScheduleLocked(handle);
}

void Engine::ScheduleLocked(Handle* handle) {
  switch (handle->run) {
    case Handle::RunState::kIdle:
      if (handle->removed) return;
      handle->run = Handle::RunState::kQueued;
      ready_.push_back(handle);
      work_cv_.notify_one();
      return;
    case Handle::RunState::kRunning:
      handle->run = Handle::RunState::kRunningAgain;
      return;
    case Handle::RunState::kQueued:
    case Handle::RunState::kRunningAgain:
      return;
  }
}

void Engine::Remove(Handle* handle) {
  std::unique_lock lock(mu_);
  handle->removed = true;
  if (handle->has_timer) timers_.erase(handle->timer);
  handle->has_timer = false;
  UnwatchLocked(handle);
  idle_cv_.wait(lock, [&] {
    return handle->run != Handle::RunState::kRunning &&
           handle->run != Handle::RunState::kRunningAgain;
  });
  // A queued handle is freed by the worker that takes it.
  if (handle->run == Handle::RunState::kIdle) handles_.erase(handle);
}

bool Engine::Busy(const Handle* handle) const {
  std::lock_guard lock(mu_);
  return handle->run == Handle::RunState::kRunning || handle->run == Handle::RunState::kRunningAgain;
}

bool Engine::Polled(const Handle* handle) const {
  std::lock_guard lock(mu_);
  return handle->polled;
}

void Engine::ChangedLocked(Handle* handle, bool content_only, Clock::time_point now) {
  if (handle->removed) return;
  // A change during a run is read by a run right after it: the timer the
  // running task is about to set would replace one set here.
  const bool running = handle->run == Handle::RunState::kRunning ||
                       handle->run == Handle::RunState::kRunningAgain;
  if (!content_only) {
    handle->path_changed = true;
  } else if (!running && now < handle->coalesce_until) {
    if (!handle->has_timer || handle->coalesce_until < handle->timer->first) {
      SetTimerLocked(handle, handle->coalesce_until);
    }
    return;
  }
  ScheduleLocked(handle);
}

// Past this many names not yet taken, a listener is told to look again
// instead: a burst of new files must not grow the engine without bound.
constexpr size_t kMostAppeared = 4096;

void Engine::AppearedLocked(const DirWatch& watch, std::string_view name) {
  for (Handle* handle : watch.listeners) {
    if (handle->removed) continue;
    if (handle->appeared.size() < kMostAppeared && !handle->path_changed) {
      std::string path = watch.dir;
      if (!path.ends_with('/')) path += '/';
      path += name;
      handle->appeared.push_back(std::move(path));
    } else {
      handle->appeared.clear();
      handle->path_changed = true;
    }
    ScheduleLocked(handle);
  }
}

// A name is at most 255 bytes, so looking up each of its beginnings costs
// little, however many files the directory holds.
void Engine::SiblingAppearedLocked(const DirWatch& watch, std::string_view name) {
  for (size_t length = 1; length < name.size(); ++length) {
    auto named = watch.names.find(name.substr(0, length));
    if (named == watch.names.end()) continue;
    for (Handle* handle : named->second) {
      if (handle->removed) continue;
      handle->sibling_appeared = true;
      ScheduleLocked(handle);
    }
  }
}

// A path whose directory cannot be watched (missing, or over the watch
// limit) is polled until the directory can be watched.
void Engine::WatchLocked(Handle* handle) {
  bool all_watched = inotify_fd_ >= 0;
  for (const std::string& path : handle->paths) {
    auto [dir, name] = SplitPath(path);
    DirWatch* watch = nullptr;
    if (inotify_fd_ < 0 || !WatchDirLocked(dir, &watch)) {
      all_watched = false;
      continue;
    }
    // A relative path and its resolved form name the same entry twice.
    const std::pair<DirWatch*, std::string> entry(watch, name);
    if (std::find(handle->watched.begin(), handle->watched.end(), entry) != handle->watched.end()) {
      continue;
    }
    watch->names[name].push_back(handle);
    handle->watched.push_back(entry);
  }
  handle->polled = !all_watched;
  if (handle->polled) polled_.insert(handle);
}

void Engine::UnwatchLocked(Handle* handle) {
  for (auto& [watch, name] : handle->watched) {
    auto it = watch->names.find(name);
    if (it == watch->names.end()) continue;
    std::erase(it->second, handle);
    if (it->second.empty()) watch->names.erase(it);
    ReleaseDirLocked(watch);
  }
  handle->watched.clear();
  for (auto& [dir, watch] : handle->listening) RemoveListenerLocked(watch, handle);
  handle->listening.clear();
  polled_.erase(handle);
  handle->polled = false;
}

// A directory nobody needs any more is no longer watched.
void Engine::ReleaseDirLocked(DirWatch* watch) {
  if (!watch->names.empty() || !watch->listeners.empty()) return;
  if (inotify_fd_ >= 0) ::inotify_rm_watch(inotify_fd_, watch->wd);
  by_wd_.erase(watch->wd);
  dirs_.erase(watch->dir);
}

bool Engine::WatchDirLocked(const std::string& dir, DirWatch** watch) {
  if (auto it = dirs_.find(dir); it != dirs_.end()) {
    *watch = it->second.get();
    return true;
  }
  const bool capped = options_.max_watches != 0 && dirs_.size() >= options_.max_watches;
  const int wd = capped ? -1 : ::inotify_add_watch(inotify_fd_, dir.c_str(), kDirMask);
  const int error = errno;
  if (wd < 0) {
    if ((capped || error != ENOENT) && unwatchable_.insert(dir).second) {
      static_cast<void>(
          log::Log().Warn(fmt::format("can't watch directory {}: {}; its files are polled", dir,
                                      WatchFailure(capped, error, options_.max_watches))));
    }
    return false;
  }
  unwatchable_.erase(dir);
  auto owned = std::make_unique<DirWatch>();
  owned->wd = wd;
  owned->dir = dir;
  *watch = owned.get();
  // inotify gives one descriptor per directory, also when it is reached by
  // another name; the first name keeps it.
  if (auto it = by_wd_.find(wd); it != by_wd_.end()) {
    *watch = it->second;
    return true;
  }
  by_wd_[wd] = owned.get();
  dirs_.emplace(dir, std::move(owned));
  return true;
}

// The directory itself went away: its files are polled, and watched again
// once it is back.
void Engine::DropDirLocked(int wd) {
  auto it = by_wd_.find(wd);
  if (it == by_wd_.end()) return;
  DirWatch* watch = it->second;
  std::vector<Handle*> handles;
  for (auto& [name, list] : watch->names) handles.insert(handles.end(), list.begin(), list.end());
  for (Handle* handle : handles) {
    std::erase_if(handle->watched, [&](const auto& entry) { return entry.first == watch; });
    handle->polled = true;
    handle->path_changed = true;
    polled_.insert(handle);
    ScheduleLocked(handle);
  }
  for (Handle* handle : watch->listeners) {
    // Looked up by its own name first: a listener of many directories is
    // not walked whole for each one that goes.
    auto named = handle->listening.find(watch->dir);
    if (named != handle->listening.end() && named->second == watch &&
        std::count(watch->listeners.begin(), watch->listeners.end(), handle) == 1) {
      handle->listening.erase(named);
    } else {
      std::erase_if(handle->listening, [&](const auto& entry) { return entry.second == watch; });
    }
    handle->path_changed = true;
    ScheduleLocked(handle);
  }
  if (!watch->listeners.empty()) --listened_directories_;
  ::inotify_rm_watch(inotify_fd_, wd);
  by_wd_.erase(it);
  dirs_.erase(watch->dir);
}

void Engine::SetTimerLocked(Handle* handle, Clock::time_point at) {
  if (handle->has_timer) {
    if (handle->timer->first == at) return;
    timers_.erase(handle->timer);
    handle->has_timer = false;
  }
  if (at == Clock::time_point::max() || handle->removed) return;
  handle->timer = timers_.emplace(at, handle);
  handle->has_timer = true;
  if (at + slack_ < loop_wakes_at_) WakeLoop();
}

Clock::time_point Engine::NextWakeLocked() const {
  Clock::time_point next = Clock::time_point::max();
  if (!timers_.empty()) next = timers_.begin()->first;
  if (!polled_.empty()) next = std::min(next, next_poll_);
  if (!polled_.empty() && inotify_fd_ >= 0) next = std::min(next, next_rewatch_);
  return next;
}

// With a real clock the loop wakes at most once per slack for changes and
// lets timers run up to a slack late, so that the changes and timers of many
// files are taken a batch at a time rather than one wake each.
void Engine::Loop() {
  std::vector<Handle*> due;
  const Clock::duration slack = slack_;
  Clock::time_point changes_read_at{};
  for (;;) {
    int timeout_ms;
    bool watch_changes = inotify_fd_ >= 0;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      const auto now = clock_.Now();
      Clock::time_point wake_at = NextWakeLocked();
      if (wake_at != Clock::time_point::max()) wake_at += slack;
      loop_wakes_at_ = wake_at;
      if (watch_changes && now < changes_read_at + slack) {
        watch_changes = false;
        wake_at = std::min(wake_at, changes_read_at + slack);
      }
      if (wake_at <= now) {
        timeout_ms = 0;
      } else if (wake_at == Clock::time_point::max() || !clock_.Real()) {
        timeout_ms = -1;
      } else {
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(wake_at - now);
        timeout_ms = static_cast<int>(std::min<int64_t>(wait.count(), 60'000));
      }
    }
    struct pollfd fds[2] = {{wake_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    const int nfds = watch_changes ? 2 : 1;
    if (::poll(fds, nfds, timeout_ms) < 0 && errno != EINTR) {
      static_cast<void>(log::Log().Error(fmt::format("file engine: poll: {}", std::strerror(errno))));
    }
    if (fds[0].revents & POLLIN) {
      uint64_t count;
      static_cast<void>(::read(wake_fd_, &count, sizeof count));
    }
    due.clear();
    if (nfds == 2 && (fds[1].revents & POLLIN)) {
      ReadEvents(due);
      changes_read_at = clock_.Now();
    }
    std::lock_guard lock(mu_);
    if (stopping_) return;
    for (Handle* handle : due) {
      if (!handle->removed) ScheduleLocked(handle);
    }
    const auto now = clock_.Now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      Handle* handle = timers_.begin()->second;
      timers_.erase(timers_.begin());
      handle->has_timer = false;
      ScheduleLocked(handle);
    }
    if (!polled_.empty() && now >= next_poll_) {
      for (Handle* handle : polled_) ScheduleLocked(handle);
      next_poll_ = now + options_.poll_interval;
    }
    if (now >= next_rewatch_) {
      next_rewatch_ = now + options_.rewatch_interval;
      const std::vector<Handle*> retry(polled_.begin(), polled_.end());
      for (Handle* handle : retry) {
        UnwatchLocked(handle);
        WatchLocked(handle);
        handle->path_changed = true;
        ScheduleLocked(handle);
      }
    }
  }
}

void Engine::ReadEvents(std::vector<Handle*>& due) {
  alignas(struct inotify_event) char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(inotify_fd_, buffer, sizeof buffer);
    if (n <= 0) return;
    std::lock_guard lock(mu_);
    const Clock::time_point now = clock_.Now();
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const struct inotify_event*>(buffer + at);
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      if (event->mask & IN_Q_OVERFLOW) {
        // Changes were lost: every file looks at itself again.
        for (auto& [handle, owned] : handles_) {
          handle->path_changed = true;
          due.push_back(handle);
        }
        continue;
      }
      if (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        DropDirLocked(event->wd);
        continue;
      }
      auto it = by_wd_.find(event->wd);
      if (it == by_wd_.end() || event->len == 0) continue;
      if ((event->mask & (IN_CREATE | IN_MOVED_TO)) && !it->second->listeners.empty()) {
        AppearedLocked(*it->second, event->name);
      }
      auto named = it->second->names.find(std::string_view(event->name));
      if (named == it->second->names.end()) {
        if (event->mask & (IN_CREATE | IN_MOVED_TO)) SiblingAppearedLocked(*it->second, event->name);
        continue;
      }
      const bool content_only = (event->mask & ~(IN_MODIFY | IN_CLOSE_WRITE)) == 0;
      for (Handle* handle : named->second) ChangedLocked(handle, content_only, now);
    }
  }
}

// A worker takes a share of the ready tasks at once and gives them back
// together, so that the engine's lock is taken twice a batch rather than
// several times a run. The share keeps the other workers busy too. A run
// that takes long (one waiting for a broker's answer, say) must not hold the
// rest of its batch: they go back to the queue for the other workers, and
// that task runs alone until a run of it is quick again.
void Engine::Work() {
  std::vector<Running> batch;
  std::unique_lock lock(mu_);
  for (;;) {
    work_cv_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
    if (stopping_) return;
    TakeReadyLocked(batch);
    if (batch.empty()) continue;
    lock.unlock();
    size_t ran = 0;
    Clock::time_point ended = clock_.Now();
    while (ran < batch.size()) {
      Running& running = batch[ran++];
      const Clock::time_point started = ended;
      running.next = running.handle->task->Run(running.turn);
      ended = clock_.Now();
      running.slow = ended - started >= kSlowRun;
      if (running.slow) break;
    }
    const Clock::time_point now = clock_.Now();
    lock.lock();
    GiveBackLocked(batch, ran);
    for (size_t i = 0; i < ran; ++i) FinishRunLocked(batch[i], now);
  }
}

void Engine::TakeReadyLocked(std::vector<Running>& batch) {
  constexpr size_t kMostPerBatch = 32;
  const size_t share = (ready_.size() + workers_.size() - 1) / workers_.size();
  const size_t count = std::clamp<size_t>(share, 1, kMostPerBatch);
  batch.clear();
  while (batch.size() < count && !ready_.empty()) {
    Handle* handle = ready_.front();
    if (handle->runs_alone && !batch.empty()) return;
    ready_.pop_front();
    if (handle->removed) {
      handles_.erase(handle);
      continue;
    }
    handle->run = Handle::RunState::kRunning;
    Turn turn;
    turn.path_changed = std::exchange(handle->path_changed, false) || handle->polled;
    turn.coalesce_until = handle->coalesce_until;
    turn.sibling_appeared = std::exchange(handle->sibling_appeared, false);
    turn.appeared = std::move(handle->appeared);
    handle->appeared.clear();
    batch.push_back({handle, std::move(turn), Clock::time_point::max(), false});
    if (handle->runs_alone) return;
  }
}

// The tasks of a batch that were not run go back to the front of the queue,
// in their order, as if never taken.
void Engine::GiveBackLocked(const std::vector<Running>& batch, size_t ran) {
  if (ran == batch.size()) return;
  for (size_t i = batch.size(); i-- > ran;) {
    Handle* handle = batch[i].handle;
    handle->path_changed = handle->path_changed || batch[i].turn.path_changed;
    handle->sibling_appeared = handle->sibling_appeared || batch[i].turn.sibling_appeared;
    handle->appeared.insert(handle->appeared.begin(), batch[i].turn.appeared.begin(),
                            batch[i].turn.appeared.end());
    handle->run = Handle::RunState::kQueued;
    ready_.push_front(handle);
    if (handle->removed) idle_cv_.notify_all();
  }
  work_cv_.notify_all();
}

void Engine::FinishRunLocked(const Running& ran, Clock::time_point now) {
  Handle* handle = ran.handle;
  handle->coalesce_until = ran.turn.coalesce_until;
  handle->runs_alone = ran.slow;
  const bool again = handle->run == Handle::RunState::kRunningAgain || ran.next <= now;
  handle->run = Handle::RunState::kIdle;
  if (again && !handle->removed) {
    SetTimerLocked(handle, Clock::time_point::max());
    ScheduleLocked(handle);
  } else {
    SetTimerLocked(handle, ran.next);
  }
  if (handle->removed) idle_cv_.notify_all();
}

}  // namespace vorpel::engine
