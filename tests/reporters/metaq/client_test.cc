#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "log_capture.h"
#include "metaq_broker/metaq_broker.h"
#include "reporters/metaq/metaq.h"
#include "reporters/metaq/protocol.h"
#include "utils/buffer_pool.h"

namespace vorpel::reporters::metaq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using tools::BrokerRequest;
using tools::MetaqTestBroker;
using Clock = std::chrono::steady_clock;

constexpr auto kPatience = 20s;

// Short waits so behaviour over time is seen in a fraction of a second.
Timings FastTimings() {
  Timings t;
  t.connect_timeout = 1000ms;
  t.sync_write_deadline = 1000ms;
  t.sync_read_deadline = 1000ms;
  t.sync_retry_pause = 100ms;
  t.async_retry_pause = 200ms;
  t.ack_wait = 600ms;
  t.quit_ack_wait = 3000ms;
  t.keepalive_unit = 100ms;
  return t;
}

std::vector<std::string> Field(const std::vector<BrokerRequest>& requests,
                               std::string BrokerRequest::*field) {
  std::vector<std::string> values;
  for (const auto& r : requests) values.push_back(r.*field);
  return values;
}

size_t PutsIn(const std::vector<BrokerRequest>& requests) {
  return std::count_if(requests.begin(), requests.end(),
                       [](const auto& r) { return r.kind == BrokerRequest::Kind::kPut; });
}

class MetaqClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    LogCapture::Get().Clear();
    for (auto* broker : {&a_, &b_}) ASSERT_TRUE(broker->Start().ok());
    settings_ = std::make_shared<utils::HashTable>();
    settings_->Set("topic", "logs").Set("keepalive", 100);
  }

  // Broker "3" (a_) holds partitions 0 and 1, broker "4" (b_) partition 0.
  MetaqInfo TwoBrokers() {
    MetaqInfo info;
    info.brokers = {{"3", a_.address()}, {"4", b_.address()}};
    info.partition_list = {{"3", "0", "3-0"}, {"3", "1", "3-1"}, {"4", "0", "4-0"}};
    return info;
  }
  MetaqInfo OneBroker() {
    MetaqInfo info;
    info.brokers = {{"3", a_.address()}};
    info.partition_list = {{"3", "0", "3-0"}};
    return info;
  }
  std::unique_ptr<MetaqClient> Client(Result<MetaqInfo> info, Timings timings = FastTimings(),
                                      std::stop_token stop = {}) {
    return std::make_unique<MetaqClient>(settings_, std::move(info), stop, timings);
  }
  static bool WaitPuts(const MetaqTestBroker& broker, size_t count,
                       std::chrono::milliseconds timeout = kPatience) {
    return broker.WaitFor([&](const auto& r) { return PutsIn(r) >= count; }, timeout);
  }

  MetaqTestBroker a_;
  MetaqTestBroker b_;
  std::shared_ptr<utils::HashTable> settings_;
};

class RoundRobinTest : public MetaqClientTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RoundRobinTest, VisitsPartitionsInDiscoveryOrderWithExactRequests) {
  settings_->Set("is_sync", GetParam());
  auto client = Client(TwoBrokers());
  ASSERT_TRUE(client->Start().ok());
  std::vector<std::string> bodies = {R"(["one"])", R"(["two"])", R"(["three"])", R"(["four"])"};
  for (auto body : bodies) {
    std::string kept = body;
    ASSERT_TRUE(client->Write(std::move(body)).ok());
    EXPECT_EQ(body, kept) << "the caller's body must be left as it was";
  }
  ASSERT_TRUE(WaitPuts(a_, 3));
  ASSERT_TRUE(WaitPuts(b_, 1));
  auto on_a = a_.Puts();
  auto on_b = b_.Puts();
  EXPECT_EQ(Field(on_a, &BrokerRequest::partition), (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_EQ(Field(on_a, &BrokerRequest::body),
            (std::vector<std::string>{bodies[0], bodies[1], bodies[3]}));
  EXPECT_EQ(Field(on_a, &BrokerRequest::opaque), (std::vector<std::string>{"0", "1", "3"}));
  EXPECT_EQ(Field(on_b, &BrokerRequest::partition), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Field(on_b, &BrokerRequest::body), (std::vector<std::string>{bodies[2]}));
  EXPECT_EQ(Field(on_b, &BrokerRequest::opaque), (std::vector<std::string>{"2"}));
  for (const auto& put : a_.Puts()) {
    EXPECT_EQ(put.topic, "logs");
    EXPECT_EQ(put.flag, "0");
    EXPECT_TRUE(put.checksum_ok);
  }
  EXPECT_TRUE(client->Quit().ok());
}

INSTANTIATE_TEST_SUITE_P(Modes, RoundRobinTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sync" : "Async"; });

TEST_F(MetaqClientTest, AcknowledgedRequestIsNeitherResentNorReportedMissing) {
  auto& pool = utils::MetaqBufferPool();
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write("[\"x\"]").ok());
  ASSERT_TRUE(WaitPuts(a_, 1));
  // Its buffer comes back to the pool once the acknowledgement has been read.
  auto deadline = Clock::now() + kPatience;
  while (pool.Idle() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(pool.Idle(), 1u);
  // Well past the acknowledgement wait: still one put, no warning.
  std::this_thread::sleep_for(FastTimings().ack_wait * 2);
  EXPECT_EQ(a_.Count(BrokerRequest::Kind::kPut), 1u);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
  auto quit_started = Clock::now();
  EXPECT_TRUE(client->Quit().ok());
  EXPECT_LT(Clock::now() - quit_started, FastTimings().quit_ack_wait)
      << "Quit with nothing outstanding must not wait for acknowledgements";
}

TEST_F(MetaqClientTest, UnacknowledgedRequestIsWrittenExactlyTwice) {
  a_.SetDropAcks(true);
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write("[\"lost\"]").ok());
  ASSERT_TRUE(WaitPuts(a_, 2));
  ASSERT_TRUE(LogCapture::Get().WaitFor(
      log::Level::kWarning, "reported but receive no ack, try resend: 'put logs 0 8 0 ", 1));
  std::this_thread::sleep_for(FastTimings().ack_wait * 2);
  auto puts = a_.Puts();
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_EQ(puts[0].body, puts[1].body);
  EXPECT_EQ(puts[0].opaque, puts[1].opaque);
  EXPECT_GE(puts[1].received - puts[0].received, FastTimings().ack_wait - 50ms);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 1);
}

TEST_F(MetaqClientTest, LateAcknowledgementWithinTheWaitPreventsTheResend) {
  a_.SetAckDelay(200ms);
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write("[1]").ok());
  ASSERT_TRUE(client->Quit().ok()) << "Quit waits for the outstanding acknowledgement";
  EXPECT_EQ(a_.Count(BrokerRequest::Kind::kPut), 1u);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
}

struct KeepaliveCase {
  const char* name;
  std::optional<int> setting;
  int period_units;
};
void PrintTo(const KeepaliveCase& c, std::ostream* os) { *os << c.name; }

class KeepaliveTest : public MetaqClientTest,
                      public ::testing::WithParamInterface<KeepaliveCase> {};

TEST_P(KeepaliveTest, PingsAtTheConfiguredPeriod) {
  const KeepaliveCase& c = GetParam();
  settings_ = std::make_shared<utils::HashTable>();
  settings_->Set("topic", "logs");
  if (c.setting) settings_->Set("keepalive", *c.setting);
  Timings timings = FastTimings();
  timings.keepalive_unit = 40ms;
  const auto period = timings.keepalive_unit * c.period_units;
  auto client = Client(OneBroker(), timings);
  auto started = Clock::now();
  ASSERT_TRUE(client->Start().ok());
  constexpr size_t kPings = 4;
  ASSERT_TRUE(a_.WaitFor([&](const auto& r) { return r.size() >= kPings; }, kPatience));
  auto pings = a_.Received();
  for (const auto& r : pings) ASSERT_EQ(r.kind, BrokerRequest::Kind::kVersion);
  EXPECT_GE(pings[0].received - started, period - 20ms);
  auto average = (pings[kPings - 1].received - pings[0].received) / (kPings - 1);
  EXPECT_GE(average, period - 20ms);
  EXPECT_LT(average, period * 3) << "pings far slower than the period";
  EXPECT_TRUE(client->Quit().ok());
}

struct PeriodCase {
  const char* name;
  std::optional<nlohmann::json> setting;
  std::chrono::seconds period;
  bool warned;
};
void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.name; }

class KeepalivePeriodTest : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(KeepalivePeriodTest, DefaultsAndClampsTheSetting) {
  const PeriodCase& c = GetParam();
  LogCapture::Get().Clear();
  utils::HashTable settings;
  settings.Set("file_name", "/var/log/app.log");
  if (c.setting) settings.Set("keepalive", *c.setting);
  EXPECT_EQ(KeepalivePeriod(settings, Timings{}), c.period);
  EXPECT_EQ(
      LogCapture::Get().Count(log::Level::kWarning, "file '/var/log/app.log': \"keepalive\" "),
      c.warned ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, KeepalivePeriodTest,
    ::testing::Values(PeriodCase{"Missing", std::nullopt, 10s, false},
                      PeriodCase{"Zero", 0, 10s, false}, PeriodCase{"Negative", -4, 10s, false},
                      PeriodCase{"Three", 3, 3s, false},
                      PeriodCase{"Longest", kMaxKeepaliveSeconds, 3600s, false},
                      PeriodCase{"JustAboveTheLongest", kMaxKeepaliveSeconds + 1, 3600s, true},
                      PeriodCase{"HugeDouble", 1e17, 3600s, true},
                      PeriodCase{"LargestInteger", std::numeric_limits<int64_t>::max(), 3600s,
                                 true}),
    [](const auto& info) { return std::string(info.param.name); });

// Measured on a clock that moves only when told: a period that overflowed
// would ping without the clock moving at all.
TEST_F(MetaqClientTest, AHugeKeepaliveIsClampedAndPingsOnlyWhenItsPeriodHasPassed) {
  testing::FakeClock clock;
  settings_->Set("keepalive", 1e17);
  Timings timings = FastTimings();
  timings.keepalive_unit = 1s;
  MetaqClient client(settings_, OneBroker(), {}, timings, &clock);
  ASSERT_TRUE(client.Start().ok());
  ASSERT_TRUE(clock.AwaitSleepers(1, kPatience));
  EXPECT_FALSE(a_.WaitFor([](const auto& r) { return !r.empty(); }, 500ms))
      << "pinged while no time passed";
  clock.Advance(3599s);
  clock.Advance(1s);
  ASSERT_TRUE(a_.WaitFor([](const auto& r) { return !r.empty(); }, kPatience));
  EXPECT_FALSE(a_.WaitFor([](const auto& r) { return r.size() > 1; }, 500ms));
  EXPECT_EQ(a_.Received()[0].kind, BrokerRequest::Kind::kVersion);
  EXPECT_TRUE(client.Quit().ok());
}

INSTANTIATE_TEST_SUITE_P(Settings, KeepaliveTest,
                         ::testing::Values(KeepaliveCase{"Three", 3, 3},
                                           KeepaliveCase{"Zero", 0, 10},
                                           KeepaliveCase{"Negative", -4, 10},
                                           KeepaliveCase{"Missing", std::nullopt, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetaqClientTest, ReconnectsAfterTheBrokerClosesTheConnection) {
  settings_->Set("keepalive", 2);
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write("[1]").ok());
  ASSERT_TRUE(LogCapture::Get().WaitFor(log::Level::kDebug, "receive ack from metaq server", 1));
  a_.CloseConnections();
  ASSERT_TRUE(a_.WaitForConnections(2, kPatience)) << "no reconnect";
  // Once the next keep-alive got through, the new connection carries the writes.
  ASSERT_TRUE(a_.WaitFor(
      [](const auto& r) {
        return std::any_of(r.begin(), r.end(), [](const auto& x) {
          return x.connection == 2 && x.kind == BrokerRequest::Kind::kVersion;
        });
      },
      kPatience));
  ASSERT_TRUE(client->Write("[2]").ok());
  ASSERT_TRUE(WaitPuts(a_, 2));
  EXPECT_EQ(a_.Puts()[1].connection, 2);
  EXPECT_EQ(a_.Puts()[1].body, "[2]");
  ASSERT_TRUE(client->Quit().ok());
  EXPECT_EQ(a_.Count(BrokerRequest::Kind::kPut), 2u) << "the acknowledged write was resent";
}

TEST_F(MetaqClientTest, QuitWithAnUnacknowledgedRequestWaitsForItsResend) {
  a_.SetDropAcks(true);
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write("[1]").ok());
  auto started = Clock::now();
  ASSERT_TRUE(client->Quit().ok());
  EXPECT_GE(Clock::now() - started, FastTimings().ack_wait - 100ms);
  auto& log = LogCapture::Get();
  EXPECT_EQ(log.Count(log::Level::kWarning, "reported but receive no ack"), 1)
      << "Quit returned before the resend";
  EXPECT_EQ(log.Count(log::Level::kError, "resend failed"), 0) << "resent onto a closed connection";
  EXPECT_TRUE(WaitPuts(a_, 2));
}

TEST_F(MetaqClientTest, QuitGivesUpOnAcknowledgementsAfterItsLimit) {
  a_.SetDropAcks(true);
  Timings timings = FastTimings();
  timings.ack_wait = 30s;
  timings.quit_ack_wait = 500ms;
  auto client = Client(OneBroker(), timings);
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Write("[1]").ok());
  auto started = Clock::now();
  ASSERT_TRUE(client->Quit().ok());
  auto took = Clock::now() - started;
  EXPECT_GE(took, 500ms);
  EXPECT_LT(took, 15s) << "Quit waited for the whole acknowledgement wait";
  // The request still waiting is resent onto the closed connection, which fails.
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "resend failed: "), 1);
}

TEST_F(MetaqClientTest, AnUnansweredRequestIsResentWhenTheInjectedClockReachesItsWait) {
  testing::FakeClock clock;
  a_.SetDropAcks(true);
  Timings timings = FastTimings();
  timings.ack_wait = 5s;
  timings.quit_ack_wait = 11s;
  MetaqClient client(settings_, OneBroker(), {}, timings, &clock);
  ASSERT_TRUE(client.Start().ok());
  ASSERT_TRUE(client.Write("[1]").ok());
  ASSERT_TRUE(WaitPuts(a_, 1));
  clock.Advance(4s);
  EXPECT_FALSE(WaitPuts(a_, 2, 300ms)) << "resent before its wait was over";
  clock.Advance(1s);
  ASSERT_TRUE(WaitPuts(a_, 2));
  ASSERT_TRUE(LogCapture::Get().WaitFor(log::Level::kWarning, "reported but receive no ack", 1));
  // Quit's wait ends with the request's: nothing else is outstanding.
  EXPECT_TRUE(client.Quit().ok());
}

struct StatusCase {
  const char* name;
  bool sync;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.name; }

class FailureStatusTest : public MetaqClientTest,
                          public ::testing::WithParamInterface<StatusCase> {};

TEST_P(FailureStatusTest, AFailureStatusIsAFailedBatchAndIsNotRetried) {
  settings_->Set("is_sync", GetParam().sync);
  a_.SetPutStatus("500");
  std::mutex mu;
  std::condition_variable confirmed;
  std::vector<std::pair<uint64_t, Status>> outcomes;
  auto client = Client(OneBroker());
  client->SetConfirmation([&](uint64_t seq, Status outcome) {
    std::lock_guard lock(mu);
    outcomes.emplace_back(seq, std::move(outcome));
    confirmed.notify_all();
  });
  auto wait_outcomes = [&](size_t count) {
    std::unique_lock lock(mu);
    return confirmed.wait_for(lock, kPatience, [&] { return outcomes.size() >= count; });
  };
  ASSERT_TRUE(client->Start().ok());
  Status first = client->Write("[\"refused\"]");
  if (GetParam().sync) {
    ASSERT_FALSE(first.ok()) << "a failure status counted as delivered";
    EXPECT_THAT(first.message(), HasSubstr("failure status"));
  } else {
    EXPECT_TRUE(first.ok());
  }
  ASSERT_TRUE(wait_outcomes(1));
  a_.SetPutStatus("200");
  EXPECT_TRUE(client->Write("[\"stored\"]").ok());
  ASSERT_TRUE(wait_outcomes(2));
  EXPECT_TRUE(client->Quit().ok());
  // Well past the acknowledgement wait: the refused batch was answered, so it was not resent.
  std::this_thread::sleep_for(FastTimings().ack_wait * 2);
  EXPECT_EQ(a_.Count(BrokerRequest::Kind::kPut), 2u);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
  std::lock_guard lock(mu);
  ASSERT_EQ(outcomes.size(), 2u);
  EXPECT_EQ(outcomes[0].first, 0u);
  EXPECT_FALSE(outcomes[0].second.ok());
  EXPECT_THAT(outcomes[0].second.message(), HasSubstr("failure status"));
  EXPECT_EQ(outcomes[1].first, 1u);
  EXPECT_TRUE(outcomes[1].second.ok()) << outcomes[1].second.message();
}

INSTANTIATE_TEST_SUITE_P(Modes, FailureStatusTest,
                         ::testing::Values(StatusCase{"Async", false}, StatusCase{"Sync", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A broker that takes connections but reads nothing: every write, keep-alive
// and Quit still ends within its bound.
TEST_F(MetaqClientTest, ABrokerThatStopsReadingHoldsNothingPastItsDeadline) {
  settings_->Set("keepalive", 2);
  Timings timings = FastTimings();
  timings.write_deadline = 300ms;
  timings.quit_ack_wait = 1000ms;
  // Generous slack for a loaded machine under the sanitizers.
  const auto write_bound = timings.write_deadline * 2 + timings.async_retry_pause + 2s;
  const auto quit_bound = timings.quit_ack_wait + timings.write_deadline * 2 + 3s;
  auto client = Client(OneBroker(), timings);
  ASSERT_TRUE(client->Start().ok());
  a_.SetStopReading(true);
  // A write that misses its deadline is sent once more on a new connection;
  // a body larger than a fresh connection's send buffer (at most 4 MiB by
  // default) and window cannot go there either, so that second send fails
  // too, whatever the host lets the first connection buffer.
  const std::string body(8 << 20, 'x');
  bool failed = false;
  for (int i = 0; i < 64 && !failed; ++i) {
    auto started = Clock::now();
    Status written = client->Write(std::string(body));
    EXPECT_LT(Clock::now() - started, write_bound) << "write " << i;
    failed = !written.ok();
  }
  EXPECT_TRUE(failed) << "512 MiB went into a broker that reads nothing";
  EXPECT_TRUE(a_.WaitForConnections(2, kPatience)) << "the stuck connection was not replaced";
  auto quit_started = Clock::now();
  EXPECT_TRUE(client->Quit().ok());
  EXPECT_LT(Clock::now() - quit_started, quit_bound);
}

TEST_F(MetaqClientTest, ASyncWriteToABrokerThatStopsReadingEndsOnAStopRequest) {
  settings_->Set("is_sync", true);
  std::stop_source stop;
  Timings timings = FastTimings();
  auto client = Client(OneBroker(), timings, stop.get_token());
  ASSERT_TRUE(client->Start().ok());
  a_.SetStopReading(true);
  auto write = std::async(std::launch::async, [&] { return client->Write("[1]"); });
  ASSERT_TRUE(LogCapture::Get().WaitFor(log::Level::kError, "read metaq failed, retry.", 1));
  auto stop_requested = Clock::now();
  stop.request_stop();
  const auto bound =
      timings.sync_write_deadline + timings.sync_read_deadline + timings.sync_retry_pause + 3s;
  ASSERT_EQ(write.wait_for(bound), std::future_status::ready);
  EXPECT_LT(Clock::now() - stop_requested, bound);
  EXPECT_FALSE(write.get().ok());
  auto quit_started = Clock::now();
  EXPECT_TRUE(client->Quit().ok());
  EXPECT_LT(Clock::now() - quit_started, timings.write_deadline + 3s);
}

TEST_F(MetaqClientTest, SyncWriteBlocksThroughAnOutageAndSucceedsWhenTheBrokerReturns) {
  settings_->Set("is_sync", true);
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  a_.Refuse();
  a_.CloseConnections();
  std::atomic<bool> listening_again{false};
  auto write = std::async(std::launch::async, [&] {
    Status written = client->Write("[\"during outage\"]");
    return std::make_pair(written, listening_again.load());
  });
  ASSERT_TRUE(LogCapture::Get().WaitFor(log::Level::kError, "reconnect failed: ", 2));
  EXPECT_EQ(write.wait_for(0ms), std::future_status::timeout) << "Write returned during the outage";
  listening_again = true;
  ASSERT_TRUE(a_.Listen().ok());
  ASSERT_EQ(write.wait_for(kPatience), std::future_status::ready);
  auto [written, after_return] = write.get();
  EXPECT_TRUE(written.ok()) << written.message();
  EXPECT_TRUE(after_return);
  auto puts = a_.Puts();
  ASSERT_FALSE(puts.empty());
  EXPECT_EQ(puts.back().body, "[\"during outage\"]");
  auto& log = LogCapture::Get();
  EXPECT_GE(log.Count(log::Level::kError, "send to metaq failed, retry.") +
                log.Count(log::Level::kError, "read metaq failed, retry."),
            1);
  EXPECT_TRUE(client->Quit().ok());
}

TEST_F(MetaqClientTest, StopRequestEndsASyncRetryLoopAndTheWriteFails) {
  settings_->Set("is_sync", true);
  std::stop_source stop;
  auto client = Client(TwoBrokers(), FastTimings(), stop.get_token());
  ASSERT_TRUE(client->Start().ok());
  a_.Refuse();
  a_.CloseConnections();
  auto write = std::async(std::launch::async, [&] { return client->Write("[1]"); });
  ASSERT_TRUE(LogCapture::Get().WaitFor(log::Level::kError, "reconnect failed: ", 1));
  stop.request_stop();
  ASSERT_EQ(write.wait_for(kPatience), std::future_status::ready) << "stop did not end the retries";
  EXPECT_FALSE(write.get().ok());
  // The failed write still moved on: the next goes to partition 1 of broker 3, which is
  // down, so it fails at once; the one after reaches broker 4.
  EXPECT_FALSE(client->Write("[2]").ok());
  EXPECT_TRUE(client->Write("[3]").ok());
  ASSERT_EQ(b_.Puts().size(), 1u);
  EXPECT_EQ(b_.Puts()[0].body, "[3]");
  EXPECT_EQ(b_.Puts()[0].opaque, "2");
  auto quit_started = Clock::now();
  EXPECT_TRUE(client->Quit().ok());
  EXPECT_LT(Clock::now() - quit_started, 5s) << "sync Quit must not wait for a broker that is down";
}

TEST_F(MetaqClientTest, AfterAStopRequestAHealthyBrokerStillTakesTheLastBatch) {
  settings_->Set("is_sync", true);
  std::stop_source stop;
  auto client = Client(OneBroker(), FastTimings(), stop.get_token());
  ASSERT_TRUE(client->Start().ok());
  stop.request_stop();
  EXPECT_TRUE(client->Write("[\"last\"]").ok());
  EXPECT_EQ(a_.Puts().size(), 1u);
  EXPECT_TRUE(client->Quit().ok());
}

TEST_F(MetaqClientTest, StartFailsWhenABrokerIsUnreachable) {
  b_.Refuse();
  auto client = Client(TwoBrokers());
  Status started = client->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.message(), HasSubstr(b_.address()));
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "error: dial tcp " + b_.address()), 1);
}

struct RefusedWriteCase {
  const char* name;
  std::function<Result<MetaqInfo>(MetaqClientTest&)> info;
  bool start;
  std::string error;
};

class RefusedWriteTest : public MetaqClientTest,
                         public ::testing::WithParamInterface<RefusedWriteCase> {};

TEST_P(RefusedWriteTest, FailsWithAClearError) {
  const auto& c = GetParam();
  for (bool sync : {false, true}) {
    settings_->Set("is_sync", sync);
    auto client = Client(c.info(*this));
    if (c.start) {
      ASSERT_TRUE(client->Start().ok());
    }
    Status written = client->Write("[1]");
    EXPECT_FALSE(written.ok());
    EXPECT_THAT(written.message(), HasSubstr(c.error)) << (sync ? "sync" : "async");
    EXPECT_TRUE(client->Quit().ok());
  }
  EXPECT_EQ(a_.Count(BrokerRequest::Kind::kPut), 0u);
}

void PrintTo(const RefusedWriteCase& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedWriteTest,
    ::testing::Values(
        RefusedWriteCase{"DiscoveryFailed",
                         [](auto&) { return Result<MetaqInfo>(Status::Error("zookeeper down")); },
                         true, "has no brokers: discovery failed: zookeeper down"},
        RefusedWriteCase{"NoPartitions",
                         [](MetaqClientTest& t) {
                           MetaqInfo info = t.OneBroker();
                           info.partition_list.clear();
                           return Result<MetaqInfo>(info);
                         },
                         true, "metaq topic logs has no partitions"},
        RefusedWriteCase{"NotStarted",
                         [](MetaqClientTest& t) { return Result<MetaqInfo>(t.OneBroker()); }, false,
                         "not running"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(MetaqClientTest, WriteAfterQuitIsRefused) {
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  ASSERT_TRUE(client->Quit().ok());
  EXPECT_EQ(client->Write("[1]").message(), "not running");
  EXPECT_TRUE(client->Quit().ok());
}

}  // namespace
}  // namespace vorpel::reporters::metaq
