#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "tail/watch/watch.h"

namespace vorpel::tail {
namespace {

class InotifyFileWatcher : public FileWatcher {
 public:
  explicit InotifyFileWatcher(std::string_view path) : filename_(CleanPath(path)) {}
  ~InotifyFileWatcher() override { Stop(); }

  Status BlockUntilExists(const Lifecycle& lifecycle) override;
  Result<std::shared_ptr<FileChanges>> ChangeEvents(const Lifecycle& lifecycle,
                                                    int64_t position,
                                                    FileIdentity file) override;
  void Stop() override {
    task_stop_.request_stop();
    if (task_.joinable()) task_.join();
  }
  int64_t Size() const override { return size_.load(); }

 private:
  enum class Look { kSame, kGone };

  void WatchFile(std::stop_token stop, std::shared_ptr<EventQueue> queue,
                 std::shared_ptr<FileChanges> changes, FileIdentity file);
  Look LookAtFile(FileIdentity file, int64_t previous, bool first, FileChanges& changes);

  const std::string filename_;
  std::atomic<int64_t> size_{0};
  std::stop_source task_stop_;
  std::thread task_;
};

Status InotifyFileWatcher::BlockUntilExists(const Lifecycle& lifecycle) {
  auto queue = WatchCreate(filename_);
  if (!queue.ok()) return queue.status();
  struct Withdrawal {
    const std::string& path;
    std::shared_ptr<EventQueue> queue;
    ~Withdrawal() { (void)RemoveWatchCreate(path, queue); }
  } withdrawal{filename_, *queue};

  struct stat st;
  if (::stat(filename_.c_str(), &st) == 0) return Status::OK();
  if (errno != ENOENT) {
    return Status::Error(fmt::format("stat {}: {}", filename_, std::strerror(errno)));
  }
  WatchEvent event;
  // Events arrive only for exactly this path, so any of them means it was
  // created (or touched again); the opener finds out which.
  switch ((*queue)->Receive(lifecycle.DyingToken(), event)) {
    case EventQueue::Received::kEvent:
      return Status::OK();
    case EventQueue::Received::kClosed:
      return Status::Error("inotify watcher has been closed");
    case EventQueue::Received::kStopped:
      break;
  }
  return Lifecycle::ErrDying();
}

Result<std::shared_ptr<FileChanges>> InotifyFileWatcher::ChangeEvents(const Lifecycle& lifecycle,
                                                                      int64_t position,
                                                                      FileIdentity file) {
  Stop();
  auto changes = std::make_shared<FileChanges>();
  auto queue = Watch(filename_);
  if (!queue.ok()) {
    // Gone between the owner's last read and the watch: that is a deletion,
    // not a failure of the watch.
    struct stat st;
    if (::stat(filename_.c_str(), &st) != 0 && errno == ENOENT) {
      changes->NotifyDeleted();
      return changes;
    }
    return queue.status();
  }
  size_ = position;
  task_stop_ = std::stop_source();
  task_ = std::thread([this, token = lifecycle.DyingToken(), queue = *queue, changes, file] {
    // Either the owner's stop or the next ChangeEvents ends this watch.
    std::stop_callback link(token, [this] { task_stop_.request_stop(); });
    WatchFile(task_stop_.get_token(), queue, changes, file);
    (void)RemoveWatch(filename_, queue);
  });
  return changes;
}

// The file may have changed, or the path been replaced, between the owner's
// last read and the kernel watch: no event would ever tell, so look first.
void InotifyFileWatcher::WatchFile(std::stop_token stop, std::shared_ptr<EventQueue> queue,
                                   std::shared_ptr<FileChanges> changes, FileIdentity file) {
  if (LookAtFile(file, size_.load(), true, *changes) == Look::kGone) return;
  while (true) {
    int64_t previous = size_.load();
    WatchEvent event;
    if (queue->Receive(stop, event) != EventQueue::Received::kEvent) return;
    if (event.op & (WatchEvent::kChmod | WatchEvent::kWrite)) {
      if (LookAtFile(file, previous, false, *changes) == Look::kGone) return;
    } else if (event.op & (WatchEvent::kRemove | WatchEvent::kRename)) {
      changes->NotifyDeleted();
      return;
    }
  }
}

// An attribute change is also what the kernel reports when the open file is
// unlinked, or replaced by a rename over its path: those are deletions. An
// attribute change on the same file that is still there is handled like a
// write, which at worst makes the owner look for data that is not there.
InotifyFileWatcher::Look InotifyFileWatcher::LookAtFile(FileIdentity file, int64_t previous,
                                                        bool first, FileChanges& changes) {
  struct stat st;
  if (::stat(filename_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      changes.NotifyDeleted();
      return Look::kGone;
    }
    Fatalf("Failed to stat file {}: {}", filename_, std::strerror(errno));
  }
  if (FileIdentity{st.st_dev, st.st_ino} != file) {
    changes.NotifyDeleted();
    return Look::kGone;
  }
  size_ = st.st_size;
  if (previous > 0 && previous > st.st_size) {
    changes.NotifyTruncated();
  } else if (!first || st.st_size != previous) {
    changes.NotifyModified();
  }
  return Look::kSame;
}

}  // namespace

std::unique_ptr<FileWatcher> NewInotifyFileWatcher(std::string_view path) {
  return std::make_unique<InotifyFileWatcher>(path);
}

}  // namespace vorpel::tail
