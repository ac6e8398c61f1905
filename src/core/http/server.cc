// The handler table, its mounting on cpp-httplib servers, and the listeners.
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "core/http/control.h"

namespace vorpel::core::http {
namespace {

// Request limits. A control request is a few hundred bytes; a megabyte leaves
// room for any sane multipart form and keeps a hostile one from taking memory.
// Headers and the request line are capped at 8 KiB inside cpp-httplib, and a
// URL-encoded body at 8 KiB.
constexpr size_t kMaxBodyBytes = 1 << 20;
constexpr time_t kReadTimeoutSeconds = 5;
constexpr time_t kWriteTimeoutSeconds = 5;
constexpr time_t kKeepAliveSeconds = 5;
constexpr size_t kKeepAliveRequests = 100;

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

// A cpp-httplib server that can be closed at any moment: Server::stop does
// nothing until the accept loop has begun, so a stop right after start would
// leave it listening for ever. Closing the socket itself ends the loop
// whether or not it has begun.
class ClosableServer : public httplib::Server {
 public:
  void Close() {
    const socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) {
      ::shutdown(sock, SHUT_RDWR);
      ::close(sock);
    }
  }
};

// cpp-httplib's Server constructor ignores SIGPIPE for the whole process, so
// that a write on a closed connection cannot end it. An ignored signal is
// discarded even while blocked, and so is one already pending, so a process
// that blocks SIGPIPE to take it through its signal watcher would lose it:
// there the previous action is put back and a SIGPIPE that was pending is
// raised again. Writes stay safe in such a process, as a blocked SIGPIPE only
// stays pending on the writing thread.
std::unique_ptr<httplib::Server> NewServer() {
  struct sigaction before {};
  ::sigaction(SIGPIPE, nullptr, &before);
  sigset_t pending;
  const bool was_pending = ::sigpending(&pending) == 0 && ::sigismember(&pending, SIGPIPE) == 1;
  auto server = std::make_unique<ClosableServer>();
  sigset_t blocked;
  if (::pthread_sigmask(SIG_BLOCK, nullptr, &blocked) == 0 && ::sigismember(&blocked, SIGPIPE) == 1) {
    ::sigaction(SIGPIPE, &before, nullptr);
    if (was_pending) ::kill(::getpid(), SIGPIPE);
  }
  return server;
}

}  // namespace

void ReturnOk(httplib::Response& res, std::string_view message) {
  res.status = 200;
  res.set_content(StatusBody("ok", message), kTextContentType);
}

void ReturnErr(httplib::Response& res, int code, std::string_view message) {
  res.status = code;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(StatusBody("err", message) + "\n", kTextContentType);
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
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
}

Listener::Listener(const HandlerTable& table) : server_(NewServer()) {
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
  static_cast<ClosableServer&>(*server_).Close();
  if (thread_.joinable()) thread_.join();
}

std::unique_ptr<Listener> ServeDebugPort(const HandlerTable& table, const std::string& address) {
  std::printf("listening debug: %s\n", address.c_str());
  std::fflush(stdout);
  auto listener = std::make_unique<Listener>(table);
  if (!listener->Bind(address).ok()) return nullptr;
  listener->Start();
  return listener;
}

}  // namespace vorpel::core::http
