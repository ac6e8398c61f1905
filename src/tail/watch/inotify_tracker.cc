#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <unordered_map>
#include <vector>

#include "tail/watch/watch.h"

namespace vorpel::tail {
namespace {

constexpr uint32_t kWatchMask = IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_CREATE |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
constexpr std::chrono::milliseconds kRoundGap{20};

uint32_t OperationBits(uint32_t mask) {
  uint32_t op = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) op |= WatchEvent::kCreate;
  if (mask & IN_MODIFY) op |= WatchEvent::kWrite;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) op |= WatchEvent::kRemove;
  if (mask & (IN_MOVE_SELF | IN_MOVED_FROM)) op |= WatchEvent::kRename;
  if (mask & IN_ATTRIB) op |= WatchEvent::kChmod;
  return op;
}

class Tracker {
 public:
  Tracker() {
    fd_ = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd_ < 0 || wake_fd_ < 0) Fatal("failed to create Watcher");
    service_ = std::thread([this] { Run(); });
  }

  ~Tracker() {
    uint64_t one = 1;
    ssize_t ignored = ::write(wake_fd_, &one, sizeof one);
    (void)ignored;
    service_.join();
    std::lock_guard lock(mu_);
    for (auto& [path, subs] : subscribers_) {
      for (auto& sub : subs) sub.sink->OnClosed();
    }
    ::close(fd_);
    ::close(wake_fd_);
  }

  int descriptor() const { return fd_; }

  Status Register(std::string_view path, bool create, std::shared_ptr<WatchSink> sink) {
    std::string file = CleanPath(path);
    std::string watched = create ? ParentDir(file) : file;
    std::lock_guard lock(mu_);
    KernelWatch& watch = watches_[watched];
    if (watch.wd < 0) {
      int wd = ::inotify_add_watch(fd_, watched.c_str(), kWatchMask);
      if (wd < 0) {
        Status error =
            Status::Error(fmt::format("inotify_add_watch {}: {}", watched, std::strerror(errno)));
        if (watch.count == 0) watches_.erase(watched);
        return error;
      }
      watch.wd = wd;
      paths_[wd].path = watched;
    }
    ++watch.count;
    subscribers_[file].push_back(Subscription{std::move(sink), create});
    // A new kernel watch, or a first registration of the watched path itself.
    auto own = subscribers_.find(watched);
    paths_[watch.wd].own = own == subscribers_.end() ? nullptr : &own->second;
    return Status::OK();
  }

  // A sink that is no longer registered (already withdrawn, or closed by a
  // shutdown) is ignored, so that no count is decremented twice. A null sink
  // withdraws the latest registration of its kind.
  Status Withdraw(std::string_view path, bool create, const WatchSink* sink) {
    std::string file = CleanPath(path);
    std::string watched = create ? ParentDir(file) : file;
    std::lock_guard lock(mu_);
    auto subs = subscribers_.find(file);
    if (subs == subscribers_.end()) return Status::OK();
    auto& list = subs->second;
    auto it = list.end();
    for (auto s = list.begin(); s != list.end(); ++s) {
      if (s->create == create && (sink == nullptr || s->sink.get() == sink)) it = s;
    }
    if (it == list.end()) return Status::OK();
    list.erase(it);
    if (list.empty()) {
      ForgetOwnSubscribers(file);
      subscribers_.erase(subs);
    }
    return Release(watched);
  }

  int Count(std::string_view watched) {
    std::lock_guard lock(mu_);
    auto it = watches_.find(CleanPath(watched));
    return it == watches_.end() ? 0 : it->second.count;
  }

 private:
  struct KernelWatch {
    int wd = -1;  // -1 once the kernel dropped it
    int count = 0;
  };
  struct Subscription {
    std::shared_ptr<WatchSink> sink;
    bool create;
  };
  struct WatchedPath {
    std::string path;
    // The registrations of the watched path itself, in subscribers_, which
    // hear the events of this watch that name no file; null while there are
    // none. Most events are of that kind, and looking the path up for each
    // of them cost more than the rest of the tracker's work.
    std::vector<Subscription>* own = nullptr;
  };

  void ForgetOwnSubscribers(const std::string& file) {
    auto watch = watches_.find(file);
    if (watch == watches_.end() || watch->second.wd < 0) return;
    auto path = paths_.find(watch->second.wd);
    if (path != paths_.end()) path->second.own = nullptr;
  }

  // The kernel watch is removed while holding mu_: released first, a
  // registration racing in could be handed the same watch descriptor just
  // before its removal and be left without events.
  Status Release(const std::string& watched) {
    auto it = watches_.find(watched);
    if (it == watches_.end()) return Status::OK();
    if (--it->second.count > 0) return Status::OK();
    int wd = it->second.wd;
    watches_.erase(it);
    if (wd < 0) return Status::OK();
    paths_.erase(wd);
    if (::inotify_rm_watch(fd_, wd) != 0) {
      return Status::Error(fmt::format("inotify_rm_watch {}: {}", watched, std::strerror(errno)));
    }
    return Status::OK();
  }

  // Events are taken in rounds at most kRoundGap apart: with many files
  // each written now and then, taking every event as it comes would wake
  // this thread once per write, which costs far more than the look at the
  // file that the event asks for.
  void Run() {
    alignas(inotify_event) char buffer[64 * 1024];
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    while (true) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) LogError(errno);
        continue;
      }
      if (fds[1].revents) return;
      ReadEvents(buffer, sizeof buffer);
      if (::poll(&fds[1], 1, kRoundGap.count()) > 0) return;
    }
  }

  void ReadEvents(char* buffer, size_t size) {
    while (true) {
      ssize_t n = ::read(fd_, buffer, size);
      if (n < 0) {
        if (errno != EINTR && errno != EAGAIN) LogError(errno);
        if (errno != EINTR) return;
        continue;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        Handle(*event);
      }
    }
  }

  void LogError(int error) {
    DefaultLogger()->Printf("Error in Watcher Error channel: {}", std::strerror(error));
  }

  // Sinks are called with mu_ held, so that a withdrawn registration hears
  // nothing more once Withdraw returns.
  void Handle(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      ResyncAll();
      return;
    }
    std::lock_guard lock(mu_);
    auto it = paths_.find(event.wd);
    if (it == paths_.end()) return;
    if (event.mask & IN_IGNORED) {
      // The kernel dropped the watch (its file is gone); a later
      // registration of the path must add a new one.
      auto watch = watches_.find(it->second.path);
      if (watch != watches_.end() && watch->second.wd == event.wd) watch->second.wd = -1;
      paths_.erase(it);
      return;
    }
    const uint32_t op = OperationBits(event.mask);
    if (op == 0) return;
    if (event.len > 0) {
      DispatchLocked(WatchEvent{CleanPath(it->second.path + "/" + event.name), op});
    } else if (it->second.own != nullptr) {
      const WatchEvent own_event{it->second.path, op};
      for (auto& sub : *it->second.own) sub.sink->OnEvent(own_event);
    }
  }

  // Events were lost: every registration is told to look at its file again,
  // which is what an attribute change makes a change watcher do.
  void ResyncAll() {
    std::lock_guard lock(mu_);
    for (auto& [path, subs] : subscribers_) {
      for (auto& sub : subs) sub.sink->OnEvent(WatchEvent{path, WatchEvent::kChmod});
    }
  }

  void DispatchLocked(const WatchEvent& event) {
    auto it = subscribers_.find(event.path);
    if (it == subscribers_.end()) return;
    for (auto& sub : it->second) sub.sink->OnEvent(event);
  }

  int fd_ = -1;
  int wake_fd_ = -1;
  std::mutex mu_;
  std::map<std::string, KernelWatch> watches_;  // by watched path
  std::unordered_map<int, WatchedPath> paths_;  // by descriptor
  // By file path; elements stay where they are, which WatchedPath::own needs.
  std::unordered_map<std::string, std::vector<Subscription>> subscribers_;
  std::thread service_;
};

// The one tracker of the process, created on first use. Its holder's
// destructor stops the service thread at process exit.
struct TrackerHolder {
  std::mutex mu;
  std::shared_ptr<Tracker> tracker;
  ~TrackerHolder() { tracker.reset(); }
};

TrackerHolder& Holder() {
  static TrackerHolder holder;
  return holder;
}

std::shared_ptr<Tracker> Existing() {
  TrackerHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  return holder.tracker;
}

Status Withdraw(std::string_view path, bool create, const WatchSink* sink) {
  std::shared_ptr<Tracker> tracker = Existing();
  return tracker ? tracker->Withdraw(path, create, sink) : Status::OK();
}

std::shared_ptr<Tracker> Shared() {
  TrackerHolder& holder = Holder();
  std::lock_guard lock(holder.mu);
  if (!holder.tracker) holder.tracker = std::make_shared<Tracker>();
  return holder.tracker;
}

}  // namespace

Status Watch(std::string_view path, std::shared_ptr<WatchSink> sink) {
  return Shared()->Register(path, false, std::move(sink));
}

Status WatchCreate(std::string_view path, std::shared_ptr<WatchSink> sink) {
  return Shared()->Register(path, true, std::move(sink));
}

Status RemoveWatch(std::string_view path, const WatchSink* sink) {
  return Withdraw(path, false, sink);
}

Status RemoveWatchCreate(std::string_view path, const WatchSink* sink) {
  return Withdraw(path, true, sink);
}

Status Cleanup(std::string_view path) { return Withdraw(path, false, nullptr); }

int WatchCount(std::string_view watched_path) {
  std::shared_ptr<Tracker> tracker = Existing();
  return tracker ? tracker->Count(watched_path) : 0;
}

int TrackerDescriptor() {
  std::shared_ptr<Tracker> tracker = Existing();
  return tracker ? tracker->descriptor() : -1;
}

void ShutdownTracker() {
  std::shared_ptr<Tracker> tracker;
  {
    TrackerHolder& holder = Holder();
    std::lock_guard lock(holder.mu);
    tracker.swap(holder.tracker);
  }
  tracker.reset();
}

}  // namespace vorpel::tail
