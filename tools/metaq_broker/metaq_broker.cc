/*
 * Speaks the server side of a line-based request protocol over loopback TCP, with one thread that
 * accepts and one that serves each connection. Listen and Refuse change the listening socket
 * through an atomic and wake the accepting thread through a pipe; that thread closes the sockets
 * it has taken over. A serving thread reads a request, records it under the shared mutex and only
 * then answers. The same mutex and condition variable carry the test controls to the serving
 * threads and news of requests to waiting tests. Stop ends the acceptor first, then the
 * connections.
 */
#include "metaq_broker/metaq_broker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

namespace vorpel::tools {
namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kMaxBody = 256u * 1024 * 1024;

// Blocking buffered reads from a connection that another thread may shut down.
// Once bytes are waiting, `may_read` decides whether they are taken: it may
// hold the reader back, leaving them in the socket, or end it.
class Reader {
 public:
  Reader(int fd, std::function<bool()> may_read) : fd_(fd), may_read_(std::move(may_read)) {}

  // Returns the line with its newline. A piece without one moves to `line` and empties the buffer
  // before the next Fill, so a line may span several reads; bytes after the newline stay buffered
  // for Exact.
  bool Line(std::string* line) {
    line->clear();
    for (;;) {
      auto newline = buffered().find('\n');
      if (newline != std::string_view::npos) {
        line->append(buffered().substr(0, newline + 1));
        begin_ += newline + 1;
        return true;
      }
      line->append(buffered());
      begin_ = end_ = 0;
      if (line->size() > kMaxLine || !Fill()) return false;
    }
  }

  // Uses up what Line left in the buffer before it reads more. A count of 0 succeeds without
  // touching the socket; after a failure `out` may hold part of the body.
  bool Exact(std::size_t count, std::string* out) {
    out->clear();
    while (out->size() < count) {
      if (begin_ == end_ && !Fill()) return false;
      std::size_t take = std::min(count - out->size(), end_ - begin_);
      out->append(buf_ + begin_, take);
      begin_ += take;
    }
    return true;
  }

 private:
  std::string_view buffered() const { return {buf_ + begin_, end_ - begin_}; }
  // Both callers come here with an empty buffer, so recv has all 65536 bytes of room. With no room
  // it would return 0, which is taken for the peer's close.
  bool Fill() {
    if (begin_ == end_) begin_ = end_ = 0;
    pollfd polled{fd_, POLLIN, 0};
    while (::poll(&polled, 1, -1) < 0) {
      if (errno != EINTR) return false;
    }
    // Asked after the poll, so a hold that is set while this thread waits for data still applies
    // to that data. A shutdown of the socket also ends the poll, which brings a blocked reader
    // here to learn that it must quit.
    if (!may_read_()) return false;
    ssize_t n;
    do {
      n = ::recv(fd_, buf_ + end_, sizeof buf_ - end_, 0);
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return false;
    end_ += static_cast<std::size_t>(n);
    return true;
  }

  int fd_;
  std::function<bool()> may_read_;
  char buf_[65536];
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

// The views point into the text behind `line`, which must outlive them. Two spaces in a row give
// an empty field, but a trailing space adds none: "a  b " splits into "a", "" and "b".
std::vector<std::string_view> Split(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::size_t end = line.find(' ', pos);
    if (end == std::string_view::npos) end = line.size();
    fields.push_back(line.substr(pos, end - pos));
    pos = end + 1;
  }
  return fields;
}

// The whole text must be one number that fits T: "12x", an empty field and, for an unsigned T,
// "-1" are refused.
template <typename T>
bool Number(std::string_view text, T* value) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value);
  return !text.empty() && ec == std::errc() && end == text.data() + text.size();
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Counts the commas at depth 1 and adds one if anything but white space stood there.
// [1,{"a":2,"b":3}] has one such comma, since the other is at depth 2, and gives 2; [] gives 0.
// Text cut off before the array closes also gives 0, and whatever follows the closing bracket is
// not looked at.
std::size_t CountJsonArrayElements(std::string_view body) {
  std::size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos || body[i] != '[') return 0;
  int depth = 0;
  std::size_t commas = 0;
  bool any = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '"') {
      any = any || depth == 1;
      // Skip to the closing quote; an escape hides the character after it.
      for (i = body.find_first_of("\"\\", i + 1); i != std::string_view::npos && body[i] == '\\';
           i = body.find_first_of("\"\\", i + 2)) {
      }
      if (i == std::string_view::npos) return 0;
    } else if (c == '[' || c == '{') {
      any = any || depth == 1;
      ++depth;
    } else if (c == ']' || c == '}') {
      if (--depth == 0) return any ? commas + 1 : 0;
    } else if (depth == 1 && c == ',') {
      ++commas;
    } else if (depth == 1 && c != ' ' && c != '\t' && c != '\r' && c != '\n') {
      any = true;
    }
  }
  return 0;
}

MetaqTestBroker::~MetaqTestBroker() { Stop(); }

std::string MetaqTestBroker::address() const { return fmt::format("127.0.0.1:{}", port_); }

Status MetaqTestBroker::Start(uint16_t port) {
  port_ = port;
  if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    return Status::Error(fmt::format("pipe: {}", std::strerror(errno)));
  }
  // The pipe has to exist by now because Listen writes to it. The thread starts last, so the
  // socket is already there on its first pass.
  if (Status listening = Listen(); !listening.ok()) return listening;
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return Status::OK();
}

Status MetaqTestBroker::Listen() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port_);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    // Saved first, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    return Status::Error(fmt::format("listen 127.0.0.1:{}: {}", port_, std::strerror(err)));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  // Port 0 becomes the port the system picked, so address() is usable and a Listen after Refuse
  // binds the same port again.
  port_ = ntohs(addr.sin_port);
  // Stored before the wake-up is written, so the accepting thread finds the new socket when it
  // wakes.
  listen_fd_.store(fd);
  (void)!::write(wake_[1], "l", 1);
  return Status::OK();
}

void MetaqTestBroker::Refuse() {
  // The exchange lets only one caller get the descriptor, so a repeated Refuse shuts nothing down.
  int fd = listen_fd_.exchange(-1);
  // Unhashes the listening socket at once, so new connections are refused;
  // the accepting thread closes it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  (void)!::write(wake_[1], "r", 1);
}

void MetaqTestBroker::AcceptLoop() {
  // The socket this thread polls and has to close; listen_fd_ is the one it should be polling. The
  // old descriptor stays open until this thread closes it, so a Listen right after a Refuse gets a
  // different number and the comparison below notices the change.
  int fd = -1;
  for (;;) {
    // Looked at before every wait, after any drain of the wake pipe: a drain
    // may swallow Stop's wake-up, but Stop sets the flag before it writes.
    if (stopping_.load()) break;
    int current = listen_fd_.load();
    if (fd >= 0 && fd != current) ::close(fd);
    fd = current;
    pollfd polled[2] = {{wake_[0], POLLIN, 0}, {fd, POLLIN, 0}};
    int ready = ::poll(polled, fd >= 0 ? 2 : 1, -1);
    if (ready <= 0) continue;
    // Wake-ups come before clients: the listening socket may have been replaced, so it is loaded
    // again before any accept. The pipe is non-blocking, so the drain ends once it is empty.
    if (polled[0].revents != 0) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof drain) > 0) {
      }
      continue;
    }
    int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Held until conn.thread is assigned, so CloseConnections and Stop cannot see a connection
    // that is only half set up. The new thread works through a reference to its list element,
    // which stays valid while other elements are erased or spliced away.
    std::lock_guard lock(mu_);
    ReapFinished();
    Conn& conn = conns_.emplace_back();
    conn.fd = client;
    conn.id = ++accepted_;
    changed_.notify_all();
    conn.thread = std::thread([this, &conn] { Serve(conn); });
  }
  if (fd >= 0) ::close(fd);
}

// The caller holds mu_. Joining under it cannot deadlock, because a thread sets `done` as its last
// step and needs no lock after that. The descriptor is closed after the join, so its number is not
// reused while the thread could still use it.
void MetaqTestBroker::ReapFinished() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if (!it->done.load()) {
      ++it;
      continue;
    }
    it->thread.join();
    ::close(it->fd);
    it = conns_.erase(it);
  }
}

void MetaqTestBroker::Serve(Conn& conn) {
  Reader reader(conn.fd, [&] {
    std::unique_lock lock(mu_);
    // Stopping and closing also end the wait; otherwise a connection held back by SetStopReading
    // could never be joined.
    changed_.wait(lock, [&] { return !stop_reading_ || stopping_.load() || conn.closing; });
    return !stopping_.load() && !conn.closing;
  });
  std::string line;
  std::string body;
  // Counts the puts answered with put_status_ on this connection; the number is the answer's body.
  // Puts with a bad checksum or without an answer do not advance it.
  uint64_t offset = 0;
  while (reader.Line(&line)) {
    if (!line.ends_with("\r\n")) break;
    auto fields = Split(std::string_view(line).substr(0, line.size() - 2));
    BrokerRequest request;
    request.connection = conn.id;
    if (fields.size() == 1 && fields[0] == "version") {
      request.kind = BrokerRequest::Kind::kVersion;
      Record(std::move(request));
      if (!silent_.load() && !Answer(conn.fd, "200", kPongOpaque, kVersionText)) break;
      continue;
    }
    std::size_t length = 0;
    // The fields are: put, topic, partition, length, flag, checksum, opaque. The order of the
    // tests matters: the count guards the indexing, and the length is parsed and bounded before
    // Exact reads that many bytes. Exact writes to `body`, so the views into `line` stay valid.
    if (fields.size() != 7 || fields[0] != "put" || !Number(fields[3], &length) ||
        length > kMaxBody || !Number(fields[5], &request.checksum) ||
        !reader.Exact(length, &body)) {
      break;  // not a request this broker understands: drop the connection
    }
    request.topic = fields[1];
    request.partition = fields[2];
    request.flag = fields[4];
    request.opaque = fields[6];
    request.body_size = body.size();
    request.events = CountJsonArrayElements(body);
    uint32_t crc = static_cast<uint32_t>(
        ::crc32_z(0L, reinterpret_cast<const Bytef*>(body.data()), body.size()));
    // Only the low 31 bits of the CRC are compared: a CRC of 0x80000005 matches a checksum field
    // of 5.
    request.checksum_ok = (crc & 0x7FFFFFFFu) == request.checksum;
    if (record_bodies_) request.body = body;
    // Copied because the request is moved into the record before the answer is built.
    std::string opaque = request.opaque;
    bool checksum_ok = request.checksum_ok;
    Record(std::move(request));
    if (silent_.load() || drop_acks_.load()) continue;
    // The wait blocks this connection's thread, so the next request is not read meanwhile: with a
    // delay of 100 ms, three puts sent together are answered after about 100, 200 and 300 ms. Stop
    // cuts the wait short.
    if (long long delay = ack_delay_ms_.load(); delay > 0) {
      std::unique_lock lock(mu_);
      changed_.wait_for(lock, std::chrono::milliseconds(delay),
                        [this] { return stopping_.load(); });
    }
    std::string status;
    {
      // Copied under the lock and sent without it, so a peer that does not read its answers cannot
      // block the whole broker.
      std::lock_guard lock(mu_);
      status = put_status_;
    }
    bool answered = checksum_ok ? Answer(conn.fd, status, opaque, std::to_string(offset++))
                                : Answer(conn.fd, "500", opaque, "invalid checksum");
    if (!answered) break;
  }
  conn.done.store(true);
}

// The length covers the body alone, and nothing follows the body. Status "200", opaque "7" and
// body "0" give "result 200 1 7", a CRLF and then "0".
bool MetaqTestBroker::Answer(int fd, const std::string& status, const std::string& opaque,
                             const std::string& body) {
  return SendAll(fd, fmt::format("result {} {} {}\r\n{}", status, body.size(), opaque, body));
}

void MetaqTestBroker::Record(BrokerRequest request) {
  // Taken before the lock, so waiting for it does not shift the time; requests from different
  // connections may therefore be stored slightly out of time order.
  request.received = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  bytes_ += request.body_size;
  events_ += request.events;
  received_.push_back(std::move(request));
  changed_.notify_all();
}

void MetaqTestBroker::CloseConnections() {
  std::lock_guard lock(mu_);
  for (auto& conn : conns_) {
    // The flag and the notification release a reader that is being held back, and the shutdown
    // ends one blocked in poll, recv or send. The descriptor is not closed here because its thread
    // may still be using it.
    conn.closing = true;
    if (!conn.done.load()) ::shutdown(conn.fd, SHUT_RDWR);
  }
  changed_.notify_all();
}

void MetaqTestBroker::SetPutStatus(const std::string& status) {
  std::lock_guard lock(mu_);
  put_status_ = status;
}

void MetaqTestBroker::SetStopReading(bool stop) {
  std::lock_guard lock(mu_);
  stop_reading_ = stop;
  changed_.notify_all();
}

void MetaqTestBroker::Stop() {
  // Makes a second call, such as the destructor's after an explicit Stop, do nothing.
  if (!acceptor_.joinable()) return;
  {
    // Set under the lock so that a thread which has just tested the flag and is about to wait
    // cannot miss the notification.
    std::lock_guard lock(mu_);
    stopping_.store(true);
    changed_.notify_all();
  }
  (void)!::write(wake_[1], "s", 1);
  // Joined before the connections are closed; otherwise one accepted in between would stay open
  // and its thread could block the join below.
  acceptor_.join();
  CloseConnections();
  // Joined without the lock: a connection thread may need it to record what
  // it read last. No connection is added once the acceptor has ended.
  std::list<Conn> conns;
  {
    std::lock_guard lock(mu_);
    conns.splice(conns.end(), conns_);
  }
  for (auto& conn : conns) {
    conn.thread.join();
    ::close(conn.fd);
  }
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::vector<BrokerRequest> MetaqTestBroker::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

std::vector<BrokerRequest> MetaqTestBroker::Puts() const {
  std::lock_guard lock(mu_);
  std::vector<BrokerRequest> puts;
  for (const auto& r : received_) {
    if (r.kind == BrokerRequest::Kind::kPut) puts.push_back(r);
  }
  return puts;
}

std::size_t MetaqTestBroker::Count(BrokerRequest::Kind kind) const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& r : received_) n += r.kind == kind;
  return n;
}

std::size_t MetaqTestBroker::EventsReceived() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::size_t MetaqTestBroker::BytesReceived() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

int MetaqTestBroker::ConnectionsAccepted() const {
  std::lock_guard lock(mu_);
  return accepted_;
}

// Counts the connections accepted so far, including those that have closed since.
bool MetaqTestBroker::WaitForConnections(int count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return accepted_ >= count; });
}

bool MetaqTestBroker::WaitFor(const std::function<bool(const std::vector<BrokerRequest>&)>& done,
                              std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(received_); });
}

}  // namespace vorpel::tools
