/*
 * Hands file changes from a watcher's thread to the file's owner, and holds the path and event
 * text helpers beside it. Changes are kept as flags under one mutex rather than queued, so repeats
 * of a kind merge until the owner takes them. Waiting and polling both run the owner's hooks
 * around the take, outside the lock. The path helpers work on text alone and never consult the
 * file system.
 */
#include <vector>

#include "tail/watch/watch.h"

namespace vorpel::tail {

// Notifying after unlocking spares the woken owner from running straight
// into the lock still held here.
void FileChanges::Notify(bool& slot) {
  {
    std::lock_guard lock(mu_);
    if (slot) return;
    slot = true;
  }
  cv_.notify_all();
}

// Needs mu_ held. Hands out one change per call and leaves the rest set: with modified and deleted
// both pending, the first call returns kModified and the next kDeleted, so the owner can read the
// last data before it learns of the deletion.
FileChanges::Change FileChanges::TakeLocked() {
  for (auto [slot, change] :
       {std::pair{&truncated_, Change::kTruncated}, std::pair{&modified_, Change::kModified},
        std::pair{&deleted_, Change::kDeleted}}) {
    if (*slot) {
      *slot = false;
      return change;
    }
  }
  return Change::kNone;
}

FileChanges::Change FileChanges::Wait(std::stop_token stop) {
  return WaitFor(stop, std::chrono::nanoseconds::max());
}

// A plain condition variable, woken by a stop callback, costs less per wait
// than one that watches the stop token itself. The callback is registered
// before the lock is taken: it runs at once, and takes the lock, when the
// stop was requested already.
FileChanges::Change FileChanges::WaitFor(std::stop_token stop, std::chrono::nanoseconds timeout) {
  // Run without mu_, since the hook may itself call Notify, which locks it.
  if (before_wait_) before_wait_();
  Change change = Change::kNone;
  {
    std::stop_callback wake(stop, [this] {
      // Taking the lock keeps a stop from slipping in between the waiter's check of the predicate
      // and its going to sleep, where the wakeup would be lost.
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    auto ready = [&] { return modified_ || truncated_ || deleted_ || stop.stop_requested(); };
    // Adding the maximum to the current time would overflow, so it stands for no timeout.
    if (timeout == std::chrono::nanoseconds::max()) {
      cv_.wait(lock, ready);
    } else {
      cv_.wait_for(lock, timeout, ready);
    }
    // A pending change wins over a stop; kNone means a stop or a timeout.
    change = TakeLocked();
  }
  if (after_wait_) after_wait_();
  return change;
}

FileChanges::Change FileChanges::Take() {
  if (before_wait_) before_wait_();
  Change change;
  {
    std::lock_guard lock(mu_);
    change = TakeLocked();
  }
  if (after_wait_) after_wait_();
  return change;
}

void FileChanges::SetWaitHooks(std::function<void()> before, std::function<void()> after) {
  before_wait_ = std::move(before);
  after_wait_ = std::move(after);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" becomes "../b", while "/a/../../b" becomes "/b", as nothing lies above the
      // root.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned += parts[i];
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string ParentDir(std::string_view path) {
  std::string cleaned = CleanPath(path);
  size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  // Keeping the slash makes the parent of "/a" come out as "/" rather than ".".
  return CleanPath(std::string_view(cleaned).substr(0, slash + 1));
}

std::string WatchEvent::ToString() const {
  std::string text = "\"";
  for (unsigned char c : path) {
    switch (c) {
      case '"':
        text += "\\\"";
        break;
      case '\\':
        text += "\\\\";
        break;
      case '\n':
        text += "\\n";
        break;
      case '\t':
        text += "\\t";
        break;
      case '\r':
        text += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          text += fmt::format("\\x{:02x}", c);
        } else {
          text += static_cast<char>(c);
        }
    }
  }
  text += "\": ";
  std::string names;
  for (auto [bit, name] :
       {std::pair{kCreate, "CREATE"}, std::pair{kRemove, "REMOVE"}, std::pair{kWrite, "WRITE"},
        std::pair{kRename, "RENAME"}, std::pair{kChmod, "CHMOD"}}) {
    if (op & bit) names += names.empty() ? name : fmt::format("|{}", name);
  }
  return text + names;
}

}  // namespace vorpel::tail
