#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "tail/watch/watch.h"

namespace vorpel::tail {
namespace {

// Wakes a tailer waiting for its path to appear. Events arrive only for
// exactly that path, so any of them means it was created (or touched again);
// the opener finds out which.
class CreationSink : public WatchSink {
 public:
  enum class Outcome { kEvent, kClosed, kStopped };

  void OnEvent(const WatchEvent&) override { Set(event_); }
  void OnClosed() override { Set(closed_); }

  Outcome Wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, stop, [this] { return event_ || closed_; });
    if (event_) return Outcome::kEvent;
    return closed_ ? Outcome::kClosed : Outcome::kStopped;
  }

 private:
  void Set(bool& flag) {
    std::lock_guard lock(mu_);
    flag = true;
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  bool event_ = false;
  bool closed_ = false;
};

// Turns the events of one open file into notifications. Runs on the
// tracker's thread, apart from the first look, which the watcher takes
// itself once registered: the file may have changed, or the path been
// replaced, between the owner's last read and the kernel watch, and no event
// would ever tell.
//
// While the owner is busy or pausing between reads it would not act on a
// notification anyway, so a write or an attribute change then only marks a
// look as due, and the owner takes it on its own thread when it next waits:
// one look per wait however many events came in between.
//
// A write can only have changed the file's size, which the owner's descriptor
// tells without walking the path; only an attribute change, which is also
// what an unlink or a rename over the path looks like, needs the path.
class ChangeSink : public WatchSink, public std::enable_shared_from_this<ChangeSink> {
 public:
  ChangeSink(std::string filename, FileIdentity file, int fd, std::atomic<int64_t>& size)
      : filename_(std::move(filename)), file_(file), fd_(fd), size_(size) {}

  const std::shared_ptr<FileChanges>& changes() const { return changes_; }

  void Start() {
    std::weak_ptr<ChangeSink> self = weak_from_this();
    changes_->SetWaitHooks(
        [self] {
          if (auto sink = self.lock()) sink->OwnerWaits();
        },
        [self] {
          if (auto sink = self.lock()) sink->OwnerWaited();
        });
    std::lock_guard lock(mu_);
    Look(LookAt::kPath, true);
  }

  void OnEvent(const WatchEvent& event) override {
    std::lock_guard lock(mu_);
    if (gone_) return;
    if (event.op & (WatchEvent::kRemove | WatchEvent::kRename)) {
      Gone();
      return;
    }
    LookAt wanted = LookAt::kNothing;
    if (event.op & WatchEvent::kWrite) wanted = LookAt::kSize;
    if (event.op & WatchEvent::kChmod) wanted = LookAt::kPath;
    if (wanted == LookAt::kNothing) return;
    due_ = std::max(due_, wanted);
    if (owner_waiting_) TakeDueLook();
  }

  void OnClosed() override {}

 private:
  // Ordered: a look at the path tells everything a look at the size does.
  enum class LookAt { kNothing, kSize, kPath };

  void OwnerWaits() {
    std::lock_guard lock(mu_);
    owner_waiting_ = true;
    TakeDueLook();
  }

  void OwnerWaited() {
    std::lock_guard lock(mu_);
    owner_waiting_ = false;
  }

  void TakeDueLook() {
    const LookAt due = std::exchange(due_, LookAt::kNothing);
    if (due != LookAt::kNothing) Look(due, false);
  }

  void Gone() {
    gone_ = true;
    changes_->NotifyDeleted();
  }

  // An attribute change on the same file that is still there is handled like
  // a write, which at worst makes the owner look for data that is not there.
  void Look(LookAt what, bool first) {
    if (gone_) return;
    const int64_t previous = size_.load();
    struct stat st;
    const bool by_descriptor = what == LookAt::kSize && fd_ >= 0 && ::fstat(fd_, &st) == 0;
    if (!by_descriptor) {
      if (::stat(filename_.c_str(), &st) != 0) {
        if (errno == ENOENT) return Gone();
        Fatalf("Failed to stat file {}: {}", filename_, std::strerror(errno));
      }
      if (FileIdentity{st.st_dev, st.st_ino} != file_) return Gone();
    }
    size_ = st.st_size;
    if (previous > 0 && previous > st.st_size) {
      changes_->NotifyTruncated();
    } else if (!first || st.st_size != previous) {
      changes_->NotifyModified();
    }
  }

  const std::string filename_;
  const FileIdentity file_;
  const int fd_;
  std::atomic<int64_t>& size_;
  const std::shared_ptr<FileChanges> changes_ = std::make_shared<FileChanges>();
  std::mutex mu_;
  bool gone_ = false;
  bool owner_waiting_ = false;
  LookAt due_ = LookAt::kNothing;
};

class InotifyFileWatcher : public FileWatcher {
 public:
  explicit InotifyFileWatcher(std::string_view path) : filename_(CleanPath(path)) {}
  ~InotifyFileWatcher() override { Stop(); }

  Status BlockUntilExists(const Lifecycle& lifecycle) override;
  Result<std::shared_ptr<FileChanges>> ChangeEvents(const Lifecycle& lifecycle, int64_t position,
                                                    FileIdentity file, int fd) override;
  // The sink refers to size_, so it must hear nothing more once this
  // returns; withdrawing the registration makes sure of that.
  void Stop() override {
    if (!sink_) return;
    (void)RemoveWatch(filename_, sink_.get());
    sink_.reset();
  }
  int64_t Size() const override { return size_.load(); }

 private:
  const std::string filename_;
  std::atomic<int64_t> size_{0};
  std::shared_ptr<ChangeSink> sink_;
};

Status InotifyFileWatcher::BlockUntilExists(const Lifecycle& lifecycle) {
  auto sink = std::make_shared<CreationSink>();
  if (Status watched = WatchCreate(filename_, sink); !watched.ok()) return watched;
  struct Withdrawal {
    const std::string& path;
    const WatchSink* sink;
    ~Withdrawal() { (void)RemoveWatchCreate(path, sink); }
  } withdrawal{filename_, sink.get()};

  struct stat st;
  if (::stat(filename_.c_str(), &st) == 0) return Status::OK();
  if (errno != ENOENT) {
    return Status::Error(fmt::format("stat {}: {}", filename_, std::strerror(errno)));
  }
  switch (sink->Wait(lifecycle.DyingToken())) {
    case CreationSink::Outcome::kEvent:
      return Status::OK();
    case CreationSink::Outcome::kClosed:
      return Status::Error("inotify watcher has been closed");
    case CreationSink::Outcome::kStopped:
      break;
  }
  return Lifecycle::ErrDying();
}

// The owner's lifecycle needs no link here: nothing waits on its behalf, and
// the owner stops the watch itself.
Result<std::shared_ptr<FileChanges>> InotifyFileWatcher::ChangeEvents(const Lifecycle&,
                                                                      int64_t position,
                                                                      FileIdentity file, int fd) {
  Stop();
  size_ = position;
  auto sink = std::make_shared<ChangeSink>(filename_, file, fd, size_);
  if (Status watched = Watch(filename_, sink); !watched.ok()) {
    // Gone between the owner's last read and the watch: that is a deletion,
    // not a failure of the watch.
    struct stat st;
    if (::stat(filename_.c_str(), &st) != 0 && errno == ENOENT) {
      sink->changes()->NotifyDeleted();
      return sink->changes();
    }
    return watched;
  }
  sink_ = sink;
  sink->Start();
  return sink->changes();
}

}  // namespace

std::unique_ptr<FileWatcher> NewInotifyFileWatcher(std::string_view path) {
  return std::make_unique<InotifyFileWatcher>(path);
}

}  // namespace vorpel::tail
