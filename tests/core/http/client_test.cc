/*
 * Runs GetConfigFromServer against a ConfigService on loopback and compares three records of a
 * fetch: the returned body or error, the requests the service saw, and the diagnostic lines that
 * were logged. A fixture test scripts the answers by path, fetches, then reads the service's
 * requests and takes the captured lines. The capture is shared by the tests of the process and
 * taking empties it, so a failing fetch is expected to leave exactly one line. The RedactUrl test
 * at the end works on plain strings and needs no service.
 */
#include "core/http/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "config_service/config_service.h"
#include "log/log.h"

namespace vorpel::core::http {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using tools::ConfigService;
using tools::ServiceResponse;
using namespace std::chrono_literals;

const std::string kToken = "s3cr3t-T0KEN";

// Keeps every diagnostic line so tests can check what was logged.
class CapturingWriter : public log::LogWriter {
 public:
  void Close() override {}
  void LogWrite(const log::LogRecord& record) override {
    std::lock_guard lock(mu_);
    lines_.push_back(record.message);
  }
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    // Moves the lines out and leaves an empty vector in one locked step, so a line is handed out
    // by one call and cannot be counted twice.
    return std::exchange(lines_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Registers the writer on the first call and returns the same one afterwards. The log owns it; the
// pointer has to be read before the move and is good only while the log keeps the filter.
CapturingWriter* Captured() {
  static CapturingWriter* writer = [] {
    auto owned = std::make_unique<CapturingWriter>();
    CapturingWriter* raw = owned.get();
    log::Log().AddFilter("capture", log::Level::kFinest, std::move(owned));
    return raw;
  }();
  return writer;
}

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A proxy from the environment must not take loopback requests.
    setenv("no_proxy", "127.0.0.1", 1);
    // Drops lines an earlier test left behind, which would break the count of one in
    // ExpectLoggedWithoutToken. The first call also installs the capture before anything is
    // fetched.
    Captured()->Take();
    ASSERT_TRUE(service_.Start().ok());
  }

  Result<std::string> Fetch(const std::string& path, const std::string& token = kToken) {
    return GetConfigFromServer(service_.Url(path), "web-01", "ops", token);
  }

  // The failure must be logged with its text, and nothing may show the token.
  void ExpectLoggedWithoutToken(const std::string& error, const std::string& prefix) {
    EXPECT_THAT(error, Not(HasSubstr(kToken)));
    // Taking the lines here lets a test call this once per failure, in a loop for instance, and
    // still find one line.
    std::vector<std::string> lines = Captured()->Take();
    ASSERT_EQ(lines.size(), 1u);
    // For an empty body the line is "read response from server failed: server response nothing."
    // with the full stop added.
    EXPECT_EQ(lines[0], prefix + error + ".");
    EXPECT_THAT(lines[0], Not(HasSubstr(kToken)));
  }

  ConfigService service_;
};

TEST_F(ClientTest, ReturnsBodyAndSendsHostUserAndToken) {
  service_.SetResponse("/api/list", {.status = 200, .body = R"({"status":1000})"});
  auto body = Fetch("/api/list");
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_EQ(*body, R"({"status":1000})");
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/list");
  EXPECT_EQ(requests[0].Param("host"), "web-01");
  EXPECT_EQ(requests[0].Param("user"), "ops");
  EXPECT_EQ(requests[0].Param("token"), kToken);
  EXPECT_TRUE(Captured()->Take().empty());
}

// Without encoding, "&" would start a new parameter and "#" would cut the
// query off before the token.
TEST_F(ClientTest, ValuesCannotChangeTheRequest) {
  service_.SetResponse("/api", {.status = 200, .body = "ok"});
  const std::string host = "h#x", user = "a&user=evil", token = "t+k=n% /?&#";
  ASSERT_TRUE(GetConfigFromServer(service_.Url("/api"), host, user, token).ok());
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].params.size(), 3u);
  EXPECT_EQ(requests[0].Param("host"), host);
  EXPECT_EQ(requests[0].Param("user"), user);
  EXPECT_EQ(requests[0].Param("token"), token);
}

TEST_F(ClientTest, EndpointWithItsOwnQueryKeepsIt) {
  service_.SetResponse("/api", {.status = 200, .body = "ok"});
  // The client's parameters must join with "&" here: a second "?" would make region read as
  // "eu?host=web-01".
  ASSERT_TRUE(Fetch("/api?region=eu").ok());
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Param("region"), "eu");
  EXPECT_EQ(requests[0].Param("token"), kToken);
}

TEST_F(ClientTest, StatusOtherThan200IsAnError) {
  // 201 carries a body yet is refused, and 204 and 304 carry none yet are reported by code, not as
  // "server response nothing", so the status is judged before the body.
  for (int status : {204, 201, 304, 400, 404, 500, 503}) {
    SCOPED_TRACE(status);
    service_.SetResponse(
        "/api", {.status = status, .body = status == 204 || status == 304 ? "" : "some body"});
    auto body = Fetch("/api");
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.message(), "server api failed with status code: " + std::to_string(status));
    ExpectLoggedWithoutToken(body.message(), "read response from server failed: ");
  }
}

TEST_F(ClientTest, EmptyBodyIsAnError) {
  service_.SetResponse("/api", {.status = 200, .body = ""});
  auto body = Fetch("/api");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.message(), "server response nothing");
  ExpectLoggedWithoutToken(body.message(), "read response from server failed: ");
}

TEST_F(ClientTest, FollowsRedirects) {
  // The first Location is a full URL and the second a bare path, which has to be resolved against
  // the address of the request before.
  service_.SetResponse("/old", {.status = 302, .location = service_.Url("/older")});
  service_.SetResponse("/older", {.status = 301, .body = "moved", .location = "/api"});
  service_.SetResponse("/api", {.status = 200, .body = "the list"});
  auto body = Fetch("/old");
  ASSERT_TRUE(body.ok()) << body.message();
  EXPECT_EQ(*body, "the list");
  auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].path, "/old");
  EXPECT_EQ(requests[0].Param("token"), kToken);
  EXPECT_EQ(requests[2].path, "/api");
}

TEST_F(ClientTest, StopsAfterTenRedirects) {
  service_.SetResponse("/loop", {.status = 302, .location = "/loop"});
  auto body = Fetch("/loop");
  ASSERT_FALSE(body.ok());
  // The quote straight after the path shows that the URL is printed without its query, where the
  // token would be.
  EXPECT_THAT(body.message(),
              AllOf(HasSubstr(service_.Url("/loop") + "\""), HasSubstr("redirects")));
  ExpectLoggedWithoutToken(body.message(), "get config from server failed: ");
  // The first request plus ten followed redirects make 11; the answer to the eleventh is the one
  // no longer followed.
  EXPECT_EQ(service_.Requests().size(), 11u);
}

TEST_F(ClientTest, RedirectToAnotherProtocolIsRefused) {
  service_.SetResponse("/api", {.status = 302, .location = "file:///etc/passwd"});
  auto body = Fetch("/api");
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.message(), Not(HasSubstr("root:")));
  ExpectLoggedWithoutToken(body.message(), "get config from server failed: ");
}

TEST_F(ClientTest, SlowServiceHitsTheTimeLimitWithoutShowingTheToken) {
  service_.SetResponse("/slow", {.status = 200, .body = "late", .delay = 8s});
  auto started = std::chrono::steady_clock::now();
  auto body = Fetch("/slow");
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.message(),
              AllOf(HasSubstr("Get \"" + service_.Url("/slow") + "\": "), HasSubstr("imed out")));
  ExpectLoggedWithoutToken(body.message(), "get config from server failed: ");
  // Shows that the limit ended the wait, not an earlier failure; the 100 ms below 5 s are
  // tolerance.
  EXPECT_GE(waited, 4900ms);
}

TEST_F(ClientTest, BodyCutOffByTheTimeLimitIsAReadFailure) {
  service_.SetResponse(
      "/stall", {.status = 200, .body = std::string(64, 'x'), .delay = 8s, .stall_body = true});
  auto body = Fetch("/stall");
  ASSERT_FALSE(body.ok());
  // The delay is the same as for /slow, but here it falls within the body, so the failure carries
  // the read prefix and not the request one.
  EXPECT_THAT(body.message(), HasSubstr("read body of \"" + service_.Url("/stall") + "\": "));
  ExpectLoggedWithoutToken(body.message(), "read response from server failed: ");
}

TEST_F(ClientTest, ABodyPastTheBoundIsRefusedAndOneAtTheBoundTaken) {
  // The bound is inclusive: 4096 bytes pass and 4097 are refused, with the bound itself in the
  // message.
  constexpr size_t kBound = 4096;
  service_.SetResponse("/at", {.status = 200, .body = std::string(kBound, 'a')});
  service_.SetResponse("/past", {.status = 200, .body = std::string(kBound + 1, 'p')});
  auto at = GetConfigFromServer(service_.Url("/at"), "web-01", "ops", kToken, kBound);
  ASSERT_TRUE(at.ok()) << at.message();
  EXPECT_EQ(at->size(), kBound);
  auto past = GetConfigFromServer(service_.Url("/past"), "web-01", "ops", kToken, kBound);
  ASSERT_FALSE(past.ok());
  EXPECT_EQ(past.message(), "response body larger than 4096 bytes");
  ExpectLoggedWithoutToken(past.message(), "read response from server failed: ");
}

TEST_F(ClientTest, AHugeBodyIsRefusedWithinTheDefaultBound) {
  // Larger than the default bound: refused from its announced length.
  service_.SetResponse("/huge", {.status = 200, .body = std::string(kMaxConfigBodyBytes + 1, 'h')});
  auto body = Fetch("/huge");
  ASSERT_FALSE(body.ok());
  EXPECT_EQ(body.message(), "response body larger than " + std::to_string(kMaxConfigBodyBytes) + " bytes");
}

// Binds to port 0 so that the kernel picks a free port, reads the choice back and closes the
// socket, which leaves nothing listening there.
int UnusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

TEST_F(ClientTest, UnreachablePortIsARequestFailure) {
  std::string endpoint = "http://127.0.0.1:" + std::to_string(UnusedPort()) + "/api";
  auto body = GetConfigFromServer(endpoint, "web-01", "ops", kToken);
  ASSERT_FALSE(body.ok());
  EXPECT_THAT(body.message(), AllOf(HasSubstr("Get \"" + endpoint + "\": "), HasSubstr("onnect")));
  ExpectLoggedWithoutToken(body.message(), "get config from server failed: ");
}

TEST_F(ClientTest, MalformedEndpointIsARequestFailure) {
  auto body = GetConfigFromServer("not a url", "web-01", "ops", kToken);
  ASSERT_FALSE(body.ok());
  ExpectLoggedWithoutToken(body.message(), "get config from server failed: ");
}

TEST(RedactUrl, DropsQueryFragmentAndUserInfo) {
  // An "@" counts as the end of user info only before the first slash of the path: "/p/a@b" stays
  // whole. A URL with nothing to drop, or an empty one, comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"http://h:1/p?host=a&token=t", "http://h:1/p"},
      {"http://h/p#frag", "http://h/p"},
      {"http://user:pw@h:1/p?token=t", "http://h:1/p"},
      {"http://h/p/a@b", "http://h/p/a@b"},
      {"http://h", "http://h"},
      {"", ""},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(RedactUrl(url), shown) << url;
}

}  // namespace
}  // namespace vorpel::core::http
