#include "discovery/scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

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
  Walk(const Pattern& pattern, const Excludes& excludes) : pattern_(pattern), excludes_(excludes) {}

  ScanResult Run() && {
    const std::string root = pattern_.Root();
    Fd fd(::open(root.c_str(), kDirectoryFlags));
    if (fd.get() >= 0) {
      Visit(fd.get(), root, pattern_.AtRoot(), 0);
    } else if (errno != ENOENT && errno != ENOTDIR) {
      Cut(root, std::strerror(errno));
    }
    std::sort(result_.files.begin(), result_.files.end());
    std::sort(result_.directories.begin(), result_.directories.end());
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
    const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    DIR* directory = own >= 0 ? ::fdopendir(own) : nullptr;
    if (directory == nullptr) {
      if (own >= 0) ::close(own);
      Cut(path, std::strerror(errno));
      return;
    }
    std::string name;  // one buffer for every name read
    while (const dirent* entry = ::readdir(directory)) {
      name.assign(entry->d_name);
      if (name == "." || name == "..") continue;
      Consider(fd, path, at, name, entry->d_type, subdirectories);
    }
    ::closedir(directory);
  }

  // Only a name that matches is looked at: a directory of many names costs
  // no more than reading it.
  void Consider(int fd, const std::string& path, const Pattern::Positions& at,
                const std::string& name, unsigned char type,
                std::vector<Subdirectory>& subdirectories) {
    const bool file = pattern_.MatchesFile(at, name);
    Pattern::Positions below = pattern_.Enter(at, name);
    if (!file && below.empty()) return;
    struct stat status {};
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return;  // gone meanwhile
      type = TypeOf(status.st_mode);
    }
    if (type == DT_DIR && !below.empty()) {
      subdirectories.push_back({name, std::move(below)});
      return;
    }
    if (!file) return;
    // A link is a match when it leads to a regular file now; opening it is
    // the follower's business, with its own checks.
    const bool regular =
        type == DT_REG ||
        (type == DT_LNK && ::fstatat(fd, name.c_str(), &status, 0) == 0 && S_ISREG(status.st_mode));
    std::string full = Join(path, name);
    if (regular && !excludes_.Excluded(full)) result_.files.push_back(std::move(full));
  }

  void Cut(const std::string& path, const std::string& why) {
    if (result_.cut.empty()) result_.cut = path + ": " + why;
  }

  const Pattern& pattern_;
  const Excludes& excludes_;
  ScanResult result_;
};

}  // namespace

ScanResult Scan(const Pattern& pattern, const Excludes& excludes) {
  return Walk(pattern, excludes).Run();
}

}  // namespace vorpel::discovery
