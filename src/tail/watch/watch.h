// File change watchers: tell a tailer when the path it follows comes into
// existence and whether the open file was modified, truncated, or deleted or
// moved away. Two interchangeable watchers: one driven by inotify through the
// process-wide tracker below, one polling the file's status every 250 ms.
//
// Threads: the tracker owns one service thread that reads inotify and acts on
// every event itself (a look at the file and a notification), so an inotify
// watch costs no thread of its own; it starts on first use and
// ShutdownTracker stops and joins it. A polling watcher owns at most one
// polling thread, started by ChangeEvents and stopped and joined by the next
// ChangeEvents, Stop or the destructor (it also ends when the owner's
// lifecycle is dying).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include "tail/util/util.h"
#include "utils/status.h"

namespace vorpel::tail {

inline constexpr std::chrono::milliseconds kPollDuration{250};

// Lexical path cleaning: repeated separators removed, "." and ".." elements
// resolved without consulting the file system.
std::string CleanPath(std::string_view path);
// The lexical parent directory of a cleaned path.
std::string ParentDir(std::string_view path);

// Device and inode of an open file, to tell whether a path still names it.
struct FileIdentity {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The notifier of one watch: three one-slot notifications. A notification of
// a kind already pending merges into it; sending never blocks.
class FileChanges {
 public:
  enum class Change { kNone, kModified, kTruncated, kDeleted };

  void NotifyModified() { Notify(modified_); }
  void NotifyTruncated() { Notify(truncated_); }
  void NotifyDeleted() { Notify(deleted_); }

  // Takes one pending notification, waiting for one; kNone when `stop` is
  // requested first. A truncation is taken before a modification (reading on
  // at a stale position of a rewritten file would hand over garbage), and a
  // deletion last, so data written before it is read first.
  Change Wait(std::stop_token stop);
  // As Wait, giving kNone also when `timeout` passes.
  Change WaitFor(std::stop_token stop, std::chrono::nanoseconds timeout);
  // As a wait that ends at once: the wait hooks run, and a pending
  // notification is taken; kNone when there is none.
  Change Take();

  // Lets a watcher put off looking at the file until its owner is about to
  // wait: `before` runs on the owner's thread at the start of every wait and
  // may notify; `after` runs when the wait ends. Set before the first wait.
  void SetWaitHooks(std::function<void()> before, std::function<void()> after);

 private:
  void Notify(bool& slot);
  Change TakeLocked();

  std::function<void()> before_wait_;
  std::function<void()> after_wait_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool modified_ = false;
  bool truncated_ = false;
  bool deleted_ = false;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;
  // Returns once the path exists; Lifecycle::ErrDying() when the owner is
  // stopped first.
  virtual Status BlockUntilExists(const Lifecycle& lifecycle) = 0;
  // Starts watching the open file `file` (its identity), read up to
  // `position`, and returns its notifier. Ends the previous watch first.
  // `fd` is the owner's descriptor of that file, or -1: the watcher may look
  // at the file through it, so the owner keeps it open until the watch ends
  // (the next ChangeEvents, or Stop).
  virtual Result<std::shared_ptr<FileChanges>> ChangeEvents(const Lifecycle& lifecycle,
                                                            int64_t position, FileIdentity file,
                                                            int fd) = 0;
  // Ends the watch and joins the change-watching thread, if any.
  virtual void Stop() = 0;
  // The last known size of the file.
  virtual int64_t Size() const = 0;
};

std::unique_ptr<FileWatcher> NewInotifyFileWatcher(std::string_view path);
std::unique_ptr<FileWatcher> NewPollingFileWatcher(std::string path);

// An inotify event as the tracker dispatches it: a path and operation bits.
struct WatchEvent {
  static constexpr uint32_t kCreate = 1;
  static constexpr uint32_t kWrite = 2;
  static constexpr uint32_t kRemove = 4;
  static constexpr uint32_t kRename = 8;
  static constexpr uint32_t kChmod = 16;

  std::string path;
  uint32_t op = 0;

  // "\"/var/log/a.log\": WRITE|CHMOD"
  std::string ToString() const;
};

// Receives the events of one registration. The tracker calls it on its
// service thread, one event at a time and never after the registration was
// withdrawn; it must not block, since every other watch waits meanwhile.
class WatchSink {
 public:
  virtual ~WatchSink() = default;
  virtual void OnEvent(const WatchEvent& event) = 0;
  // The tracker shut down: no event will come any more.
  virtual void OnClosed() = 0;
};

// The process-wide inotify tracker. Registrations are counted per watched
// path (the file for Watch, its parent directory for WatchCreate) so that each
// watched path carries one kernel watch however many registrations rely on it.
// Each registration's sink hears the events of exactly the file's path.
Status Watch(std::string_view path, std::shared_ptr<WatchSink> sink);
Status WatchCreate(std::string_view path, std::shared_ptr<WatchSink> sink);
// Withdraw the registration of `sink`; once this returns the sink hears
// nothing more. The last withdrawal from a watched path removes its kernel
// watch.
Status RemoveWatch(std::string_view path, const WatchSink* sink);
Status RemoveWatchCreate(std::string_view path, const WatchSink* sink);
// Withdraws one registration of the path, whichever it is.
Status Cleanup(std::string_view path);
// Registrations currently counted against a watched path.
int WatchCount(std::string_view watched_path);
// The tracker's inotify descriptor (-1 before first use); its kernel watches
// are listed in /proc/self/fdinfo/<fd>.
int TrackerDescriptor();
// Stops and joins the service thread and tells every sink it is closed; the
// next use starts a new tracker.
void ShutdownTracker();

}  // namespace vorpel::tail
