#include <vector>

#include "tail/watch/watch.h"

namespace vorpel::tail {

void FileChanges::Notify(bool& slot) {
  std::lock_guard lock(mu_);
  if (slot) return;
  slot = true;
  cv_.notify_all();
}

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
  std::unique_lock lock(mu_);
  cv_.wait(lock, stop, [this] { return modified_ || truncated_ || deleted_; });
  return TakeLocked();
}

FileChanges::Change FileChanges::WaitFor(std::stop_token stop, std::chrono::nanoseconds timeout) {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, stop, timeout, [this] { return modified_ || truncated_ || deleted_; });
  return TakeLocked();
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
