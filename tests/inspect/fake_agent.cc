// A listener that is not the agent, for the tests of what status and top
// take from the port.
#include "inspect/fake_agent.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

namespace vorpel::testing {
namespace {

// The most sent in one step when there is no pause. Answers are made a step at a time, so one of
// 64 MiB is not held in memory whole.
constexpr size_t kChunkBytes = 64 << 10;

// Without a length, the close of the connection is what marks the end of the page.
std::string Head(std::optional<size_t> length) {
  std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
  if (length) head += "Content-Length: " + std::to_string(*length) + "\r\n";
  return head + "\r\n";
}

// The answer's bytes from `offset` on, at most `size` of them.
std::string BytesAt(const FakeAnswer& answer, size_t offset, size_t size) {
  std::string bytes;
  // `offset` is made relative to the next part on each turn, and becomes 0 once a part was
  // reached. With a head of 51 bytes, offset 50 and size 4, the head gives its last byte and the
  // prefix is then read from its start.
  for (const std::string* part : {&answer.head, &answer.prefix}) {
    if (offset < part->size()) bytes.append(*part, offset, size - bytes.size());
    offset -= std::min(offset, part->size());
  }
  if (offset < answer.unit_bytes && !answer.unit.empty()) {
    const size_t take = std::min(size - bytes.size(), answer.unit_bytes - offset);
    // Continues the pattern from any offset: with the unit "{},", offset 4 gives index 1, the
    // closing brace. The emptiness check above keeps the remainder from dividing by zero.
    for (size_t i = 0; i < take; ++i) bytes += answer.unit[(offset + i) % answer.unit.size()];
    offset = 0;
  } else {
    offset -= std::min(offset, answer.unit_bytes);
  }
  // Room is left here only when the repeated part ended within this piece or before it, so the
  // suffix cannot come too early.
  if (bytes.size() < size && offset < answer.suffix.size())
    bytes.append(answer.suffix, offset, size - bytes.size());
  return bytes;
}

size_t TotalBytes(const FakeAnswer& answer) {
  if (answer.unit_bytes == kEndless) return kEndless;
  return answer.head.size() + answer.prefix.size() + answer.unit_bytes + answer.suffix.size();
}

}  // namespace

FakeAnswer PageAnswer(const std::string& page) {
  return {.head = Head(page.size()), .prefix = page};
}

// `unit_bytes` counts bytes, not repetitions, and may cut the last unit short: 4 bytes of "{},"
// are "{},{". For whole entries pass a multiple of the unit's size.
FakeAnswer RepeatedAnswer(const std::string& prefix, const std::string& unit, size_t unit_bytes,
                          const std::string& suffix, bool declare_length) {
  const size_t length = prefix.size() + unit_bytes + suffix.size();
  return {.head = Head(declare_length ? std::optional(length) : std::nullopt),
          .prefix = prefix,
          .unit = unit,
          .unit_bytes = unit_bytes,
          .suffix = suffix};
}

FakeAnswer TrickleAnswer(std::chrono::milliseconds pause) {
  return {.head = Head(std::nullopt),
          .prefix = "[",
          .unit = R"({"file_name": "/var/log/slow.log"},)",
          .unit_bytes = kEndless,
          .pause = pause};
}

FakeAgent::FakeAgent(std::vector<FakeAnswer> answers) : answers_(std::move(answers)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  // The order matters: port 0 in the zeroed address lets the kernel choose at the bind, and
  // getsockname then reads the choice back. After a failure no thread is started, and the
  // destructor copes with what was opened.
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listen_fd_, 8) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "the fake agent cannot listen: " << std::strerror(errno);
    return;
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] { Run(); });
}

FakeAgent::~FakeAgent() {
  // Closing the write end makes each later poll of the read end report a hang-up, so one close
  // stops every wait of the thread. The join must come before the other descriptors are closed, as
  // the thread still polls them.
  if (stop_pipe_[1] >= 0) ::close(std::exchange(stop_pipe_[1], -1));
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_fd_, stop_pipe_[0]}) {
    if (fd >= 0) ::close(fd);
  }
}

bool FakeAgent::WaitForSent(size_t connection, size_t bytes, std::chrono::seconds deadline) {
  std::unique_lock lock(mu_);
  // The condition is checked before the first wait, so bytes sent before the call count too.
  return changed_.wait_for(lock, deadline, [&] {
    return connections_.size() >= connection && connections_[connection - 1].sent >= bytes;
  });
}

bool FakeAgent::WaitForEnd(size_t connection, std::chrono::seconds deadline) {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, deadline, [&] {
    return connections_.size() >= connection && connections_[connection - 1].ended;
  });
}

bool FakeAgent::ClosedEarly(size_t connection) const {
  std::lock_guard lock(mu_);
  return connections_.size() >= connection && connections_[connection - 1].closed_early;
}

void FakeAgent::Run() {
  for (size_t served = 0; WaitReady(listen_fd_, POLLIN); ++served) {
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    {
      std::lock_guard lock(mu_);
      connections_.emplace_back();
    }
    changed_.notify_all();
    // The last answer repeats: with two answers, the third connection gets the second again. The
    // list must not be empty. Connections are served one at a time, which is why back() is the
    // current one.
    const bool whole = Serve(fd, answers_[std::min(served, answers_.size() - 1)]);
    ::close(fd);
    {
      std::lock_guard lock(mu_);
      connections_.back().ended = true;
      connections_.back().closed_early = !whole;
    }
    changed_.notify_all();
  }
}

// False when the client went away before the answer's end.
bool FakeAgent::Serve(int fd, const FakeAnswer& answer) {
  if (!ReadRequest(fd)) return false;
  const size_t total = TotalBytes(answer);
  const size_t step = answer.pause.count() > 0 ? 1 : kChunkBytes;
  for (size_t offset = 0; offset < total; offset += step) {
    // A stop is not the client's doing, so it does not count as closed early.
    if (answer.pause.count() > 0 && !Pause(answer.pause)) return true;
    const std::string bytes = BytesAt(answer, offset, std::min(step, total - offset));
    if (!SendAll(fd, bytes.data(), bytes.size())) return false;
  }
  return true;
}

// Up to the request's blank line: closing with the request unread would
// reset the connection and lose the answer's end.
bool FakeAgent::ReadRequest(int fd) {
  std::string request;
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    if (!WaitReady(fd, POLLIN)) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    // A result of 0 means that the client closed. An interrupted or not yet possible read goes
    // round again.
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
    if (n > 0) request.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

bool FakeAgent::SendAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    if (!WaitReady(fd, POLLOUT)) return false;
    // Without MSG_NOSIGNAL, writing to a client that hung up would raise SIGPIPE and end the test
    // process. A send may take only part of the data, hence the loop.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
    CountSent(static_cast<size_t>(n));
  }
  return true;
}

// Waits for `events` on `fd`; false when the stop came first.
bool FakeAgent::WaitReady(int fd, short events) {
  pollfd fds[2] = {{stop_pipe_[0], POLLIN, 0}, {fd, events, 0}};
  while (::poll(fds, 2, -1) < 0 && errno == EINTR) {
  }
  // Only the stop is looked at: an error or hang-up on `fd` counts as ready, and the recv or send
  // that follows reports it.
  return fds[0].revents == 0;
}

// The pace of a trickle, which is what the test is about; false when the
// stop came first.
bool FakeAgent::Pause(std::chrono::milliseconds pause) {
  pollfd stop = {stop_pipe_[0], POLLIN, 0};
  // A poll that runs out of time returns 0, which here means that the full pause has passed.
  return ::poll(&stop, 1, static_cast<int>(pause.count())) == 0;
}

void FakeAgent::CountSent(size_t bytes) {
  {
    std::lock_guard lock(mu_);
    connections_.back().sent += bytes;
  }
  changed_.notify_all();
}

}  // namespace vorpel::testing
