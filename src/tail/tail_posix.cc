#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "tail/tail.h"

namespace vorpel::tail {

namespace {

int OpenRetrying(const std::string& path, int flags) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

}  // namespace

// Reading a file that is being written would otherwise update its access
// time on every read (relatime does so whenever the file changed since),
// which costs an inode write per read. Only the file's owner may ask for
// that not to happen; anyone else opens it plainly.
Result<int> OpenFile(const std::string& path) {
  int fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC | O_NOATIME);
  if (fd < 0 && errno == EPERM) fd = OpenRetrying(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Callers tell a missing path from other failures by errno.
    int error = errno;
    Status status = Status::Error(fmt::format("open {}: {}", path, std::strerror(error)));
    errno = error;
    return status;
  }
  return fd;
}

}  // namespace vorpel::tail
