// The handler table, its mounting on cpp-httplib servers, and the listeners.
//
// cpp-httplib parses and answers requests, but its own connection handling
// trusts the client: any number of header lines, one read time-out per
// receive (a client trickling a byte now and then holds a worker for ever),
// and eight workers shared by every connection. The listeners here keep its
// parser and replace that handling: a thread per connection up to a bound, a
// stream that bounds the head and the time a request may take, and at most
// one range per answer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/http/control.h"
#include "log/log.h"
#include "utils/console.h"

namespace vorpel::core::http {
namespace {

// Texts for the requests the server refuses before routing, which it would
// otherwise answer with an empty body.
const char* RefusalText(int status) {
  switch (status) {
    case 400: return "bad request";
    case 413: return "request body too large";
    case 414: return "request URI too long";
    case 416: return "range not satisfiable";
    default: return "request refused";
  }
}

// Splits "host:port" at the last colon; "[v6]:port" loses its brackets and an
// empty host means every interface.
Status SplitAddress(const std::string& address, std::string& host, int& port) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    return Status::Error(fmt::format("listen tcp {}: missing port in address", address));
  }
  host = address.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty()) host = "0.0.0.0";
  const std::string port_text = address.substr(colon + 1);
  const char* end = port_text.data() + port_text.size();
  const auto parsed = std::from_chars(port_text.data(), end, port);
  if (port_text.empty() || parsed.ec != std::errc() || parsed.ptr != end || port < 0 ||
      port > 65535) {
    return Status::Error(fmt::format("listen tcp {}: invalid port \"{}\"", address, port_text));
  }
  return Status::OK();
}

using Clock = engine::Clock;

// Milliseconds left until `deadline`, for poll; 0 once it has passed.
int MillisecondsLeft(const Clock& clock, Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.Now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60 * 60 * 1000));
}

// Waits until `sock` is ready for `events` or `wake_fd` (when not -1) is
// readable because the listener is stopping. True only when the socket is ready.
bool WaitReady(const Clock& clock, int sock, int wake_fd, short events,
               Clock::time_point deadline) {
  for (;;) {
    pollfd fds[2] = {{sock, events, 0}, {wake_fd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, MillisecondsLeft(clock, deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || (fds[1].revents & POLLIN) != 0) return false;
    return fds[0].revents != 0;
  }
}

// A connection as cpp-httplib's parser reads and writes it, with the bounds
// cpp-httplib does not set itself: the head of a request (request line and
// headers) may take at most max_head_bytes in max_head_lines lines, a request
// must have arrived request_timeout after its first byte, and an answer must
// be written within write_timeout. A read past a bound fails, which the
// parser answers 400 where it still can. Used by one thread.
class BoundedStream : public httplib::Stream {
 public:
  BoundedStream(int sock, int wake_fd, const ListenerLimits& limits)
      : sock_(sock), wake_fd_(wake_fd), limits_(limits) {}

  // Waits up to the idle time-out for the next request's first byte.
  bool WaitForRequest() {
    if (start_ < end_) return true;
    return WaitReady(*limits_.clock, sock_, wake_fd_, POLLIN,
                     limits_.clock->Now() + limits_.idle_timeout);
  }

  // Starts the bounds of a new request.
  void BeginRequest() {
    read_deadline_ = limits_.clock->Now() + limits_.request_timeout;
    write_deadline_.reset();
    in_head_ = true;
    head_bytes_ = 0;
    head_lines_ = 0;
    tail_ = 0;
  }

  // A bound was passed: the connection cannot be trusted to hold another request.
  bool exceeded() const { return exceeded_; }

  bool is_readable() const override {
    return start_ < end_ || WaitReady(*limits_.clock, sock_, wake_fd_, POLLIN, read_deadline_);
  }

  // Writes do not watch the wake descriptor: a request in progress when the
  // listener stops still gets its answer, within the write time-out.
  bool is_writable() const override {
    return WaitReady(*limits_.clock, sock_, -1, POLLOUT,
                     write_deadline_.value_or(limits_.clock->Now()));
  }

  ssize_t read(char* ptr, size_t size) override {
    if (exceeded_) return -1;
    if (start_ == end_ && !Fill()) return -1;
    size_t n = std::min(size, end_ - start_);
    if (in_head_) n = TakeHead(n);
    if (exceeded_) return -1;
    std::memcpy(ptr, buffer_ + start_, n);
    start_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!write_deadline_) write_deadline_ = limits_.clock->Now() + limits_.write_timeout;
    if (!WaitReady(*limits_.clock, sock_, -1, POLLOUT, *write_deadline_)) return -1;
    const ssize_t sent = ::send(sock_, ptr, size, MSG_NOSIGNAL);
    return sent < 0 ? -1 : sent;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getpeername(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(sock_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) Describe(addr, ip, port);
  }

  socket_t socket() const override { return sock_; }

 private:
  static void Describe(const sockaddr_storage& addr, std::string& ip, int& port) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(addr);
      ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    } else if (addr.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(addr);
      ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    }
    ip = text;
  }

  bool Fill() {
    if (!WaitReady(*limits_.clock, sock_, wake_fd_, POLLIN, read_deadline_)) return false;
    const ssize_t got = ::recv(sock_, buffer_, sizeof buffer_, 0);
    if (got <= 0) return false;
    start_ = 0;
    end_ = static_cast<size_t>(got);
    return true;
  }

  // How many of the next `n` buffered bytes still belong to the head: up to
  // and including the blank line that ends it. Counts them against the bounds.
  size_t TakeHead(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      const char c = buffer_[start_ + i];
      tail_ = (tail_ << 8) | static_cast<unsigned char>(c);
      if (++head_bytes_ > limits_.max_head_bytes ||
          (c == '\n' && ++head_lines_ > limits_.max_head_lines)) {
        exceeded_ = true;
        return i;
      }
      if ((tail_ & 0xffffffffu) == 0x0d0a0d0au) {
        in_head_ = false;
        return i + 1;
      }
    }
    return n;
  }

  const int sock_;
  const int wake_fd_;
  const ListenerLimits& limits_;
  char buffer_[4096];
  size_t start_ = 0;
  size_t end_ = 0;
  Clock::time_point read_deadline_ = limits_.clock->Now();
  std::optional<Clock::time_point> write_deadline_;
  bool in_head_ = true;
  size_t head_bytes_ = 0;
  size_t head_lines_ = 0;
  uint64_t tail_ = 0;  // the last bytes of the head, for its blank line
  bool exceeded_ = false;
};

// The answer to a connection past the listener's bound, sent without waiting.
std::string BusyAnswer() {
  const std::string body = StatusBody("err", "too many connections") + "\n";
  return fmt::format(
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: {}\r\nX-Content-Type-Options: nosniff\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      kTextContentType, body.size(), body);
}

// Set on the accept thread while it turns away a connection past the bound.
thread_local bool turning_away = false;
// Set on a connection's thread when the server refused its request before
// routing: where the next request would begin is unknown, so the connection ends.
thread_local bool refused_before_routing = false;

// cpp-httplib hands each accepted connection to a task queue as a closure.
// This one gives every connection a thread of its own, up to the bound, so
// that slow or idle clients cannot hold the workers a reload needs. Past the
// bound the closure runs at once on the accept thread with turning_away set,
// and the connection is answered 503 and closed. The threads are joined when
// they are reaped and at shutdown.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(size_t max_connections) : max_connections_(max_connections) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mu_);
    Reap(lock);
    if (threads_.size() >= max_connections_) {
      lock.unlock();
      turning_away = true;
      fn();
      turning_away = false;
      return;
    }
    threads_.emplace_back();
    auto entry = std::prev(threads_.end());
    entry->thread = std::thread([this, entry, fn = std::move(fn)] {
      fn();
      std::lock_guard done_lock(mu_);
      entry->done = true;
    });
  }

  void shutdown() override {
    std::unique_lock lock(mu_);
    std::list<Entry> all = std::move(threads_);
    threads_.clear();
    lock.unlock();
    for (Entry& entry : all) {
      if (entry.thread.joinable()) entry.thread.join();
    }
  }

 private:
  struct Entry {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  // Joins the threads whose connections have ended. Their closures have
  // returned, so the joins are immediate.
  void Reap(std::unique_lock<std::mutex>& lock) {
    std::list<Entry> finished;
    for (auto it = threads_.begin(); it != threads_.end();) {
      auto next = std::next(it);
      if (it->done) finished.splice(finished.end(), threads_, it);
      it = next;
    }
    lock.unlock();
    for (Entry& entry : finished) entry.thread.join();
    lock.lock();
  }

  const size_t max_connections_;
  std::mutex mu_;
  std::list<Entry> threads_;  // guarded by mu_
};

// A cpp-httplib server with the listener's bounds (see ConnectionThreads and
// BoundedStream) that can be closed at any moment: Server::stop does nothing
// until the accept loop has begun, so a stop right after start would leave it
// listening for ever. Closing the socket itself ends the loop whether or not
// it has begun, and the wake descriptor ends every connection's wait.
class GuardedServer : public httplib::Server {
 public:
  explicit GuardedServer(const ListenerLimits& limits)
      : limits_(limits), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    new_task_queue = [this] { return new ConnectionThreads(limits_.max_connections); };
    set_payload_max_length(limits_.max_body_bytes);
    // Only shown to clients in the Keep-Alive header; this class ends idle
    // connections itself.
    set_keep_alive_timeout(std::chrono::duration_cast<std::chrono::seconds>(limits_.idle_timeout).count());
    set_keep_alive_max_count(limits_.keep_alive_requests);
  }
  ~GuardedServer() override {
    if (wake_fd_ >= 0) ::close(wake_fd_);
  }

  // cpp-httplib listens with a backlog of 5: a burst of connections, such as
  // a client opening many at once, overflows it while the accept thread
  // waits for a processor, and each overflowing connect then waits a whole
  // second for its SYN to be sent again. Listening again only sets the backlog.
  void WidenBacklog() {
    const socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, static_cast<int>(std::min<size_t>(limits_.max_connections, 1024)));
  }

  void Close() {
    const uint64_t one = 1;
    if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    bool served = false;
    if (turning_away) {
      const std::string answer = BusyAnswer();
      (void)!::send(sock, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    } else {
      served = Serve(sock);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return served;
  }

  bool Serve(int sock) {
    BoundedStream stream(sock, wake_fd_, limits_);
    bool served = false;
    for (size_t count = 0; count < limits_.keep_alive_requests; ++count) {
      if (!stream.WaitForRequest()) break;
      stream.BeginRequest();
      bool closed = false;
      const bool last = count + 1 == limits_.keep_alive_requests;
      refused_before_routing = false;
      served = process_request(stream, last, closed, LimitRanges);
      if (!served || closed || stream.exceeded() || refused_before_routing) break;
    }
    return served;
  }

  // An answer is built once per range asked for; more than one range is
  // served as the whole answer instead, which HTTP allows.
  static void LimitRanges(httplib::Request& req) {
    if (req.ranges.size() > 1) req.ranges.clear();
  }

  const ListenerLimits limits_;
  const int wake_fd_;
};

// cpp-httplib's Server constructor ignores SIGPIPE for the whole process, so
// that a write on a closed connection cannot end it. An ignored signal is
// discarded even while blocked, and so is one already pending, so a process
// that blocks SIGPIPE to take it through its signal watcher would lose it:
// there the previous action is put back and a SIGPIPE that was pending is
// raised again. Writes stay safe in such a process, as they are sent with
// MSG_NOSIGNAL.
std::unique_ptr<GuardedServer> NewServer(const ListenerLimits& limits) {
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  sigset_t pending;
  const bool was_pending = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
  auto server = std::make_unique<GuardedServer>(limits);
  sigset_t blocked;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && ::sigismember(&blocked, SIGPIPE) == 1) {
    ::sigaction(SIGPIPE, &before, nullptr);
    if (was_pending) ::kill(::getpid(), SIGPIPE);
  }
  return server;
}

}  // namespace

void ReturnOk(httplib::Response& res, std::string_view message, const char* content_type) {
  res.status = 200;
  res.set_content(StatusBody("ok", message), content_type);
}

void ReturnErr(httplib::Response& res, int code, std::string_view message,
               const char* content_type) {
  res.status = code;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(StatusBody("err", message) + "\n", content_type);
}

void ReturnNotFound(httplib::Response& res) {
  res.status = 404;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content("404 page not found\n", kTextContentType);
}

void HandlerTable::Handle(std::string method, std::string path, Handler handler) {
  routes_[{std::move(method), std::move(path)}] = std::move(handler);
}

void HandlerTable::Serve(const httplib::Request& req, httplib::Response& res) const {
  const auto route = routes_.find({req.method, req.path});
  if (route == routes_.end()) {
    ReturnNotFound(res);
    return;
  }
  route->second(req, res);
}

void MountTable(httplib::Server& server, const HandlerTable& table) {
  // cpp-httplib routes by regular expressions per method; one catch-all per
  // method hands everything to the table, which matches exactly.
  const auto serve = [&table](const httplib::Request& req, httplib::Response& res) {
    table.Serve(req, res);
  };
  server.Get(".*", serve);
  server.Post(".*", serve);
  server.Put(".*", serve);
  server.Patch(".*", serve);
  server.Delete(".*", serve);
  server.Options(".*", serve);

  server.set_error_handler(httplib::Server::HandlerWithResponse(
      [](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        if (res.status == 404) {
          ReturnNotFound(res);
        } else {
          refused_before_routing = true;
          ReturnErr(res, res.status, RefusalText(res.status));
        }
        return httplib::Server::HandlerResponse::Handled;
      }));
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
        ReturnErr(res, 500, "internal error");
      });

  // cpp-httplib's default options add SO_REUSEPORT, which would let a second
  // server share a port that is already taken instead of failing to listen.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
}

Listener::Listener(const HandlerTable& table, ListenerLimits limits) : server_(NewServer(limits)) {
  MountTable(*server_, table);
}

Listener::~Listener() { Stop(); }

Status Listener::Bind(const std::string& address) {
  std::string host;
  int port = 0;
  if (Status split = SplitAddress(address, host, port); !split.ok()) return split;
  errno = 0;
  const int bound = port == 0 ? server_->bind_to_any_port(host)
                              : (server_->bind_to_port(host, port) ? port : -1);
  if (bound < 0) {
    // cpp-httplib reports only success; errno still holds bind's reason.
    const int err = errno;
    return Status::Error(fmt::format("listen tcp {}: {}", address,
                                     err != 0 ? std::strerror(err) : "cannot bind the address"));
  }
  port_ = bound;
  static_cast<GuardedServer&>(*server_).WidenBacklog();
  address_ = fmt::format("{}:{}", host.find(':') == std::string::npos ? host : "[" + host + "]", bound);
  if (address.rfind(':') == 0) {
    // An empty host is easy to write by accident ("listen =") and exposes
    // the control routes to the network.
    (void)log::Log().Warn(fmt::format(
        "listen address \"{}\" names no host: listening on every interface ({})", address, address_));
  }
  return Status::OK();
}

void Listener::Start(std::function<void(const Status&)> on_failure) {
  thread_ = std::thread([this, on_failure = std::move(on_failure)] {
    server_->listen_after_bind();
    if (!stopping_ && on_failure) {
      on_failure(Status::Error(fmt::format("server on port {} stopped accepting", port_)));
    }
  });
}

void Listener::Stop() {
  stopping_ = true;
  static_cast<GuardedServer&>(*server_).Close();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Listener> ServeDebugPort(const HandlerTable& table, const std::string& address) {
  auto listener = std::make_unique<Listener>(table);
  if (Status bound = listener->Bind(address); !bound.ok()) {
    (void)log::Log().Warn(fmt::format("debug listener not started: {}", bound.message()));
    return nullptr;
  }
  listener->Start();
  utils::PrintNotice(fmt::format("listening debug: {}\n", listener->address()));
  return listener;
}

}  // namespace vorpel::core::http
