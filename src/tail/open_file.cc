#include "tail/open_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string_view>
#include <vector>

namespace vorpel::tail {
namespace {

// As many links as the kernel follows in one name.
constexpr int kMaxLinks = 40;
// A name changed between its check and its opening is checked again, a few
// times; one that keeps changing is left for the next look.
constexpr int kOpenAttempts = 3;

struct Resolved {
  std::string path;   // the same file by a name without any link
  struct stat st {};  // what that name was when it was checked
  int error = 0;
  std::string refused;
};

std::vector<std::string_view> PartsOf(std::string_view name) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start < name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (slash > start) parts.push_back(name.substr(start, slash - start));
    start = slash + 1;
  }
  return parts;
}

std::string Join(const std::string& dir, std::string_view name) {
  std::string joined = dir;
  if (joined != "/") joined += '/';
  joined.append(name);
  return joined;
}

// `dir` holds no link, so its parent is its name without the last part.
std::string ParentOf(const std::string& dir) {
  const size_t slash = dir.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : dir.substr(0, slash);
}

// The link at `path`, its owner and its target read from one and the same
// link, so that one swapped in between cannot pass with another's owner.
struct Link {
  bool is_link = false;
  struct stat st {};
  std::string target;
  int error = 0;
};

Link LookAt(const std::string& path) {
  Link link;
  const int fd = ::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    link.error = errno;
    return link;
  }
  if (::fstat(fd, &link.st) != 0) {
    link.error = errno;
  } else if (S_ISLNK(link.st.st_mode)) {
    link.is_link = true;
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(fd, "", target, sizeof target);
    if (length < 0 || static_cast<size_t>(length) >= sizeof target) {
      link.error = length < 0 ? errno : ENAMETOOLONG;
    } else {
      link.target.assign(target, static_cast<size_t>(length));
    }
  }
  ::close(fd);
  return link;
}

// `name` resolved from the directory `base` (itself without links) one part
// at a time, as the kernel would; each link is checked against what its
// target resolves to before the name goes on through it.
Resolved Resolve(const std::string& base, std::string_view name, int& links) {
  Resolved out;
  std::string current = name.starts_with('/') ? std::string("/") : base;
  bool checked = false;  // out.st describes current
  for (const std::string_view part : PartsOf(name)) {
    if (part == ".") continue;
    if (part == "..") {
      current = ParentOf(current);
      checked = false;
      continue;
    }
    std::string next = Join(current, part);
    const Link link = LookAt(next);
    if (link.error != 0) {
      out.error = link.error;
      return out;
    }
    if (!link.is_link) {
      current = std::move(next);
      out.st = link.st;
      checked = true;
      continue;
    }
    if (++links > kMaxLinks) {
      out.error = ELOOP;
      return out;
    }
    Resolved target = Resolve(current, link.target, links);
    if (target.error != 0 || !target.refused.empty()) return target;
    if (link.st.st_uid != 0 && link.st.st_uid != target.st.st_uid) {
      out.refused = fmt::format(
          "symbolic link {} is owned by uid {} and leads to what uid {} owns: a link is followed "
          "only when root or the owner of its target owns it",
          next, link.st.st_uid, target.st.st_uid);
      return out;
    }
    current = std::move(target.path);
    out.st = target.st;
    checked = true;
  }
  if (!checked && ::lstat(current.c_str(), &out.st) != 0) {
    out.error = errno;
    return out;
  }
  out.path = std::move(current);
  return out;
}

Resolved Resolve(const std::string& path) {
  std::string base = "/";
  if (!path.starts_with('/')) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      Resolved failed;
      failed.error = errno;
      return failed;
    }
    base = cwd;
  }
  int links = 0;
  return Resolve(base, path, links);
}

}  // namespace

OpenedFile OpenFile(const std::string& path, int extra_flags) {
  OpenedFile opened;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    Resolved resolved = Resolve(path);
    if (resolved.error != 0 || !resolved.refused.empty()) {
      opened.error = resolved.error;
      opened.refused = std::move(resolved.refused);
      return opened;
    }
    int fd;
    do {
      fd = ::open(resolved.path.c_str(),
                  O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW | extra_flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
      if (errno == ELOOP) continue;  // its last part became a link meanwhile
      opened.error = errno;
      return opened;
    }
    // A part of the resolved name that became a link meanwhile leads elsewhere.
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == resolved.st.st_dev &&
        st.st_ino == resolved.st.st_ino) {
      opened.fd = fd;
      return opened;
    }
    ::close(fd);
  }
  opened.refused = fmt::format("{} kept changing while it was opened", path);
  return opened;
}

}  // namespace vorpel::tail
