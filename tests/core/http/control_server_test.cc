// The handler table on real listeners: exact routing, the 404 answer, refused
// requests, limits, and the listeners' set-up and stop.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http/control.h"
#include "control_test_support.h"

namespace vorpel::core::http {
namespace {

using testing::RawBody;
using testing::RawExchange;

// Each test gets its own table and listener. The handlers go into the table before the listener
// starts serving it. The failure callback holds `this`, so TearDown stops the listener while
// `failed_` still exists.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    table_.Handle("GET", "/get_info", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("info", kTextContentType);
    });
    // Echoes what FormValue finds behind a fixed prefix, so a body of "params=q" proves both that
    // this handler ran and which value it saw.
    table_.Handle("POST", "/config_update_check",
                  [](const httplib::Request& req, httplib::Response& res) {
                    res.set_content("params=" + FormValue(req, "params"), kTextContentType);
                  });
    listener_ = std::make_unique<Listener>(table_);
    // Port 0 lets the kernel pick a free port, which port() then reports, so test runs side by
    // side do not collide.
    ASSERT_TRUE(listener_->Bind("127.0.0.1:0").ok());
    listener_->Start([this](const Status&) { failed_ = true; });
  }
  void TearDown() override {
    // Stop comes before the check, so a callback set off by the stop itself is still seen.
    listener_->Stop();
    EXPECT_FALSE(failed_) << "a stop must not count as a failure";
  }

  // Each call makes a new client with its own connection. The 15 second read time-out leaves room
  // for an answer that has to wait until the server has dropped idle connections.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", listener_->port());
    client.set_read_timeout(15, 0);
    return client;
  }

  HandlerTable table_;
  std::unique_ptr<Listener> listener_;
  std::atomic<bool> failed_{false};
};

TEST_F(ServerTest, RoutesByExactMethodAndWholePath) {
  // The query plays no part in the match, but a trailing slash, a shorter or longer name, a prefix
  // or another letter case does. A known path with the wrong method gets the same 404 as an
  // unknown path, not a 405. The last row has an empty body, so its "q" comes from the query.
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/get_info", 200, "info"},
      {"GET", "/get_info?x=1&logfile_global_sum=2", 200, "info"},
      {"GET", "/get_info/", 404, "404 page not found\n"},
      {"GET", "/get_inf", 404, "404 page not found\n"},
      {"GET", "/get_infox", 404, "404 page not found\n"},
      {"GET", "/x/get_info", 404, "404 page not found\n"},
      {"GET", "/GET_INFO", 404, "404 page not found\n"},
      {"GET", "/", 404, "404 page not found\n"},
      {"POST", "/get_info", 404, "404 page not found\n"},
      {"PUT", "/get_info", 404, "404 page not found\n"},
      {"DELETE", "/get_info", 404, "404 page not found\n"},
      {"PATCH", "/config_update_check", 404, "404 page not found\n"},
      {"GET", "/config_update_check", 404, "404 page not found\n"},
      {"POST", "/config_update_check?params=q", 200, "params=q"},
  };
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const std::string method = c.method;
    // Methods without a branch here fall through to Get, so a row with a new method needs a branch
    // of its own or it would be sent as a GET.
    auto res = [&] {
      if (method == "POST") return client.Post(c.target, "", "text/plain");
      if (method == "PUT") return client.Put(c.target, "", "text/plain");
      if (method == "DELETE") return client.Delete(c.target);
      if (method == "PATCH") return client.Patch(c.target, "", "text/plain");
      return client.Get(c.target);
    }();
    // The result is empty when no response arrived, and reading the status through it would then
    // be invalid, hence ASSERT and not EXPECT.
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
    if (c.status == 404) {
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST_F(ServerTest, HeadIsNotGet) {
  // cpp-httplib by itself answers HEAD from the GET handlers, so the 404 has to be brought about
  // on purpose. The request is sent raw to look at the status line itself.
  const std::string answer =
      RawExchange(listener_->port(), "HEAD /get_info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  // rfind with position 0 can match only at the very start, so a result of 0 means the answer
  // begins with this status line.
  EXPECT_EQ(answer.rfind("HTTP/1.1 404", 0), 0u) << answer;
}

TEST_F(ServerTest, RequestsRefusedBeforeRoutingGetAFailureBody) {
  // 9000 bytes is above cpp-httplib's default limit of 8192 for a header line, a URI and a form
  // body, so one size serves three of the cases. The last case declares 2000000 bytes and sends
  // none, so its 413 has to come from the declared length alone.
  const std::string big_header(9000, 'a');
  const struct {
    const char* name;
    std::string request;
    const char* status_line;
  } cases[] = {
      {"unknown method", "FETCH /get_info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400"},
      {"POST without Content-Length",
       "POST /config_update_check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 400"},
      {"lower-case method", "get /get_info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400"},
      {"header too long",
       "GET /get_info HTTP/1.1\r\nHost: x\r\nX-Big: " + big_header + "\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 400"},
      {"URI too long", "GET /get_info?" + big_header + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 414"},
      {"form too large",
       "POST /config_update_check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: 9000\r\n\r\n" +
           std::string(9000, 'p'),
       "HTTP/1.1 413"},
      {"body too large",
       "POST /config_update_check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
       "Content-Type: text/plain\r\nContent-Length: 2000000\r\n\r\n",
       "HTTP/1.1 413"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string answer = RawExchange(listener_->port(), c.request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer.substr(0, 200);
    // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
    // object, so the ASSERT below stops before the lookup and prints the raw body.
    const auto body = nlohmann::json::parse(RawBody(answer), nullptr, false);
    ASSERT_TRUE(body.is_object()) << RawBody(answer);
    EXPECT_EQ(body["status"], "err");
  }
  // The server is still serving afterwards.
  const auto res = Client().Get("/get_info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "info");
}

TEST_F(ServerTest, SilentConnectionsAreDroppedAndDoNotStarveOthers) {
  // More idle connections than the server has workers: the read time-out
  // frees them, so a real request is still answered.
  std::vector<int> silent;
  for (int i = 0; i < 12; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    silent.push_back(fd);
  }
  const auto res = Client().Get("/get_info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "info");
  for (const int fd : silent) {
    // Bounds the wait: if the server never closed the connection, recv would return -1 after 20
    // seconds instead of hanging the test. A return of 0 is an orderly close by the peer.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server closes a connection that sends nothing";
    ::close(fd);
  }
}

// Opens a connection to the listener that sends nothing; -1 on failure.
int ConnectSilently(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // connect() returns once the kernel has finished the handshake, whether or not the server has
  // accepted the connection yet.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST_F(ServerTest, OversizedHeadsAreRefusedAndTheConnectionClosed) {
  std::string many_lines;
  // Every line here is tiny, so only a limit on the number of lines, or on their total, can refuse
  // this head.
  for (int i = 0; i < 5000; ++i) many_lines += "X-" + std::to_string(i) + ": v\r\n";
  std::string many_bytes;
  // Each line stays below the 8192-byte line limit, but twelve of them come to about 84000 bytes,
  // so a check of single lines would let this head through.
  for (int i = 0; i < 12; ++i) many_bytes += "X-" + std::to_string(i) + ": " + std::string(7000, 'b') + "\r\n";
  const struct {
    const char* name;
    std::string headers;
  } cases[] = {
      {"too many header lines", many_lines},
      {"too many header bytes in lines of a legal length", many_bytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A second request follows the head and nothing asks for a close, so there would be more bytes
    // to serve if the connection were kept open after the refusal.
    const std::string answer = RawExchange(
        listener_->port(), "GET /get_info HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\nGET /get_info HTTP/1.1\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer.substr(0, 200);
    const auto body = nlohmann::json::parse(RawBody(answer), nullptr, false);
    ASSERT_TRUE(body.is_object()) << RawBody(answer);
    EXPECT_EQ(body["status"], "err");
  }
  const auto res = Client().Get("/get_info");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "info");
}

TEST_F(ServerTest, MoreThanOneRangeIsAnsweredWithTheWholeBodyOnce) {
  // As many ranges as fit in a header line, and more than fit.
  std::string ranges = "bytes=0-0";
  // The ranges walk over the four bytes of "info". Each one adds four characters, so the value is
  // 9 + 1799 * 4 = 7205 characters long and still fits in a header line of 8192. A multipart
  // answer to it would be far larger than the body.
  for (int i = 1; i < 1800; ++i) ranges += "," + std::to_string(i % 4) + "-" + std::to_string(i % 4);
  std::string too_many = ranges;
  // Adds 3600 characters, which makes 10805 and takes the line over the limit: the request is
  // refused as a whole before its ranges matter.
  for (int i = 0; i < 900; ++i) too_many += ",0-0";
  const struct {
    std::string range;
    int status;
    std::string body;
  } cases[] = {
      {ranges, 200, "info"},
      {too_many, 400, "{\"status\": \"err\", \"msg\": \"bad request\"}\n"},
      {"bytes=0-0,2-3", 200, "info"},
      {"bytes=1-2", 206, "nf"},
  };
  // A single range is still honoured: bytes 1 to 2 of "info" are "nf", sent with status 206. Two
  // ranges are already enough to get the plain 200.
  auto client = Client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range.substr(0, 40));
    const auto res = client.Get("/get_info", httplib::Headers{{"Range", c.range}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_EQ(res->body, c.body);
  }
}

TEST(ListenerLimitsTest, ConnectionsPastTheBoundAreAnswered503AndOthersStillServed) {
  HandlerTable table;
  table.Handle("GET", "/get_info", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("info", kTextContentType);
  });
  ListenerLimits limits;
  limits.max_connections = 3;
  // Short enough to keep the test quick, yet the silent connections must still hold their places
  // when the extra request below arrives.
  limits.idle_timeout = std::chrono::milliseconds(300);
  Listener listener(table, limits);
  ASSERT_TRUE(listener.Bind("127.0.0.1:0").ok());
  listener.Start();
  std::vector<int> silent;
  // These fill all three places. They are connected before the next request is made, so that one
  // is the connection past the bound.
  for (size_t i = 0; i < limits.max_connections; ++i) silent.push_back(ConnectSilently(listener.port()));
  const std::string refused =
      RawExchange(listener.port(), "GET /get_info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(refused.rfind("HTTP/1.1 503", 0), 0u) << refused;
  const auto body = nlohmann::json::parse(RawBody(refused), nullptr, false);
  ASSERT_TRUE(body.is_object()) << RawBody(refused);
  EXPECT_EQ(body["msg"], "too many connections");
  // The idle time-out frees the places of the silent connections.
  for (const int fd : silent) {
    // Keeps a server that fails to close the connection from hanging the test; recv would then
    // give -1, not 0.
    timeval timeout{20, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, 0), 0) << "the server closes an idle connection";
    ::close(fd);
  }
  std::string answer;
  // An empty answer does not match the prefix, so the loop runs at least once. It ends at the
  // first 200 or after 100 tries, and in the latter case the body check below fails.
  for (int attempt = 0; attempt < 100 && answer.rfind("HTTP/1.1 200", 0) != 0; ++attempt) {
    // A closed connection's thread is reaped at the next accept; the place
    // may still be taken for the moment between the close and the reap.
    answer = RawExchange(listener.port(), "GET /get_info HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  EXPECT_EQ(RawBody(answer), "info");
}

TEST(ListenerLimitsTest, ARequestThatDoesNotArriveInTimeIsEnded) {
  HandlerTable table;
  ListenerLimits limits;
  // This limit is for the arrival of the whole request; the other limits keep their defaults.
  limits.request_timeout = std::chrono::milliseconds(200);
  Listener listener(table, limits);
  ASSERT_TRUE(listener.Bind("127.0.0.1:0").ok());
  listener.Start();
  // Half a head and then nothing: the server answers once the request's time
  // is up instead of waiting for the rest.
  const std::string answer = RawExchange(listener.port(), "GET /get_info HTTP/1.1\r\nHost: x\r\n");
  EXPECT_EQ(answer.rfind("HTTP/1.1 400", 0), 0u) << answer;
}

TEST(ListenerLimitsTest, AnEmptyHostIsAnnouncedAsEveryInterface) {
  HandlerTable table;
  Listener listener(table);
  // The address and port are known after Bind, so the listener need not be started.
  ASSERT_TRUE(listener.Bind(":0").ok());
  EXPECT_EQ(listener.address(), "0.0.0.0:" + std::to_string(listener.port()));
}

TEST(ListenerTest, TwoListenersServeOneTable) {
  HandlerTable table;
  int calls = 0;
  std::mutex mu;
  // Both listeners can run this handler, each on its own threads, so the counter is changed under
  // the mutex. The requests below go one after the other, which fixes the answers as "1" and then
  // "2".
  table.Handle("GET", "/get_info", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(mu);
    res.set_content(std::to_string(++calls), kTextContentType);
  });
  // Declared after the table, the counter and the mutex, so both listeners are destroyed before
  // the things their handler uses.
  Listener control(table), debug(table);
  ASSERT_TRUE(control.Bind("127.0.0.1:0").ok());
  ASSERT_TRUE(debug.Bind("127.0.0.1:0").ok());
  control.Start();
  debug.Start();
  const auto first = httplib::Client("127.0.0.1", control.port()).Get("/get_info");
  const auto second = httplib::Client("127.0.0.1", debug.port()).Get("/get_info");
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->body, "1");
  EXPECT_EQ(second->body, "2");
}

TEST(ListenerTest, BindErrorsNameTheAddressAndTheReason) {
  HandlerTable table;
  // Bind alone holds the port; this listener is never started.
  Listener holder(table);
  ASSERT_TRUE(holder.Bind("127.0.0.1:0").ok());
  const std::string taken = "127.0.0.1:" + std::to_string(holder.port());

  // The port must be a number in range: service names such as "http" are not looked up, and 70000
  // is above 65535. An empty port differs from a missing one, and its message has two colons
  // because the address itself ends in one.
  const struct {
    std::string address;
    std::string message;
  } cases[] = {
      {taken, "listen tcp " + taken + ": Address already in use"},
      {"127.0.0.1", "listen tcp 127.0.0.1: missing port in address"},
      {"127.0.0.1:http", "listen tcp 127.0.0.1:http: invalid port \"http\""},
      {"127.0.0.1:70000", "listen tcp 127.0.0.1:70000: invalid port \"70000\""},
      {"127.0.0.1:", "listen tcp 127.0.0.1:: invalid port \"\""},
  };
  for (const auto& c : cases) {
    Listener listener(table);
    const Status bound = listener.Bind(c.address);
    EXPECT_EQ(bound.message(), c.message);
  }
}

TEST(ListenerTest, AProcessThatBlocksSigpipeKeepsReceivingIt) {
  // cpp-httplib ignores SIGPIPE, and an ignored signal never reaches a signal
  // watcher. Blocked here as the agent blocks it in every thread.
  struct sigaction saved {};
  ::sigaction(SIGPIPE, nullptr, &saved);
  sigset_t pipe_only, old_mask;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  // The block has to come before the default action is restored and the signal is sent, since an
  // unblocked SIGPIPE with the default action ends the process.
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &pipe_only, &old_mask), 0);
  ::signal(SIGPIPE, SIG_DFL);
  ::kill(::getpid(), SIGPIPE);  // pending while the listener is made
  {
    // Making and destroying the listener is all that is tested. Setting a signal to ignored also
    // discards one that is pending, so putting the action back is not enough: the pending SIGPIPE
    // has to survive too.
    HandlerTable table;
    Listener listener(table);
  }
  struct sigaction now {};
  ::sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  sigset_t pending;
  ASSERT_EQ(::sigpending(&pending), 0);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 1) << "the pending SIGPIPE was lost";
  // Take it, so that unblocking cannot end the test.
  int taken = 0;
  ASSERT_EQ(::sigwait(&pipe_only, &taken), 0);
  EXPECT_EQ(taken, SIGPIPE);
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGPIPE, &saved, nullptr);
}

TEST(ListenerTest, StopRightAfterStartReturns) {
  HandlerTable table;
  // Repeated to give a race between the starting server and the stop several chances to show.
  // There is no check after Stop: returning from it is the result, and a failure would be a hang.
  for (int i = 0; i < 20; ++i) {
    Listener listener(table);
    ASSERT_TRUE(listener.Bind("127.0.0.1:0").ok());
    listener.Start();
    listener.Stop();
  }
}

TEST(ListenerTest, StopWaitsForTheRequestInProgress) {
  HandlerTable table;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  table.Handle("GET", "/slow", [&](const httplib::Request&, httplib::Response& res) {
    // A promise can be set only once, so this handler must serve a single request; a second one
    // would throw here.
    entered.set_value();
    released.wait();
    res.set_content("done", kTextContentType);
  });
  auto listener = std::make_unique<Listener>(table);
  ASSERT_TRUE(listener->Bind("127.0.0.1:0").ok());
  listener->Start();
  // Copied out so that the client thread does not touch the listener while another thread is
  // stopping it.
  const int port = listener->port();
  // launch::async is needed: a deferred task would not run until get(), and the wait for `entered`
  // below would never end.
  auto answer = std::async(std::launch::async, [port] {
    auto res = httplib::Client("127.0.0.1", port).Get("/slow");
    return res ? res->body : std::string("no answer");
  });
  // Stop may be called only once the handler is running; otherwise it could finish before the
  // request arrived and prove nothing.
  entered.get_future().wait();
  auto stopped = std::async(std::launch::async, [&] { listener->Stop(); });
  // A time-out here means Stop is still waiting. A slow machine cannot make this check fail
  // wrongly, as the handler is held until the release below.
  EXPECT_EQ(stopped.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
  release.set_value();
  stopped.wait();
  // The full body shows that the response was also sent, not just that the handler was allowed to
  // return.
  EXPECT_EQ(answer.get(), "done");
}

// Runs `fn` with standard output going to a file and returns what it printed.
template <typename F>
std::string CaptureStdout(F fn) {
  // Text already buffered must go to the real output first, or it would end up in the file. The
  // switch is made on descriptor 1, so it holds for the whole process, and `fn` has to return
  // normally for it to be undone.
  std::fflush(stdout);
  char path[] = "/tmp/vorpel-control-stdout-XXXXXX";
  const int fd = ::mkstemp(path);
  const int saved = ::dup(1);
  ::dup2(fd, 1);
  fn();
  // Flushed while descriptor 1 is still the file; after the switch back, buffered text would go to
  // the real output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(fd);
  // Opened anew by path, so reading starts at the beginning and not at the offset where the writes
  // ended.
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  ::unlink(path);
  return text.str();
}

TEST(ServeDebugPortTest, AnnouncesTheAddressAndServesTheTable) {
  HandlerTable table;
  table.Handle("GET", "/debug/x", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("x", kTextContentType);
  });
  Listener probe(table);  // find a free port, then give it back
  ASSERT_TRUE(probe.Bind("127.0.0.1:0").ok());
  const std::string address = "127.0.0.1:" + std::to_string(probe.port());
  // The port has to be released here, because ServeDebugPort gives no listener for a port that is
  // taken.
  probe.Stop();

  std::unique_ptr<Listener> debug;
  // The listener is kept in `debug` beyond the capture, so it goes on serving for the request
  // below. ServeDebugPort binds and starts it itself, and the line must be printed before it
  // returns.
  EXPECT_EQ(CaptureStdout([&] { debug = ServeDebugPort(table, address); }),
            "listening debug: " + address + "\n");
  ASSERT_NE(debug, nullptr);
  const auto res = httplib::Client("127.0.0.1", debug->port()).Get("/debug/x");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "x");
}

TEST(ServeDebugPortTest, ATakenPortLeavesNoListener) {
  HandlerTable table;
  // Stays in scope to the end of the test, which keeps the port taken while ServeDebugPort tries
  // it.
  Listener holder(table);
  ASSERT_TRUE(holder.Bind("127.0.0.1:0").ok());
  const std::string address = "127.0.0.1:" + std::to_string(holder.port());
  std::unique_ptr<Listener> debug;
  EXPECT_EQ(CaptureStdout([&] { debug = ServeDebugPort(table, address); }), "")
      << "nothing listens, so nothing is announced";
  EXPECT_EQ(debug, nullptr);
}

}  // namespace
}  // namespace vorpel::core::http
