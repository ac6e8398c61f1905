/*
 * Follows a file by calling stat on its path every kPollDuration and turning what differs from the
 * last look into notifications. ChangeEvents starts a thread that runs Poll, which reports through
 * the FileChanges shared with the caller and ends on a deletion or a stop request. Stop joins that
 * thread, so it has to run before the members the thread uses are replaced or destroyed.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "tail/watch/watch.h"

namespace vorpel::tail {
namespace {

// Waits `period` unless `stop` is requested first; true when it was.
bool StoppedWithin(std::stop_token stop, std::chrono::nanoseconds period) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  // The predicate never holds, so wait_for gives false for a timeout and a stop alike; asking the
  // token tells them apart.
  return cv.wait_for(lock, stop, period, [] { return false; }) || stop.stop_requested();
}

class PollingFileWatcher : public FileWatcher {
 public:
  explicit PollingFileWatcher(std::string path) : filename_(std::move(path)) {}
  ~PollingFileWatcher() override { Stop(); }

  Status BlockUntilExists(const Lifecycle& lifecycle) override {
    while (true) {
      struct stat st;
      if (::stat(filename_.c_str(), &st) == 0) return Status::OK();
      // Only a missing path is waited for; another stat failure, such as EACCES, ends the wait
      // with an error.
      if (errno != ENOENT) {
        return Status::Error(fmt::format("stat {}: {}", filename_, std::strerror(errno)));
      }
      if (StoppedWithin(lifecycle.DyingToken(), kPollDuration)) return Lifecycle::ErrDying();
    }
  }

  // The file is identified by the descriptor the owner opened rather than by
  // a fresh look at the path, which may already name a replacement. Polling
  // looks at the path anyway, so the descriptor itself is not needed.
  Result<std::shared_ptr<FileChanges>> ChangeEvents(const Lifecycle& lifecycle, int64_t position,
                                                    FileIdentity file, int /*fd*/) override {
    Stop();
    auto changes = std::make_shared<FileChanges>();
    size_ = position;
    // A stop request cannot be taken back, so each watch needs a fresh source; with the old one
    // Poll would return at its first wait.
    task_stop_ = std::stop_source();
    task_ = std::thread([this, token = lifecycle.DyingToken(), changes, file] {
      std::stop_callback link(token, [this] { task_stop_.request_stop(); });
      Poll(task_stop_.get_token(), *changes, file);
    });
    return changes;
  }

  void Stop() override {
    task_stop_.request_stop();
    if (task_.joinable()) task_.join();
  }
  int64_t Size() const override { return size_.load(); }

 private:
  void Poll(std::stop_token stop, FileChanges& changes, FileIdentity file) {
    int64_t previous = size_.load();
    std::optional<timespec> seen_mtime;
    while (!StoppedWithin(stop, kPollDuration)) {
      struct stat st;
      if (::stat(filename_.c_str(), &st) != 0) {
        if (errno == ENOENT) {
          changes.NotifyDeleted();
          return;
        }
        Fatalf("Failed to stat file {}: {}", filename_, std::strerror(errno));
      }
      if (FileIdentity{st.st_dev, st.st_ino} != file) {
        changes.NotifyDeleted();
        return;
      }
      int64_t size = st.st_size;
      size_ = size;
      // A drop from 100 to 40 is a truncation, a rise from 100 to 150 a modification. With an
      // equal size, or a previous size of 0, the modification time decides; seen_mtime starts
      // empty, so the first such look notifies.
      if (previous > 0 && previous > size) {
        changes.NotifyTruncated();
      } else if (previous > 0 && previous < size) {
        changes.NotifyModified();
      } else if (!seen_mtime || seen_mtime->tv_sec != st.st_mtim.tv_sec ||
                 seen_mtime->tv_nsec != st.st_mtim.tv_nsec) {
        seen_mtime = st.st_mtim;
        changes.NotifyModified();
      }
      previous = size;
    }
  }

  const std::string filename_;
  std::atomic<int64_t> size_{0};
  std::stop_source task_stop_;
  std::thread task_;
};

}  // namespace

std::unique_ptr<FileWatcher> NewPollingFileWatcher(std::string path) {
  return std::make_unique<PollingFileWatcher>(std::move(path));
}

}  // namespace vorpel::tail
