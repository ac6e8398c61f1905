// The built agent run as a process with a test configuration service: the
// control routes, reloads of the log-file set, the failure table, the debug
// listener, and an orderly stop that arrives during a reload.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config_service/config_service.h"
#include "core/leveldb/leveldb.h"
#include "support/agent_pages.h"
#include "support/agent_process.h"
#include "support/file_list.h"

namespace vorpel::core::http {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vorpel::testing::AgentProcess;
using vorpel::testing::ListDocument;
using vorpel::testing::ScratchDir;
using vorpel::testing::StdoutEntry;
using vorpel::testing::Stream;
using vorpel::tools::ConfigService;
using vorpel::tools::ServiceResponse;

constexpr char kToken[] = "t0ken-S3CRET-value";

// Creates the file when it is missing, so an empty text just makes an empty file. The stream
// closes on return, so the text is in the file before the test goes on.
void Append(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << text;
}

// The messages of every event the agent printed, in order; a last line still
// being read (no line feed yet) is left for the next look.
std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> messages;
  // Keeps the output up to its last line feed: "x\ny" becomes "x\n". Without a line feed rfind
  // gives npos, and npos + 1 wraps to 0, which leaves nothing to parse.
  std::istringstream lines(output.substr(0, output.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    // Events are printed as a JSON array of objects per line; other output, such as the "listening
    // debug:" line, does not start with "[{" and would not parse.
    if (line.rfind("[{", 0) != 0) continue;
    for (const auto& event : nlohmann::json::parse(line)) messages.push_back(event["message"]);
  }
  return messages;
}

// The exact text of an update answer, with a space after each colon; /reload answers without those
// spaces, so its bodies are written out in the tests.
std::string Ok(const std::string& message) { return R"({"status": "ok", "msg": ")" + message + "\"}"; }

// Gives a test its own directory, configuration service and agent settings. The settings reach the
// agent through the file written just before its start, so a test changes config_ before that. The
// agent itself is a local of the test and is gone before the members here are destroyed.
class ControlAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.Start().ok());
    config_ = vorpel::testing::DefaultConfig(dir_.path());
    config_["config_api"] = service_.Url("/list");
    config_["tavi_auth_user"] = "ops";
    config_["tavi_auth_token"] = kToken;
    debug_port_ = vorpel::testing::FreePort();
    config_["debug_listen"] = "127.0.0.1:" + std::to_string(debug_port_);
  }
  void TearDown() override { service_.Stop(); }

  int port() const { return std::stoi(config_.at("port")); }

  // Starts the agent and waits until its control listener answers.
  std::unique_ptr<AgentProcess> StartAgent() {
    vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
    auto agent = std::make_unique<AgentProcess>();
    Status started = agent->Start({.args = {"-c", (dir_ / "vorpel.conf").string()}});
    // An ASSERT cannot be used in a function that returns a value; the caller's own checks fail
    // after this if the agent did not start.
    EXPECT_TRUE(started.ok()) << started.message();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Gives up after 20 s and returns the agent all the same, so the first request of the test is
    // what fails then. The debug listener is not waited for.
    while (!Get(port(), "/get_info") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return agent;
  }
  static httplib::Result Get(int port, const std::string& target) {
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(20, 0);
    return client.Get(target.c_str());
  }
  httplib::Result Update(const std::string& checksum) {
    httplib::Client client("127.0.0.1", port());
    client.set_read_timeout(20, 0);
    // The checksum travels as JSON inside one form field, params, with a value like
    // {"logfile_global_sum":"sum-1"}. The agent fetches a list only when the checksum differs from
    // the stored one.
    const std::string params = nlohmann::json{{"logfile_global_sum", checksum}}.dump();
    return client.Post("/config_update_check", httplib::Params{{"params", params}});
  }
  std::string Info() {
    auto res = Get(port(), "/get_info");
    return res ? res->body : "no answer";
  }
  // The file names of the running pipelines, from the debug page.
  std::vector<std::string> Running() {
    std::vector<std::string> names;
    auto res = Get(port(), "/debug/pipelines");
    if (!res) return {"no answer"};
    // The page also lists refused entries, so with such entries in the list these are more than
    // the running pipelines.
    for (const auto& file : nlohmann::json::parse(res->body)) names.push_back(file["file_name"]);
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool WaitForMessages(const AgentProcess& agent, const std::vector<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto seen = Messages(agent.Output(Stream::kStdout));
      // Asks for presence only: order, repeats and other messages are ignored, so tests that need
      // each line exactly once compare the whole output after the stop.
      if (std::all_of(expected.begin(), expected.end(), [&](const std::string& message) {
            return std::find(seen.begin(), seen.end(), message) != seen.end();
          })) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  // Waits until the pipeline of `path` has opened it and read to its end.
  bool WaitForFollowing(const fs::path& path) {
    return vorpel::testing::WaitForFollowing(port(), path);
  }
  static void Stop(AgentProcess& agent) {
    // An orderly stop ends with exit status 0. Once this returns the output is complete and the
    // store can be read; a failed ASSERT leaves this helper, not the test.
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(), 0);
  }
  // Waits until the diagnostic log holds `text`.
  bool WaitForLog(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (vorpel::testing::ReadFile(dir_ / "vorpel.log").find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  // Scrapes /metrics until `done` holds of the page, for 20 s at most, as
  // one rendering is shared for up to a second. The last page; nothing when
  // a scrape got no answer.
  std::optional<std::string> MetricsOnce(const std::function<bool(const std::string&)>& done) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::string page;
    do {
      auto res = Get(debug_port_, "/metrics");
      if (!res) return std::nullopt;
      page = res->body;
      if (done(page)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < deadline);
    return page;
  }
  // The offsets saved in the store of a stopped agent.
  int64_t StoredOffset(const fs::path& file) {
    auto store = DatabaseStruct::Open((dir_ / "datas").string());
    EXPECT_TRUE(store.ok()) << store.message();
    if (!store.ok()) return -1;
    auto offset = (*store)->GetInt(OffsetKey(file.string()));
    // -1 stands for a failed read and for a file with no entry, which keeps both apart from a
    // saved offset of 0.
    return offset.ok() && offset->has_value() ? **offset : -1;
  }

  ScratchDir dir_;
  ConfigService service_;
  vorpel::testing::ConfigValues config_;
  int debug_port_ = 0;
};

TEST_F(ControlAgentTest, BothListenersServeOneTable) {
  auto agent = StartAgent();
  // StartAgent waited for the control listener alone, so the debug listener's announcement is
  // awaited before it is asked.
  EXPECT_TRUE(agent->WaitForOutput("listening debug: 127.0.0.1:" + std::to_string(debug_port_)));
  // Before a first list the value is null; a received list of zero files shows as [].
  const std::string fresh = R"({"logfile_global_sum":"","data":{"flag":"","list":null}})";
  for (const int listener : {port(), debug_port_}) {
    SCOPED_TRACE(listener);
    // The query does not take part in choosing the route, while the added slash further down makes
    // an unknown path.
    auto info = Get(listener, "/get_info?x=1");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->body, fresh);
    auto index = Get(listener, "/debug/pprof/");
    ASSERT_TRUE(index);
    EXPECT_THAT(index->body, HasSubstr("/debug/pprof/profile"));
    auto missing = Get(listener, "/get_info/");
    ASSERT_TRUE(missing);
    EXPECT_EQ(missing->status, 404);
    EXPECT_EQ(missing->body, "404 page not found\n");
  }
  // Nothing stored and nothing announced: equal, so nothing is fetched.
  auto update = Update("");
  ASSERT_TRUE(update);
  EXPECT_EQ(update->body, Ok("nothing to do."));
  EXPECT_TRUE(service_.Requests().empty());
  Stop(*agent);
}

TEST_F(ControlAgentTest, AReloadReplacesTwoFilesByOne) {
  const fs::path a = dir_ / "a.log", b = dir_ / "b.log", c = dir_ / "c.log";
  Append(a, "");
  Append(b, "");
  Append(c, "before the reload\n");
  service_.SetResponse("/list", {.body = ListDocument({StdoutEntry(a), StdoutEntry(b)})});
  auto agent = StartAgent();
  auto first = Update("sum-1");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, Ok("update succeed."));
  EXPECT_EQ(Running(), (std::vector<std::string>{a.string(), b.string()}));
  // A new file is read from its end, so lines written before its pipeline has opened it could be
  // skipped; the appends have to wait for this.
  ASSERT_TRUE(WaitForFollowing(a) && WaitForFollowing(b));
  Append(a, "a1\na2\n");
  Append(b, "b1\n");
  ASSERT_TRUE(WaitForMessages(*agent, {"a1", "a2"}));
  ASSERT_TRUE(WaitForMessages(*agent, {"b1"}));

  // The service was asked with the host, the user and the token.
  const auto requests = service_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Param("user"), "ops");
  EXPECT_EQ(requests[0].Param("token"), kToken);

  service_.SetResponse("/list", {.body = ListDocument({StdoutEntry(c)})});
  auto second = Update("sum-2");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, Ok("update succeed."));
  EXPECT_EQ(Running(), (std::vector<std::string>{c.string()}));
  EXPECT_THAT(Info(), HasSubstr(R"({"logfile_global_sum":"sum-2","data":{"flag":"f","list":[{"file_name":")" +
                                c.string() + "\""));
  ASSERT_TRUE(WaitForFollowing(c));
  // Written once a has no pipeline: the line must neither be printed nor move the saved offset.
  Append(a, "a3 after the reload\n");
  Append(c, "c1\n");
  ASSERT_TRUE(WaitForMessages(*agent, {"c1"}));
  Stop(*agent);

  const auto messages = Messages(agent->Output(Stream::kStdout));
  EXPECT_THAT(messages, Not(::testing::Contains("before the reload"))) << "a new file starts at its end";
  EXPECT_THAT(messages, Not(::testing::Contains("a3 after the reload")));
  // "a1\na2\n" is 6 bytes and "b1\n" is 3; the later line in a is not counted. For c the 18 bytes
  // present at the start and the 3 of "c1\n" make 21, the size of the file.
  EXPECT_EQ(StoredOffset(a), 6) << "the old pipeline saved its offset";
  EXPECT_EQ(StoredOffset(b), 3);
  EXPECT_EQ(StoredOffset(c), static_cast<int64_t>(fs::file_size(c)));
}

TEST_F(ControlAgentTest, AListOfZeroFilesStopsEveryPipeline) {
  const fs::path a = dir_ / "a.log";
  Append(a, "");
  service_.SetResponse("/list", {.body = ListDocument({StdoutEntry(a)})});
  auto agent = StartAgent();
  ASSERT_TRUE(Update("one"));
  EXPECT_EQ(Running(), (std::vector<std::string>{a.string()}));

  service_.SetResponse("/list", {.body = ListDocument({})});
  auto res = Update("none");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, Ok("update succeed."));
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(Info(), R"({"logfile_global_sum":"none","data":{"flag":"f","list":[]}})");
  Stop(*agent);
}

TEST_F(ControlAgentTest, GetInfoShowsTheStoredListExactly) {
  const fs::path a = dir_ / "a&b.log";
  Append(a, "");
  const std::string document =
      R"({"status":1000,"msg":"ok","data":{"flag":"<v&1>","list":[{"reporter":"stdout","file_name":")" +
      a.string() +
      R"(","queue_size":256.0,"zeta":{"z":[1e21,1E-7,0.000001,12345678901234567890],"a":"<&>"},"Alpha":true}]}})";
  service_.SetResponse("/list", {.body = document});
  auto agent = StartAgent();
  auto res = Update("sum<&>");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, Ok("update succeed."));
  std::string escaped_name = a.string();
  escaped_name.replace(escaped_name.find('&'), 1, "\\u0026");
  EXPECT_EQ(Info(), R"({"logfile_global_sum":"sum\u003c\u0026\u003e","data":{"flag":"\u003cv\u00261\u003e",)"
                    R"("list":[{"Alpha":true,"file_name":")" +
                        escaped_name +
                        R"(","queue_size":256,"reporter":"stdout",)"
                        R"("zeta":{"a":"\u003c\u0026\u003e","z":[1e+21,1e-7,0.000001,12345678901234567000]}}]}})");
  Stop(*agent);
}

TEST_F(ControlAgentTest, FailuresAnswer500AndLeaveEverythingAsItWas) {
  const fs::path a = dir_ / "a.log";
  Append(a, "");
  service_.SetResponse("/list", {.body = ListDocument({StdoutEntry(a)})});
  auto agent = StartAgent();
  ASSERT_TRUE(Update("good"));
  const std::string info = Info();
  ASSERT_THAT(info, HasSubstr(R"("logfile_global_sum":"good")"));

  const struct {
    const char* name;
    ServiceResponse response;
    std::string message;  // a piece of the answer's message
  } cases[] = {
      {"status code", {.status = 204}, "server api failed with status code: 204"},
      {"server error", {.status = 500, .body = "boom"}, "server api failed with status code: 500"},
      {"empty body", {.body = ""}, "server response nothing"},
      {"refused list", {.body = R"({"status":1001,"data":{"list":[]}})"}, "status invalid!"},
      {"not json", {.body = "{\"status\":"}, "parse"},
      {"no file name", {.body = R"({"status":1000,"data":{"list":[{"reporter":"stdout"}]}})"}, "file_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.SetResponse("/list", c.response);
    // The same checksum is sent in each round. Had a failed update stored it, the next round would
    // answer "nothing to do." instead of 500.
    auto res = Update("bad");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 500);
    const auto body = nlohmann::json::parse(res->body, nullptr, false);
    ASSERT_TRUE(body.is_object()) << res->body;
    EXPECT_THAT(body["msg"].get<std::string>(), HasSubstr(c.message));
    EXPECT_EQ(Info(), info);
    EXPECT_EQ(Running(), (std::vector<std::string>{a.string()}));
  }

  httplib::Client client("127.0.0.1", port());
  // A form without the params field is the caller's mistake and gets 400, while the failures above
  // are 500.
  auto missing = client.Post("/config_update_check", httplib::Params{{"other", "1"}});
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 400);
  EXPECT_THAT(missing->body, HasSubstr("info msg invalid: "));

  // The pipeline still runs: lines still arrive.
  ASSERT_TRUE(WaitForFollowing(a));
  Append(a, "still here\n");
  EXPECT_TRUE(WaitForMessages(*agent, {"still here"}));
  Stop(*agent);
}

TEST_F(ControlAgentTest, ASilentServiceFailsWithin5SecondsWithoutTheToken) {
  // Longer than the time limit of the fetch, so the agent and not the service ends the wait.
  service_.SetResponse("/list", {.body = ListDocument({}), .delay = std::chrono::seconds(30)});
  auto agent = StartAgent();
  const auto before = std::chrono::steady_clock::now();
  auto res = Update("slow");
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 500);
  // Leaves slack over the 5 s limit for a busy machine, yet stays well below the 30 s of the
  // service and the 20 s this client would wait.
  EXPECT_LT(waited, std::chrono::seconds(15));
  EXPECT_THAT(res->body, Not(HasSubstr(kToken)));
  // The service down altogether.
  service_.Stop();
  // The same failure by another way: now nothing accepts the connection, so the 30 s delay plays
  // no part.
  auto down = Update("down");
  ASSERT_TRUE(down);
  EXPECT_EQ(down->status, 500);
  EXPECT_THAT(down->body, Not(HasSubstr(kToken)));
  Stop(*agent);
  EXPECT_THAT(agent->Output(Stream::kStdout), Not(HasSubstr(kToken)));
  EXPECT_THAT(agent->Output(Stream::kStderr), Not(HasSubstr(kToken)));
  EXPECT_THAT(vorpel::testing::ReadFile(dir_ / "vorpel.log"), Not(HasSubstr(kToken)));
  EXPECT_THAT(vorpel::testing::ReadFile(dir_ / "vorpel.log"), HasSubstr("get config from server failed"));
}

TEST_F(ControlAgentTest, TwoUpdatesAtOnceAreSerialised) {
  // A slow service keeps the first update in progress while the second arrives.
  service_.SetResponse("/list", {.body = ListDocument({}), .delay = std::chrono::milliseconds(1500)});
  auto agent = StartAgent();
  // Both threads send the same checksum. The one served second has to wait until the first has
  // stored it, and then finds nothing to fetch.
  auto first = std::async(std::launch::async, [this] { return Update("same"); });
  auto second = std::async(std::launch::async, [this] { return Update("same"); });
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  std::vector<std::string> bodies = {a->body, b->body};
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{Ok("nothing to do."), Ok("update succeed.")}));
  // Two updates running side by side would both have found an old checksum and fetched twice.
  EXPECT_EQ(service_.Requests().size(), 1u);
  Stop(*agent);
}

TEST_F(ControlAgentTest, SigtermDuringAReloadStillSavesEveryOffset) {
  const fs::path a = dir_ / "a.log", b = dir_ / "b.log";
  Append(a, "");
  Append(b, "");
  service_.SetResponse("/list", {.body = ListDocument({StdoutEntry(a)})});
  auto agent = StartAgent();
  ASSERT_TRUE(Update("one"));
  ASSERT_TRUE(WaitForFollowing(a));
  Append(a, "line 1\nline 2\n");
  ASSERT_TRUE(WaitForMessages(*agent, {"line 1", "line 2"}));

  // The reload waits on the service while the stop signal arrives.
  std::promise<void> asked;
  service_.OnRequest([&asked](const auto&) { asked.set_value(); });
  service_.SetResponse("/list", {.body = ListDocument({StdoutEntry(a), StdoutEntry(b)}),
                                 .delay = std::chrono::milliseconds(1500)});
  auto reload = std::async(std::launch::async, [this] { return Update("two"); });
  // From here the service holds its answer back for 1.5 s, so the signal below falls into the
  // reload, not before it.
  ASSERT_EQ(asked.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  // The stop has to let the running reload finish and answer before the process ends.
  auto res = reload.get();
  EXPECT_EQ(agent->WaitForExit(), 0);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, Ok("update succeed."));
  EXPECT_TRUE(agent->WaitForOutput("shut down vorpel."));
  EXPECT_EQ(StoredOffset(a), 14);
  EXPECT_EQ(StoredOffset(b), 0) << "the new pipeline saved its offset too";
}

TEST_F(ControlAgentTest, ATakenControlPortEndsTheAgent) {
  httplib::Server holder;
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", port()));
  vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
  // Started by hand, as StartAgent would poll a control listener that does not come up.
  AgentProcess agent;
  ASSERT_TRUE(agent.Start({.args = {"-c", (dir_ / "vorpel.conf").string()}}).ok());
  EXPECT_EQ(agent.WaitForExit(), 1);
  EXPECT_THAT(vorpel::testing::ReadFile(dir_ / "vorpel.log"), HasSubstr("failed to listen http port: "));
}

TEST_F(ControlAgentTest, ATakenDebugPortLeavesTheAgentRunning) {
  httplib::Server holder;
  ASSERT_TRUE(holder.bind_to_port("127.0.0.1", debug_port_));
  // StartAgent can be used here: losing the debug port is logged, and the control listener still
  // answers.
  auto agent = StartAgent();
  EXPECT_TRUE(WaitForLog("debug listener not started: listen tcp 127.0.0.1:" +
                         std::to_string(debug_port_) + ": Address already in use"));
  auto info = Get(port(), "/get_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  Stop(*agent);
  EXPECT_THAT(agent->Output(Stream::kStdout), Not(HasSubstr("listening debug:")))
      << "nothing listens, so nothing is announced";
}

TEST_F(ControlAgentTest, AnEmptyListenHostIsAWarningNamingTheAddress) {
  config_["listen"] = "";
  config_["debug_listen"] = ":" + std::to_string(debug_port_);
  auto agent = StartAgent();
  const std::string control = ":" + config_.at("port");
  const std::string debug = ":" + std::to_string(debug_port_);
  EXPECT_TRUE(agent->WaitForOutput("listening debug: 0.0.0.0" + debug));
  EXPECT_TRUE(WaitForLog("listen address \"" + debug + "\" names no host: listening on every interface (0.0.0.0" +
                         debug + ")"));
  EXPECT_TRUE(WaitForLog("listen address \"" + control +
                         "\" names no host: listening on every interface (0.0.0.0" + control + ")"));
  Stop(*agent);
}

// Resident memory of a process, in bytes, from /proc.
int64_t ResidentBytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line reads like "VmRSS:   1234 kB": the 6 characters of the label are cut, stoll skips
    // the blanks and stops at the unit, and 1234 * 1024 gives bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

// A connection to 127.0.0.1:port; -1 when it cannot be made.
int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends a request head that never ends (64 MiB of header lines) and returns
// the status line of the answer, or "" without one.
std::string FloodHeaders(int port) {
  const int fd = Connect(port);
  if (fd < 0) return "";
  // Bounds both directions, so an agent that stops reading or answering cannot hang the test for
  // good.
  timeval timeout{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  // Holds the request line once, then is filled with header lines to at least 1 MiB. No blank line
  // follows, so the head stays unfinished.
  std::string chunk = "GET /get_info HTTP/1.1\r\nHost: x\r\n";
  while (chunk.size() < (1 << 20)) chunk += "X-Flood: " + std::string(40, 'f') + "\r\n";
  for (int i = 0; i < 64; ++i) {
    // The agent may answer and close before the 64 rounds are through. MSG_NOSIGNAL makes that an
    // error return in place of a SIGPIPE that would kill the test, and the answer is read below.
    if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    // Cuts the request line off after the first round; in later rounds the chunk already starts
    // with the header name and stays as it is.
    chunk = chunk.substr(chunk.find("X-Flood"));
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) answer.append(buf, n);
  ::close(fd);
  // Without a line end, find gives npos and the whole text is returned, which is "" when nothing
  // came.
  return answer.substr(0, answer.find("\r\n"));
}

TEST_F(ControlAgentTest, AHeaderFloodAndManyRangesAreAnsweredWithMemoryBounded) {
  auto agent = StartAgent();
  const std::string fresh = R"({"logfile_global_sum":"","data":{"flag":"","list":null}})";
  const int64_t before = ResidentBytes(agent->pid());
  for (const int listener : {port(), debug_port_}) {
    SCOPED_TRACE(listener);
    EXPECT_EQ(FloodHeaders(listener), "HTTP/1.1 400 Bad Request");
    // One range and 1799 more ask for the first byte 1800 times, in a header of 9 + 1799 * 4 =
    // 7205 characters. Honouring them would mean a 206 with 1800 parts; expected is a plain 200.
    std::string ranges = "bytes=0-0";
    for (int i = 1; i < 1800; ++i) ranges += ",0-0";
    httplib::Client client("127.0.0.1", listener);
    auto res = client.Get("/get_info", httplib::Headers{{"Range", ranges}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, fresh) << "the whole answer, once";
  }
  // 128 MiB were sent; the agent kept no more than a small part of it.
  const int64_t after = ResidentBytes(agent->pid());
  // Rejects the -1 of a failed reading, which would distort the difference. The limit below, 32 <<
  // 20, is 32 MiB.
  ASSERT_GT(before, 0);
  EXPECT_LT(after - before, 32 << 20) << "resident memory grew from " << before << " to " << after;
  Stop(*agent);
}

// Connections that send a request one byte every two seconds, and connections
// that send nothing. Owns one thread, joined by Stop or the destructor.
class SlowClients {
 public:
  // Connects on the calling thread and starts the sender last, so the descriptor lists are
  // complete before the thread reads them and do not change afterwards. A failed connection stays
  // in its list as -1.
  SlowClients(int port, int trickling, int idle) {
    for (int i = 0; i < trickling; ++i) trickling_.push_back(Connect(port));
    for (int i = 0; i < idle; ++i) idle_.push_back(Connect(port));
    thread_ = std::thread([this] { Trickle(); });
  }
  ~SlowClients() {
    // The thread has to end before the descriptors are closed, or it could send on a number the
    // system has given to something else.
    Stop();
    for (const int fd : trickling_) ::close(fd);
    for (const int fd : idle_) ::close(fd);
  }
  void Stop() {
    {
      // The flag is set under the mutex so that the sender cannot check it, miss the change and
      // then sleep through the notification.
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    stopped_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  int connected() const { return static_cast<int>(std::count_if(
      trickling_.begin(), trickling_.end(), [](int fd) { return fd >= 0; })) +
      static_cast<int>(std::count_if(idle_.begin(), idle_.end(), [](int fd) { return fd >= 0; })); }
  // How many trickling connections took every byte sent so far.
  int still_trickling() {
    // The sender keeps the mutex for a whole round of sends, so this is the count of a finished
    // round, or 0 when no round has run yet.
    std::lock_guard lock(mu_);
    return still_trickling_;
  }

 private:
  void Trickle() {
    // Unfinished on purpose: it ends inside a header value and no blank line follows. Its 53 bytes
    // take about 106 s at one byte every two seconds, and after that the text starts over within
    // that header, which still completes no head.
    const std::string request = "POST /config_update_check HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::unique_lock lock(mu_);
    for (size_t at = 0; !stopping_; at = (at + 1) % request.size()) {
      still_trickling_ = 0;
      for (const int fd : trickling_) {
        // Counts a byte the kernel accepted; on a connection the agent has closed, the send fails
        // sooner or later and the count drops.
        if (fd >= 0 && ::send(fd, &request[at], 1, MSG_NOSIGNAL) == 1) ++still_trickling_;
      }
      // Releases the mutex while it waits, which is when still_trickling can read; Stop wakes it
      // early.
      stopped_.wait_for(lock, std::chrono::seconds(2), [this] { return stopping_; });
    }
  }

  std::vector<int> trickling_;
  std::vector<int> idle_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;    // guarded by mu_
  int still_trickling_ = 0;  // guarded by mu_
};

TEST_F(ControlAgentTest, TricklingAndIdleConnectionsDoNotBlockAReload) {
  const fs::path a = dir_ / "a.log";
  Append(a, "");
  service_.SetResponse("/list", {.body = ListDocument({StdoutEntry(a)})});
  auto agent = StartAgent();
  // Opened before the update, so the 8 + 200 connections are already held when the reload is asked
  // for.
  SlowClients slow(port(), 8, 200);
  ASSERT_EQ(slow.connected(), 208);
  auto res = Update("sum-1");
  ASSERT_TRUE(res) << httplib::to_string(res.error());
  EXPECT_EQ(res->body, Ok("update succeed."));
  EXPECT_EQ(Running(), (std::vector<std::string>{a.string()}));
  EXPECT_EQ(slow.still_trickling(), 8) << "the reload was answered while every slow client still held its connection";
  slow.Stop();
  Stop(*agent);
}

// Numbered lines "<prefix> <n>" for n in [first, last].
std::string Numbered(const std::string& prefix, int first, int last) {
  // Both ends are included: ("a", 1, 3) gives "a 1\na 2\na 3\n", and a last below first gives an
  // empty text.
  std::string text;
  for (int n = first; n <= last; ++n) text += prefix + " " + std::to_string(n) + "\n";
  return text;
}

TEST_F(ControlAgentTest, ReloadOfTheStandaloneListSaysWhatChangedAndLosesNoLine) {
  const fs::path a = dir_ / "a.log", b = dir_ / "b.log", list = dir_ / "list.json";
  Append(a, "");
  Append(b, "");
  vorpel::testing::WriteFile(list, ListDocument({StdoutEntry(a)}));
  // With this setting the agent reads its list from the file at the start, so no update request is
  // needed.
  config_["logfiles_config_file"] = list.string();
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForFollowing(a));
  // Not waited for: the reload below may meet lines still on their way, and the final comparison
  // shows if one is lost or repeated.
  Append(a, Numbered("a", 1, 50));
  httplib::Client client("127.0.0.1", port());
  client.set_read_timeout(30, 0);

  vorpel::testing::WriteFile(list, ListDocument({StdoutEntry(a), StdoutEntry(b)}));
  auto added = client.Post("/reload", "", "text/plain");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->status, 200);
  EXPECT_EQ(added->body, R"({"status":"ok","msg":"reload succeed.","added":[")" + b.string() +
                             R"("],"removed":[],"changed":[]})");
  EXPECT_EQ(Running(), (std::vector<std::string>{a.string(), b.string()}));
  ASSERT_TRUE(WaitForFollowing(b));
  Append(a, Numbered("a", 51, 100));
  Append(b, Numbered("b", 1, 10));

  auto unchanged = client.Post("/reload", "", "text/plain");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->body, R"({"status":"ok","msg":"nothing to do.","added":[],"removed":[],"changed":[]})");

  vorpel::testing::WriteFile(list, "{not json");
  auto broken = client.Post("/reload", "", "text/plain");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, 500);
  EXPECT_THAT(broken->body, HasSubstr("reload log file list from " + list.string() + " failed: "));
  EXPECT_EQ(Running(), (std::vector<std::string>{a.string(), b.string()})) << "a refused list changes nothing";

  nlohmann::json changed_b = StdoutEntry(b);
  changed_b["type"] = "other";
  vorpel::testing::WriteFile(list, ListDocument({changed_b}));
  auto changed = client.Post("/reload", "", "text/plain");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->body, R"({"status":"ok","msg":"reload succeed.","added":[],"removed":[")" + a.string() +
                               R"("],"changed":[")" + b.string() + R"("]})");
  EXPECT_EQ(Running(), (std::vector<std::string>{b.string()}));
  ASSERT_TRUE(WaitForFollowing(b));
  Append(b, Numbered("b", 11, 20));

  std::vector<std::string> expected;
  for (int n = 1; n <= 100; ++n) expected.push_back("a " + std::to_string(n));
  for (int n = 1; n <= 20; ++n) expected.push_back("b " + std::to_string(n));
  EXPECT_TRUE(WaitForMessages(*agent, expected));
  Stop(*agent);
  auto messages = Messages(agent->Output(Stream::kStdout));
  // The order between the two files is not fixed, so both sides are sorted. Comparing whole lists
  // of 100 + 20 lines catches a line lost as well as one printed twice.
  std::sort(messages.begin(), messages.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(messages, expected) << "every line exactly once across three reloads";
}

TEST_F(ControlAgentTest, AStandaloneAgentNeverAsksTheServiceForItsList) {
  const fs::path a = dir_ / "a.log", secret = dir_ / "secret", list = dir_ / "list.json";
  Append(a, "");
  Append(secret, "root only\n");
  vorpel::testing::WriteFile(list, ListDocument({StdoutEntry(a)}));
  config_["logfiles_config_file"] = list.string();
  // Whoever holds the service's port would otherwise choose what the agent reads.
  service_.SetResponse("/list", {.body = ListDocument({StdoutEntry(secret)})});
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForFollowing(a));
  const std::string info_before = Info();

  for (const int listener : {port(), debug_port_}) {
    SCOPED_TRACE(listener);
    httplib::Client client("127.0.0.1", listener);
    client.set_read_timeout(20, 0);
    auto res = client.Post("/config_update_check",
                           httplib::Params{{"params", R"({"logfile_global_sum":"other"})"}});
    ASSERT_TRUE(res);
    // The configured list file rules this request out: 409 marks the conflict, and the body names
    // the setting to blame.
    EXPECT_EQ(res->status, 409);
    EXPECT_THAT(res->body, HasSubstr("logfiles_config_file"));
  }
  EXPECT_TRUE(service_.Requests().empty()) << "no request reaches the service";
  EXPECT_EQ(Running(), std::vector<std::string>{a.string()});
  EXPECT_EQ(Info(), info_before);
  Append(a, "still here\n");
  EXPECT_TRUE(WaitForMessages(*agent, {"still here"}));
  Stop(*agent);
  EXPECT_THAT(agent->Output(Stream::kStdout), Not(HasSubstr("root only")));
}

TEST_F(ControlAgentTest, ReloadWithoutAStandaloneListIsRefused) {
  auto agent = StartAgent();
  httplib::Client client("127.0.0.1", port());
  auto res = client.Post("/reload", "", "text/plain");
  ASSERT_TRUE(res);
  // The reverse of the test before: without a list file /reload has nothing to read, which is a
  // 400 naming the missing setting.
  EXPECT_EQ(res->status, 400);
  EXPECT_THAT(res->body, HasSubstr("logfiles_config_file is not set"));
  Stop(*agent);
}

// The value of the sample line `name{labels}` in an exposition; -1 when absent.
double MetricValue(const std::string& text, const std::string& series) {
  // The line feed in front and the blank behind pin the whole series name, so a longer name that
  // contains it does not match. A series on the very first line of the text would not be found.
  const size_t at = text.find("\n" + series + " ");
  if (at == std::string::npos) return -1;
  // The 2 skips the line feed and the blank; stod stops at the end of the number.
  return std::stod(text.substr(at + series.size() + 2));
}

TEST_F(ControlAgentTest, MetricsParseAndCountTheLinesAsTheyFlow) {
  const fs::path a = dir_ / "a.log", list = dir_ / "list.json";
  Append(a, "");
  vorpel::testing::WriteFile(list, ListDocument({StdoutEntry(a)}));
  config_["logfiles_config_file"] = list.string();
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForFollowing(a));
  const std::string lines_read = "vorpel_file_lines_read_total{file=\"" + a.string() + "\"}";
  auto before = Get(debug_port_, "/metrics");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // 0 and not -1: the series is present before a line has been read.
  EXPECT_EQ(MetricValue(before->body, lines_read), 0);
  EXPECT_EQ(MetricValue(before->body, "vorpel_pipelines"), 1);
  EXPECT_GT(MetricValue(before->body, "vorpel_process_threads"), 1);

  Append(a, Numbered("a", 1, 7));
  ASSERT_TRUE(WaitForMessages(*agent, {"a 7"}));
  // A scrape right after the lines may still show the rendering before them.
  const std::optional<std::string> scraped =
      MetricsOnce([&](const std::string& page) { return MetricValue(page, lines_read) == 7; });
  ASSERT_TRUE(scraped);
  const std::string& after = *scraped;
  EXPECT_EQ(MetricValue(after, lines_read), 7);
  // Seven lines of 4 bytes, "a 1\n" to "a 7\n", make 28, the whole file, as it was empty at the
  // start.
  EXPECT_EQ(MetricValue(after, "vorpel_file_read_bytes_total{file=\"" + a.string() + "\"}"),
            static_cast<double>(fs::file_size(a)));

  // The Prometheus client's own parser takes the agent's whole exposition.
  const fs::path text = dir_ / "metrics.txt";
  vorpel::testing::WriteFile(text, after);
  const std::string script = VORPEL_PARSE_METRICS_SCRIPT;
  EXPECT_EQ(std::system(("/usr/bin/python3 " + script + " < " + text.string() + " > /dev/null").c_str()), 0);
  Stop(*agent);
}

// The samples of one family in an exposition, each line without the family's name.
std::vector<std::string> Samples(const std::string& text, const std::string& family) {
  std::vector<std::string> samples;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    // A brace or a blank must follow the name, so a family whose name merely begins with this one
    // is left out, and so are the comment lines, which start with "#".
    if (line.rfind(family + "{", 0) == 0 || line.rfind(family + " ", 0) == 0) {
      samples.push_back(line.substr(family.size()));
    }
  }
  std::sort(samples.begin(), samples.end());
  return samples;
}

// The "files" of a 503 answer of /ready, by file name: state and reason.
std::map<std::string, std::pair<std::string, std::string>> NotReady(const httplib::Result& res) {
  std::map<std::string, std::pair<std::string, std::string>> files;
  // No answer and any status but 503 give an empty map, so callers that expect entries fail on the
  // count.
  if (!res || res->status != 503) return files;
  const auto body = nlohmann::json::parse(res->body);
  for (const auto& file : body["files"]) {
    files[file["file_name"]] = {file["state"], file["reason"]};
  }
  return files;
}

TEST_F(ControlAgentTest, RefusedEntriesKeepTheAgentUnreadyAndShowOnEveryPage) {
  const fs::path a = dir_ / "a.log", b = dir_ / "b.log", list = dir_ / "list.json";
  const std::string bad_reporter = (dir_ / "bad-reporter.log").string();
  // The quote in the name has to be escaped on the metrics page, where it would otherwise end the
  // label value.
  const std::string big_queue = (dir_ / "big\"queue.log").string();
  const std::string no_brokers = (dir_ / "no-brokers.log").string();
  Append(a, "");
  Append(b, "");
  const std::vector<nlohmann::json> accepted = {StdoutEntry(a), StdoutEntry(b)};
  std::vector<nlohmann::json> entries = accepted;
  entries.push_back({{"file_name", bad_reporter}, {"reporter", "carrier-pigeon"}});
  entries.push_back(
      {{"file_name", big_queue}, {"reporter", "stdout"}, {"queue_size", 3000000000.0}});
  entries.push_back({{"file_name", no_brokers}, {"reporter", "kafka"}, {"topic", "t"}});
  vorpel::testing::WriteFile(list, ListDocument(entries));
  config_["logfiles_config_file"] = list.string();
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForFollowing(a));
  ASSERT_TRUE(WaitForFollowing(b));

  auto ready = Get(port(), "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  EXPECT_EQ(ready->get_header_value("Content-Type"), "application/json");
  const auto not_ready = NotReady(ready);
  ASSERT_EQ(not_ready.size(), 3u) << ready->body;
  EXPECT_EQ(not_ready.at(bad_reporter).first, "refused");
  EXPECT_THAT(not_ready.at(bad_reporter).second, HasSubstr("carrier-pigeon"));
  EXPECT_THAT(not_ready.at(big_queue).second, HasSubstr("queue_size"));
  EXPECT_THAT(not_ready.at(no_brokers).second, HasSubstr("brokers"));

  auto metrics = Get(debug_port_, "/metrics");
  ASSERT_TRUE(metrics);
  // One sample per refused entry with value 1 and a reason code, not the longer text /ready gives.
  // Sorted, because Samples sorts.
  std::vector<std::string> refused_samples = {
      "{file=\"" + (dir_ / "big\\\"queue.log").string() + "\",reason=\"invalid_queue_size\"} 1",
      "{file=\"" + bad_reporter + "\",reason=\"invalid_reporter\"} 1",
      "{file=\"" + no_brokers + "\",reason=\"invalid_brokers\"} 1"};
  std::sort(refused_samples.begin(), refused_samples.end());
  EXPECT_EQ(Samples(metrics->body, "vorpel_list_entries_refused"), refused_samples);
  EXPECT_EQ(MetricValue(metrics->body, "vorpel_pipelines"), 2);
  const fs::path text = dir_ / "metrics.txt";
  vorpel::testing::WriteFile(text, metrics->body);
  const std::string script = VORPEL_PARSE_METRICS_SCRIPT;
  EXPECT_EQ(
      std::system(("/usr/bin/python3 " + script + " < " + text.string() + " > /dev/null").c_str()),
      0);

  // Gathered in a map, so the order of the page does not matter. The five states show that good
  // entries run beside refused ones.
  std::map<std::string, std::string> states;
  auto pipelines = Get(port(), "/debug/pipelines");
  ASSERT_TRUE(pipelines);
  for (const auto& file : nlohmann::json::parse(pipelines->body))
    states[file["file_name"]] = file["state"];
  EXPECT_EQ(states, (std::map<std::string, std::string>{{a.string(), "following"},
                                                        {b.string(), "following"},
                                                        {bad_reporter, "refused"},
                                                        {big_queue, "refused"},
                                                        {no_brokers, "refused"}}));
  // The list followed is the file's, not the one the service last sent.
  EXPECT_EQ(nlohmann::json::parse(Info())["data"]["list"].size(), entries.size());

  // Once the list holds only entries that can be used, nothing is refused.
  vorpel::testing::WriteFile(list, ListDocument(accepted));
  httplib::Client client("127.0.0.1", port());
  client.set_read_timeout(30, 0);
  auto reload = client.Post("/reload", "", "text/plain");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200) << reload->body;
  ready = Get(port(), "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  EXPECT_EQ(ready->get_header_value("Content-Type"), "application/json");
  // A rendering from before the reload may still be served, so the page is scraped until the
  // samples are gone.
  const std::optional<std::string> after = MetricsOnce([](const std::string& page) {
    return Samples(page, "vorpel_list_entries_refused").empty();
  });
  ASSERT_TRUE(after);
  EXPECT_THAT(Samples(*after, "vorpel_list_entries_refused"), ::testing::IsEmpty());
  EXPECT_EQ(nlohmann::json::parse(Info())["data"]["list"].size(), accepted.size());
  Stop(*agent);
}

// A named file that a pattern follows already cannot get a pipeline of its
// own: the reload says so, and until a list without the conflict comes the
// entry keeps the agent unready.
TEST_F(ControlAgentTest, AnEntryThatCannotStartAtAReloadShowsUntilItStarts) {
  const fs::path logs = dir_ / "logs", a = logs / "a.log", list = dir_ / "list.json";
  fs::create_directory(logs);
  Append(a, "");
  // The pattern picks up a.log, so a is followed before its own entry appears in the list.
  const nlohmann::json pattern = StdoutEntry(logs / "*.log");
  vorpel::testing::WriteFile(list, ListDocument({pattern}));
  config_["logfiles_config_file"] = list.string();
  auto agent = StartAgent();
  ASSERT_TRUE(WaitForFollowing(a));

  httplib::Client client("127.0.0.1", port());
  client.set_read_timeout(30, 0);
  vorpel::testing::WriteFile(list, ListDocument({pattern, StdoutEntry(a)}));
  auto reload = client.Post("/reload", "", "text/plain");
  ASSERT_TRUE(reload);
  // The entry is well formed and fails only when its pipeline is to start, so the reload answers
  // 500 and the code below is "start_failed".
  EXPECT_EQ(reload->status, 500);
  EXPECT_THAT(reload->body, HasSubstr("followed already"));
  auto ready = Get(port(), "/ready");
  ASSERT_TRUE(ready);
  ASSERT_EQ(ready->status, 503) << ready->body;
  const auto files = nlohmann::json::parse(ready->body)["files"];
  // Only the named entry is reported; the pattern is not among the unready.
  ASSERT_EQ(files.size(), 1u) << ready->body;
  EXPECT_EQ(files[0]["file_name"], a.string());
  EXPECT_EQ(files[0]["state"], "refused");
  EXPECT_EQ(files[0]["code"], "start_failed");
  auto metrics = Get(debug_port_, "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(Samples(metrics->body, "vorpel_list_entries_refused"),
            std::vector<std::string>{"{file=\"" + a.string() + "\",reason=\"start_failed\"} 1"});

  // Without the pattern, the named entry starts where the pattern stopped.
  vorpel::testing::WriteFile(list, ListDocument({StdoutEntry(a)}));
  reload = client.Post("/reload", "", "text/plain");
  ASSERT_TRUE(reload);
  EXPECT_EQ(reload->status, 200) << reload->body;
  ASSERT_TRUE(WaitForFollowing(a));
  ready = Get(port(), "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;
  Append(a, Numbered("a", 1, 20));
  std::vector<std::string> expected;
  for (int n = 1; n <= 20; ++n) expected.push_back("a " + std::to_string(n));
  EXPECT_TRUE(WaitForMessages(*agent, expected));
  Stop(*agent);
  // In order and exactly once: the lines come from a single file, so nothing needs sorting here.
  EXPECT_EQ(Messages(agent->Output(Stream::kStdout)), expected);
}

TEST_F(ControlAgentTest, AFileWhoseDirectoryIsMissingIsNotReadyUntilItAppears) {
  const fs::path dir = dir_ / "later", a = dir / "a.log", list = dir_ / "list.json";
  vorpel::testing::WriteFile(list, ListDocument({StdoutEntry(a)}));
  config_["logfiles_config_file"] = list.string();
  auto agent = StartAgent();

  auto ready = Get(port(), "/ready");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 503);
  const auto not_ready = NotReady(ready);
  ASSERT_EQ(not_ready.count(a.string()), 1u) << ready->body;
  // "waiting", not "refused": the entry is valid and needs no reload, just its directory.
  EXPECT_EQ(not_ready.at(a.string()).first, "waiting");
  EXPECT_THAT(not_ready.at(a.string()).second, HasSubstr(dir.string()));

  // The directory is there: a missing file in it is waited for, and ready.
  fs::create_directory(dir);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Assigns in the condition: the loop ends on a lost answer, on 200 or at the deadline, and the
  // two checks after it tell these apart.
  while ((ready = Get(port(), "/ready")) && ready->status != 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200) << ready->body;

  // The file comes into being with these lines, and they are expected from the first on; a file
  // that is there at the start is read from its end.
  Append(a, Numbered("a", 1, 30));
  std::vector<std::string> expected;
  for (int n = 1; n <= 30; ++n) expected.push_back("a " + std::to_string(n));
  EXPECT_TRUE(WaitForMessages(*agent, expected));
  Stop(*agent);
  EXPECT_EQ(Messages(agent->Output(Stream::kStdout)), expected);
}

}  // namespace
}  // namespace vorpel::core::http
