// The debug pages through a real listener: the CPU profile in the pprof
// format, the per-file counters, the process figures and the index.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <cstring>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http/control.h"
#include "engine/clock.h"

namespace vorpel::core::http {
namespace {

using ::testing::HasSubstr;

// The tests reach the pages over a loopback connection: SetUp puts the handlers of pages_ into
// table_, the listener serves that table, and Get opens a client for each request. A page reads
// stats_, refused_ and patterns_ through the lambdas given to pages_, so a test sets its content
// by assigning to them before the request.
class DebugPagesTest : public ::testing::Test {
 protected:
  // Port 0 lets the kernel choose a free port, so runs side by side do not collide. The handlers
  // are registered before the listener starts, so the first request finds them.
  void SetUp() override {
    pages_.Register(table_);
    listener_ = std::make_unique<Listener>(table_);
    ASSERT_TRUE(listener_->Bind("127.0.0.1:0").ok());
    listener_->Start();
  }
  // The pages stop first: that ends a CPU profile in progress, so its handler can return before
  // the listener is stopped. One test below has already called Stop by then, so a second call must
  // do no harm.
  void TearDown() override {
    pages_.Stop();
    listener_->Stop();
  }
  httplib::Result Get(const std::string& target) {
    httplib::Client client("127.0.0.1", listener_->port());
    client.set_read_timeout(30, 0);
    return client.Get(target.c_str());
  }

  std::vector<PipelineStats> stats_;
  std::vector<RefusedEntry> refused_;
  std::vector<PatternStats> patterns_;
  engine::ManualClock clock_;
  // Built from the members above, so those must be declared first: members are constructed in
  // declaration order and destroyed in reverse, and the lambdas use the vectors for as long as
  // pages_ lives.
  DebugPages pages_{[this] { return stats_; }, AgentVersion(), clock_, [this] { return refused_; },
                    [this] { return patterns_; }};
  HandlerTable table_;
  std::unique_ptr<Listener> listener_;
};

TEST_F(DebugPagesTest, IndexListsEveryPage) {
  auto res = Get("/debug/pprof/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (const char* page : {"/debug/pprof/profile?seconds=", "/debug/pipelines", "/debug/vars", "/get_info"}) {
    EXPECT_THAT(res->body, HasSubstr(page));
  }
}

TEST_F(DebugPagesTest, PipelinesShowsTheCountersOfEveryFile) {
  // Every number of the first file is different, so two members swapped in the answer would show.
  // The second file sets only a few members and has quotes in its name, which the JSON must
  // escape.
  stats_ = {{.file_name = "/var/log/a.log",
             .lines_read = 10,
             .bytes_read = 1200,
             .batches_written = 3,
             .batches_failed = 1,
             .offset = 4096,
             .events_queued = 5,
             .reporter = "kafka",
             .topic = "app",
             .file_size = 8192,
             .oldest_unconfirmed_ms = 2500,
             .offset_saves_failed = 2,
             .last_error = "saving the offset failed: disk full",
             .last_error_age_ms = 700},
            {.file_name = "/var/log/\"b\".log",
             .pattern = "/var/log/*.log",
             .state = "waiting",
             .state_reason = "no such directory: /var/log",
             .directory_missing = true}};
  refused_ = {{"/var/log/c.log", "invalid_reporter", "\"reporter\": missing"}};
  auto res = Get("/debug/pipelines");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/json");
  const auto files = nlohmann::json::parse(res->body);
  ASSERT_EQ(files.size(), 3u);
  // Comparing parsed objects ignores spacing and member order, but a member too many or too few
  // fails. The state was not set above, so its default "following" is checked too.
  EXPECT_EQ(files[0], nlohmann::json::parse(R"({"file_name":"/var/log/a.log","pattern":"","lines_read":10,
      "bytes_read":1200,"batches_written":3,"batches_failed":1,"offset":4096,
      "events_queued":5,"file_size":8192,"state":"following","state_reason":"",
      "directory_missing":false,"reporter":"kafka","topic":"app","oldest_unconfirmed_ms":2500,
      "offset_saves_failed":2,"last_error":"saving the offset failed: disk full",
      "last_error_age_ms":700})"));
  EXPECT_EQ(files[1]["file_name"], "/var/log/\"b\".log");
  EXPECT_EQ(files[1]["directory_missing"], true);
  // A refused entry has every member a file has, so readers need no second shape.
  EXPECT_EQ(files[1]["pattern"], "/var/log/*.log");
  EXPECT_EQ(files[2], nlohmann::json::parse(R"({"file_name":"/var/log/c.log","pattern":"","lines_read":0,
      "bytes_read":0,"batches_written":0,"batches_failed":0,"offset":0,
      "events_queued":0,"file_size":-1,"state":"refused","state_reason":"\"reporter\": missing",
      "directory_missing":false,"reporter":"","topic":"","oldest_unconfirmed_ms":-1,
      "offset_saves_failed":0,"last_error":"","last_error_age_ms":-1,"refusal":"invalid_reporter"})"));

  stats_.clear();
  refused_.clear();
  // The page is shared between requests until it is kSharedPageAge old by this clock. Without the
  // step the second request would get the rendering with three lines again.
  clock_.Advance(kSharedPageAge);
  auto empty = Get("/debug/pipelines");
  ASSERT_TRUE(empty);
  EXPECT_EQ(nlohmann::json::parse(empty->body), nlohmann::json::array());
}

// A pattern that leaves matches out has a line of its own, under its
// pattern, with the members of a file; one that leaves none out has none.
// Its one series on /metrics is there either way.
TEST_F(DebugPagesTest, ADegradedPatternHasALineOfItsOwn) {
  // In each entry the numbers are the files followed, the limit and the matches left out. The last
  // one decides: 7 gives the first pattern a line, 0 gives the second none, although both follow
  // files.
  patterns_ = {{"/var/log/app/*.log", 2, 2, 7}, {"/var/log/quiet/*.log", 1, 10, 0}};
  auto res = Get("/debug/pipelines");
  ASSERT_TRUE(res);
  const auto files = nlohmann::json::parse(res->body);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0], nlohmann::json::parse(R"({"file_name":"/var/log/app/*.log",
      "pattern":"/var/log/app/*.log","lines_read":0,"bytes_read":0,"batches_written":0,
      "batches_failed":0,"offset":0,"events_queued":0,"file_size":-1,"state":"degraded",
      "state_reason":"7 matches not followed: max_files of 2 files is reached",
      "directory_missing":false,"reporter":"","topic":"","oldest_unconfirmed_ms":-1,
      "offset_saves_failed":0,"last_error":"","last_error_age_ms":-1,"files_followed":2,
      "matches_not_followed":7})"));
  auto metrics = Get("/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_THAT(metrics->body,
              HasSubstr("vorpel_pattern_matches_not_followed{pattern=\"/var/log/app/*.log\"} 7\n"));
  EXPECT_THAT(
      metrics->body,
      HasSubstr("vorpel_pattern_matches_not_followed{pattern=\"/var/log/quiet/*.log\"} 0\n"));
}

TEST(SharedPageTest, ARenderingServesUntilItIsAged) {
  engine::ManualClock clock;
  int renders = 0;
  SharedPage page(clock, std::chrono::seconds(1), [&] { return "page " + std::to_string(++renders); });
  const auto first = page.Get();
  EXPECT_EQ(*first, "page 1");
  clock.Advance(std::chrono::milliseconds(999));
  EXPECT_EQ(page.Get(), first) << "the same rendering, not a copy";
  // 999 ms and 1 ms make exactly the limit of 1 second: a page of that age is already too old.
  clock.Advance(std::chrono::milliseconds(1));
  EXPECT_EQ(*page.Get(), "page 2");
  EXPECT_EQ(*first, "page 1") << "an answer being sent keeps its rendering";
  page.Expire();
  EXPECT_EQ(*page.Get(), "page 3") << "an expired rendering is not served, however young";
}

// Memory freed on a connection thread stays in that thread's arena unless
// it is given back: after each rendering (what it used on its way), and when
// a rendering is freed, by the page or by the last answer that held it.
TEST(SharedPageTest, MemoryIsGivenBackAfterEachRenderingAndEachFreedRendering) {
  engine::ManualClock clock;
  // Declared before the page and the answers because the callback that counts here also runs when
  // a rendering is freed, which can be the last thing they do.
  int given_back = 0;
  auto page = std::make_unique<SharedPage>(
      clock, std::chrono::seconds(1), [] { return std::string(1 << 20, 'm'); },
      [&] { ++given_back; });
  auto answer = page->Get();
  EXPECT_EQ(given_back, 1) << "after the rendering";
  EXPECT_EQ(page->Get(), answer);
  EXPECT_EQ(given_back, 1) << "a rendering served again costs nothing";
  clock.Advance(std::chrono::seconds(1));
  // The count goes from 1 to 2 for the second rendering alone. The page lets go of the first one
  // here, but answer still holds it, so nothing is freed yet.
  auto next = page->Get();
  EXPECT_EQ(given_back, 2) << "the first rendering is still held by its answer";
  answer.reset();
  EXPECT_EQ(given_back, 3) << "its last answer freed it";
  page->Expire();
  EXPECT_EQ(given_back, 3) << "the answer still holds the second rendering";
  // With the page gone, next is the only owner of the second rendering. Freeing it must still
  // reach the callback, so the rendering cannot depend on the page object for it.
  page.reset();
  next.reset();
  EXPECT_EQ(given_back, 4) << "freed after its page has gone";
}

// Renderings made on whichever connection thread asked would each leave a
// rendering's worth in that thread's allocator arena; all are made on the
// renderer's one thread, until it stops.
TEST(PageRendererTest, EveryRenderingIsMadeOnTheRenderersOneThread) {
  PageRenderer renderer;
  std::mutex mu;
  std::set<std::thread::id> rendered_on;
  std::set<std::thread::id> callers;
  const std::function<std::string()> render = [&] {
    std::lock_guard lock(mu);
    rendered_on.insert(std::this_thread::get_id());
    return std::string(1000, 'p');
  };
  std::vector<std::thread> requests;
  for (int i = 0; i < 8; ++i) {
    requests.emplace_back([&] {
      EXPECT_EQ(renderer.Render(render), std::string(1000, 'p'));
      std::lock_guard lock(mu);
      callers.insert(std::this_thread::get_id());
    });
  }
  for (std::thread& request : requests) request.join();
  ASSERT_EQ(rendered_on.size(), 1u);
  EXPECT_EQ(callers.count(*rendered_on.begin()), 0u);

  // Render must still work after Stop, so a request that comes late is answered. The set is
  // cleared without the lock because the request threads are joined and the renderer's thread has
  // ended.
  renderer.Stop();
  rendered_on.clear();
  EXPECT_EQ(renderer.Render(render).size(), 1000u);
  EXPECT_EQ(rendered_on, std::set<std::thread::id>{std::this_thread::get_id()})
      << "once stopped, on the caller's own thread";
  renderer.Stop();
}

TEST(SharedPageTest, OneRequestRendersWhileTheOthersWaitForIt) {
  engine::ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int renders = 0, rendering = 0, most_at_once = 0;
  // The rendering blocks until release is set, which gives the other requests time to arrive.
  // Waiting gives up the mutex, so a second rendering could get in here; it would raise rendering
  // to 2, and most_at_once would keep that.
  SharedPage page(clock, std::chrono::seconds(1), [&] {
    std::unique_lock lock(mu);
    most_at_once = std::max(most_at_once, ++rendering);
    ++renders;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    --rendering;
    return std::string("page");
  });
  std::vector<std::future<std::shared_ptr<const std::string>>> requests;
  for (int i = 0; i < 8; ++i) requests.push_back(std::async(std::launch::async, [&] { return page.Get(); }));
  {
    std::unique_lock lock(mu);
    // Release comes once a rendering has begun. A request that calls Get only after it has ended
    // finds a page of age 0, as the clock stands still, so one rendering is right for early and
    // late requests alike.
    cv.wait(lock, [&] { return renders > 0; });
    release = true;
    cv.notify_all();
  }
  const auto first = requests[0].get();
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].get(), first);
  EXPECT_EQ(renders, 1);
  EXPECT_EQ(most_at_once, 1);
}

// This process's resident memory in bytes.
int64_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The kernel gives the figure in kB, as in "VmRSS:   5120 kB". stoll skips the blanks after
    // the label and stops at the unit, and 5120 * 1024 gives 5242880 bytes.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}

TEST_F(DebugPagesTest, AnswersThatAreNeverReadShareOnePage) {
  // About 8 MB of exposition.
  for (int i = 0; i < 10000; ++i) {
    stats_.push_back({.file_name = "/var/log/app/" + std::string(200, 'x') + std::to_string(i) + ".log"});
  }
  // This request makes the rendering that the later ones share, since the clock is not moved. It
  // comes before the first memory reading, so the page itself is not counted as growth.
  const size_t page_size = Get("/metrics")->body.size();
  ASSERT_GT(page_size, 4u << 20);
  const int64_t before = ResidentBytes();
  constexpr int kClients = 48;
  std::vector<int> clients;
  for (int i = 0; i < kClients; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, since the receive window is agreed on there. With so small a buffer
    // the kernel cannot take in the page, and most of each answer stays with the server.
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(listener_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    clients.push_back(fd);
  }
  // Every answer has begun (its first bytes wait in the client's buffer), and none is read.
  for (const int fd : clients) {
    pollfd ready{fd, POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 20000), 1);
    char byte;
    ASSERT_EQ(::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT), 1);
  }
  // Read while the connections are still open, because closing them lets the server drop its
  // answers. For a page of 8 MB the limit is 32 MB, and 48 copies would take 384 MB.
  const int64_t grown = ResidentBytes() - before;
  for (const int fd : clients) ::close(fd);
  // A copy per answer would be kClients * page_size (over 190 MB).
  EXPECT_LT(grown, static_cast<int64_t>(4 * page_size)) << "resident memory grew by " << grown;
}

TEST_F(DebugPagesTest, VarsDescribeThisProcess) {
  auto res = Get("/debug/vars");
  ASSERT_TRUE(res);
  const auto vars = nlohmann::json::parse(res->body);
  EXPECT_EQ(vars["pid"], ::getpid());
  EXPECT_GT(vars["threads"].get<int>(), 1);
  EXPECT_GT(vars["rss_bytes"].get<uint64_t>(), 0u);
  EXPECT_GE(vars["uptime_seconds"].get<double>(), 0.0);
}

TEST_F(DebugPagesTest, ProfileIsALegacyCpuProfile) {
  // Some work for the profiler to sample meanwhile.
  std::atomic<bool> done{false};
  auto burner = std::async(std::launch::async, [&] {
    volatile uint64_t x = 0;
    while (!done) x = x + 1;
  });
  auto res = Get("/debug/pprof/profile?seconds=1");
  // The loop is ended before the first assertion. A failed ASSERT returns at once, and the
  // destructor of a future from std::async waits for its thread, so with done still false the test
  // would never end.
  done = true;
  burner.get();
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "application/octet-stream");
  // The header of gperftools' format, in machine words: 0, 3 header words,
  // version 0, the sampling period in microseconds, 0.
  ASSERT_GE(res->body.size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  std::memcpy(header, res->body.data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_EQ(header[4], 0u);
  // The process's memory map closes the profile, so pprof can find the code.
  EXPECT_NE(res->body.find(" r-xp "), std::string::npos) << "no memory map in the profile";
}

TEST_F(DebugPagesTest, ProfileSecondsMustBeAWholeNumberInRange) {
  // 0 and 301 lie just outside the range. "1.5" and "2x" start with a valid number, so the whole
  // text must be parsed, not only its beginning.
  for (const char* seconds : {"0", "-1", "301", "abc", "1.5", "", "2x"}) {
    SCOPED_TRACE(seconds);
    auto res = Get(std::string("/debug/pprof/profile?seconds=") + seconds);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 400);
    EXPECT_EQ(res->body, StatusBody("err", "seconds must be a whole number from 1 to 300") + "\n");
  }
}

TEST_F(DebugPagesTest, OneProfileAtATimeAndStopEndsItEarly) {
  // Two long profiles at once: whichever comes second is refused at once.
  auto a = std::async(std::launch::async, [this] { return Get("/debug/pprof/profile?seconds=300"); });
  auto b = std::async(std::launch::async, [this] { return Get("/debug/pprof/profile?seconds=300"); });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Either request may be the one refused, so both are polled. The limit of 20 seconds is below
  // the client's read timeout of 30, so a request does not end for that reason first.
  while (a.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         b.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < deadline) {
  }
  const bool a_refused = a.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  auto& refused = a_refused ? a : b;
  auto& running = a_refused ? b : a;
  ASSERT_EQ(refused.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto second = refused.get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 409);
  EXPECT_EQ(second->body, StatusBody("err", "a CPU profile is already being taken.") + "\n");

  pages_.Stop();
  ASSERT_EQ(running.wait_for(std::chrono::seconds(20)), std::future_status::ready)
      << "Stop must end a profile in progress";
  auto first = running.get();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  // The listener still answers, but the pages remember the stop: 503, not the 409 of a profile
  // under way.
  auto late = Get("/debug/pprof/profile?seconds=1");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 503);
}

}  // namespace
}  // namespace vorpel::core::http
