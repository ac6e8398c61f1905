/*
 * Opens a TCP connection, writes whole messages over it, and reads lines or counted bytes from it.
 * The socket is non-blocking: the code waits in poll until it is ready or the time is up, then
 * tries the call, and waits again if that would block. Both kinds of read share one buffer, whose
 * unread bytes lie between begin_ and end_, so they can follow each other without losing data.
 * Writers take a lock that readers do not.
 */
#include "reporters/metaq/connection.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorpel::reporters::metaq {
namespace {

using Clock = Connection::Clock;

std::string ErrnoText(int err) { return std::strerror(err); }

// Milliseconds left until `deadline` for poll(): -1 for none, 0 once passed.
int PollTimeout(const Connection::Deadline& deadline) {
  if (!deadline) return -1;
  // Rounds up, so 0.3 ms left gives 1 and poll does not end before the deadline; the cap keeps the
  // value within int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

struct HostPort {
  std::string host;
  std::string port;
};

Result<HostPort> SplitAddress(const std::string& address) {
  // The last colon splits, so [::1]:8123 gives port 8123 and, once the brackets are off, host ::1.
  auto colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) {
    return Status::Error(fmt::format("address {}: missing port", address));
  }
  std::string host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return HostPort{host, address.substr(colon + 1)};
}

// One non-blocking connect attempt bounded by `deadline`; the socket or an errno.
int ConnectOne(const addrinfo* ai, Clock::time_point deadline, int* err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  pollfd pfd{fd, POLLOUT, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, PollTimeout(deadline));
  } while (ready < 0 && errno == EINTR);
  if (ready <= 0) {
    *err = ready == 0 ? ETIMEDOUT : errno;
    ::close(fd);
    return -1;
  }
  // Writable only means that the attempt is over; SO_ERROR tells whether it succeeded.
  int so_error = 0;
  socklen_t len = sizeof so_error;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len);
  if (so_error != 0) {
    *err = so_error;
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Result<std::shared_ptr<Connection>> Connection::Dial(const std::string& address,
                                                     std::chrono::milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  auto parts = SplitAddress(address);
  if (!parts.ok()) return parts.status();

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int gai = ::getaddrinfo(parts->host.c_str(), parts->port.c_str(), &hints, &found);
  if (gai != 0) {
    return Status::Error(fmt::format("dial tcp {}: lookup: {}", address, ::gai_strerror(gai)));
  }
  int err = ECONNREFUSED;
  int fd = -1;
  // The addresses are tried in turn against one shared deadline, so a slow one leaves less time
  // for the next.
  for (addrinfo* ai = found; ai != nullptr && fd < 0; ai = ai->ai_next) {
    if (Clock::now() >= deadline) {
      err = ETIMEDOUT;
      break;
    }
    fd = ConnectOne(ai, deadline, &err);
  }
  ::freeaddrinfo(found);
  if (fd < 0) {
    std::string why = err == ETIMEDOUT ? "i/o timeout" : ErrnoText(err);
    return Status::Error(fmt::format("dial tcp {}: {}", address, why));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::shared_ptr<Connection>(new Connection(fd, address));
}

Connection::~Connection() { ::close(fd_); }

void Connection::Shutdown() {
  // The flag is set first, so a waiter that shutdown wakes finds it on its next round. The
  // descriptor stays open: closing it here could let its number be reused while another thread
  // still polls it.
  shut_down_.store(true);
  ::shutdown(fd_, SHUT_RDWR);
}

Status Connection::Await(short events, const Deadline& deadline, std::string_view op) {
  pollfd pfd{fd_, events, 0};
  for (;;) {
    if (shut_down_.load()) {
      return Status::Error(fmt::format("{} tcp {}: use of closed connection", op, address_));
    }
    int ready = ::poll(&pfd, 1, PollTimeout(deadline));
    // Errors and hang-ups also count as ready; the send or recv that follows reports them.
    if (ready > 0) return Status::OK();
    if (ready == 0) return Status::Error(fmt::format("{} tcp {}: i/o timeout", op, address_));
    if (errno != EINTR) {
      return Status::Error(fmt::format("{} tcp {}: {}", op, address_, ErrnoText(errno)));
    }
  }
}

Status Connection::WriteAll(std::string_view data, Deadline deadline) {
  std::unique_lock lock(write_mu_, std::defer_lock);
  if (!deadline) {
    lock.lock();
  } else if (!lock.try_lock_until(*deadline)) {
    return Status::Error(fmt::format("write tcp {}: i/o timeout", address_));
  }
  // The lock is held across partial sends: if 3000 of 5000 bytes go out, the other 2000 follow
  // before another writer gets in.
  while (!data.empty()) {
    if (Status ready = Await(POLLOUT, deadline, "write"); !ready.ok()) return ready;
    // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error instead of a signal that
    // could end the process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return Status::Error(fmt::format("write tcp {}: {}", address_, ErrnoText(errno)));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Status::OK();
}

Status Connection::Fill(const Deadline& deadline) {
  // Both readers call this with the buffer used up, so recv gets all of it. It must have some
  // room: a recv of zero bytes returns 0, which would pass for end of stream.
  if (begin_ == end_) begin_ = end_ = 0;
  if (begin_ > 0) {
    std::memmove(buffer_, buffer_ + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  for (;;) {
    if (Status ready = Await(POLLIN, deadline, "read"); !ready.ok()) return ready;
    ssize_t n = ::recv(fd_, buffer_ + end_, kReaderSize - end_, MSG_DONTWAIT);
    if (n > 0) {
      end_ += static_cast<std::size_t>(n);
      return Status::OK();
    }
    if (n == 0) return Status::Error("EOF");
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    return Status::Error(fmt::format("read tcp {}: {}", address_, ErrnoText(errno)));
  }
}

Result<std::optional<std::string>> Connection::ReadLine(std::size_t max_length, Deadline deadline) {
  std::string line;
  bool overlong = false;
  for (;;) {
    const char* start = buffer_ + begin_;
    const char* newline = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
    std::size_t take = newline ? static_cast<std::size_t>(newline - start) + 1 : end_ - begin_;
    // The limit includes the newline: with max_length 10, nine characters and a newline are kept,
    // ten and a newline are not. Past the limit, bytes are still consumed but not stored.
    if (!overlong && line.size() + take > max_length) {
      overlong = true;
      std::string().swap(line);
    }
    if (!overlong) line.append(start, take);
    begin_ += take;
    if (newline) {
      if (overlong) return std::optional<std::string>();
      return std::optional<std::string>(std::move(line));
    }
    if (Status filled = Fill(deadline); !filled.ok()) return filled;
  }
}

Result<std::string> Connection::ReadExact(std::size_t count, Deadline deadline) {
  std::string data;
  while (data.size() < count) {
    if (begin_ == end_) {
      if (Status filled = Fill(deadline); !filled.ok()) {
        // Matches the text that Fill returns at end of stream, so the two must stay the same.
        return filled.message() == "EOF" ? Status::Error("unexpected EOF") : filled;
      }
    }
    std::size_t take = std::min(count - data.size(), end_ - begin_);
    data.append(buffer_ + begin_, take);
    begin_ += take;
  }
  return data;
}

}  // namespace vorpel::reporters::metaq
