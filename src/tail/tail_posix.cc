#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "tail/tail.h"

namespace vorpel::tail {

Result<int> OpenFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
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
