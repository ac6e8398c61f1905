#include "discovery/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "tail/open_file.h"

namespace vorpel::discovery {
namespace {

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Non-blocking so that nothing met on the way can hold the walk; O_DIRECTORY
// refuses anything else before it is opened.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;

unsigned char TypeOf(mode_t mode) {
  if (S_ISREG(mode)) return DT_REG;
  if (S_ISDIR(mode)) return DT_DIR;
  if (S_ISLNK(mode)) return DT_LNK;
  return DT_UNKNOWN;  // FIFOs, sockets, devices: never walked, never matched
}

std::string Join(const std::string& directory, const std::string& name) {
  return directory == "/" ? "/" + name : directory + "/" + name;
}

class Walk {
 public:
  Walk(const Pattern& pattern, const Excludes& excludes, ScanMemory* memory)
      : pattern_(pattern), excludes_(excludes), memory_(memory) {}

  ScanResult Run() && {
    const std::string root = pattern_.Root();
    // The fixed part is whatever the list says, links included, so each of
    // its links must pass the rule the follower applies to a file's name:
    // otherwise whoever may write a directory on the way could plant a link
    // to a directory only root may read, and its names would be listed.
    const tail::OpenedFile opened = tail::OpenFile(root, O_DIRECTORY);
    Fd fd(opened.fd);
    if (fd.get() >= 0) {
      Visit(fd.get(), root, pattern_.AtRoot(), 0);
    } else if (!opened.refused.empty()) {
      Cut(root, opened.refused);
    } else if (opened.error != ENOENT && opened.error != ENOTDIR) {
      Cut(root, std::strerror(opened.error));
    }
    std::sort(result_.files.begin(), result_.files.end());
    std::sort(result_.directories.begin(), result_.directories.end());
    // Directories no longer walked are forgotten.
    if (memory_ != nullptr) memory_->listings = std::move(kept_);
    return std::move(result_);
  }

 private:
  struct Subdirectory {
    std::string name;
    Pattern::Positions at;
  };

  void Visit(int fd, const std::string& path, const Pattern::Positions& at, int depth) {
    result_.directories.push_back(path);
    std::vector<Subdirectory> subdirectories;
    if (std::optional<std::vector<std::string>> names = pattern_.PlainNames(at)) {
      for (const std::string& name : *names) {
        Consider(fd, path, at, name, DT_UNKNOWN, subdirectories);
      }
    } else {
      ReadDirectory(fd, path, at, subdirectories);
    }
    for (const Subdirectory& subdirectory : subdirectories) {
      const std::string subpath = Join(path, subdirectory.name);
      if (depth >= Pattern::kMaxDepth) {
        Cut(subpath,
            fmt::format("more than {} directories below {}", Pattern::kMaxDepth, pattern_.Root()));
        continue;
      }
      // O_NOFOLLOW: a directory swapped for a link since it was read is not entered.
      Fd child(::openat(fd, subdirectory.name.c_str(), kDirectoryFlags | O_NOFOLLOW));
      if (child.get() >= 0) {
        Visit(child.get(), subpath, subdirectory.at, depth + 1);
      } else if (errno != ENOENT && errno != ENOTDIR && errno != ELOOP) {
        Cut(subpath, std::strerror(errno));
      }
    }
  }

  void ReadDirectory(int fd, const std::string& path, const Pattern::Positions& at,
                     std::vector<Subdirectory>& subdirectories) {
    struct stat status {};
    const bool stamped = memory_ != nullptr && ::fstat(fd, &status) == 0;
    if (stamped && Remembered(fd, path, at, status, subdirectories)) return;
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* directory = own >= 0 ? ::fdopendir(own) : nullptr;
    if (directory == nullptr) {
      if (own >= 0) ::close(own);
      Cut(path, std::strerror(errno));
      return;
    }
    ++result_.directories_read;
    ScanMemory::Listing listing;
    std::string name;  // one buffer for every name read
    while (const dirent* entry = ::readdir(directory)) {
      name.assign(entry->d_name);
      if (name == "." || name == "..") continue;
      if (Consider(fd, path, at, name, entry->d_type, subdirectories)) {
        listing.names.emplace_back(name, entry->d_type);
      }
    }
    ::closedir(directory);
    if (stamped && Settled(status)) {
      listing.device = status.st_dev;
      listing.inode = status.st_ino;
      listing.modified = status.st_mtim;
      listing.changed = status.st_ctim;
      kept_.emplace(path, std::move(listing));
    }
  }

  // Considers the names the memory holds for `path`, if its times are unchanged.
  bool Remembered(int fd, const std::string& path, const Pattern::Positions& at,
                  const struct stat& status, std::vector<Subdirectory>& subdirectories) {
    auto found = memory_->listings.find(path);
    if (found == memory_->listings.end()) return false;
    ScanMemory::Listing& listing = found->second;
    const auto same = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (listing.device != status.st_dev || listing.inode != status.st_ino ||
        !same(listing.modified, status.st_mtim) || !same(listing.changed, status.st_ctim)) {
      return false;
    }
    for (const auto& [name, type] : listing.names) Consider(fd, path, at, name, type, subdirectories);
    kept_.emplace(path, std::move(listing));
    return true;
  }

  // File times come from the system's real-time clock, so they are compared
  // with it rather than with the agent's clock.
  bool Settled(const struct stat& status) const {
    timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const auto at = [](const timespec& t) {
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    const auto latest = std::max(at(status.st_mtim), at(status.st_ctim));
    return at(now) - latest >= memory_->settle;
  }

  // Only a name that matches is looked at: a directory of many names costs
  // no more than reading it. Whether the name counts: a match, or a
  // directory that can lead to one.
  bool Consider(int fd, const std::string& path, const Pattern::Positions& at,
                const std::string& name, unsigned char type,
                std::vector<Subdirectory>& subdirectories) {
    const bool file = pattern_.MatchesFile(at, name);
    Pattern::Positions below = pattern_.Enter(at, name);
    if (!file && below.empty()) return false;
    struct stat status {};
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return true;  // gone meanwhile
      type = TypeOf(status.st_mode);
    }
    if (type == DT_DIR && !below.empty()) {
      subdirectories.push_back({name, std::move(below)});
      return true;
    }
    if (!file) return true;
    // A link is a match when it leads to a regular file now; opening it is
    // the follower's business, with its own checks.
    const bool regular =
        type == DT_REG ||
        (type == DT_LNK && ::fstatat(fd, name.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode));
    std::string full = Join(path, name);
    if (regular && !excludes_.Excluded(full)) result_.files.push_back(std::move(full));
    return true;
  }

  void Cut(const std::string& path, const std::string& why) {
    if (result_.cut.empty()) result_.cut = path + ": " + why;
  }

  const Pattern& pattern_;
  const Excludes& excludes_;
  ScanMemory* memory_;
  ScanResult result_;
  std::unordered_map<std::string, ScanMemory::Listing> kept_;  // what this walk leaves in the memory
};

}  // namespace

ScanResult Scan(const Pattern& pattern, const Excludes& excludes, ScanMemory* memory) {
  return Walk(pattern, excludes, memory).Run();
}

}  // namespace vorpel::discovery
