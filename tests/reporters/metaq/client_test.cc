/*
 * Drives a MetaqClient against one or two test brokers and checks what becomes of each batch: its
 * outcome, the requests a broker received and the lines logged. The fixture holds the clock, the
 * outcome recorder, the brokers and the settings; a test adjusts these, builds a client from a
 * MetaqInfo, calls Start, sends batches, and waits on a broker, the log or the recorder before it
 * asserts. Many tests use a manual clock and step it up to a deadline and then over it, while
 * others run on the real clock with short timings. Parameterized suites repeat the checks for both
 * values of is_sync, for keep-alive settings and for sends that must be refused.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/clock.h"
#include "log_capture.h"
#include "metaq_broker/metaq_broker.h"
#include "outcome_recorder.h"
#include "reporters/metaq/metaq.h"
#include "reporters/metaq/protocol.h"
#include "utils/buffer_pool.h"

namespace vorpel::reporters::metaq {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::MakeBatch;
using testing::OutcomeRecorder;
using tools::BrokerRequest;
using tools::MetaqTestBroker;
using Steady = std::chrono::steady_clock;

// The limit for things that must happen. It is long because reaching it means the test has failed,
// whereas kQuietLook is spent in full each time a test passes.
constexpr auto kPatience = 20s;
// How long a call that must not wait for a broker may take before the test
// calls it a hang: generous for a loaded machine under the sanitizers.
constexpr auto kHangGuard = 10s;
// How long the tests look for something that must not happen.
constexpr auto kQuietLook = 300ms;

// Short waits for the tests that run on the real clock.
Timings FastTimings() {
  // Fields not set here keep their defaults. The retry pause of 200ms is shorter than the 600ms
  // acknowledgement wait, so a second write falls inside the wait of its batch.
  Timings t;
  t.sync_retry_pause = 100ms;
  t.async_retry_pause = 200ms;
  t.ack_wait = 600ms;
  t.keepalive_unit = 100ms;
  return t;
}

// Takes one member out of every request and keeps their order, so comparing the result with a
// vector checks values, order and count at once.
std::vector<std::string> Field(const std::vector<BrokerRequest>& requests,
                               std::string BrokerRequest::*field) {
  std::vector<std::string> values;
  for (const auto& r : requests) values.push_back(r.*field);
  return values;
}

// Keep-alive requests land in the same list as puts, so the size of the list says nothing about
// how many batches were written.
size_t PutsIn(const std::vector<BrokerRequest>& requests) {
  return std::count_if(requests.begin(), requests.end(),
                       [](const auto& r) { return r.kind == BrokerRequest::Kind::kPut; });
}

// The members are public because the case table of RefusedSendTest calls OneBroker from lambdas
// that stand outside any fixture class.
class MetaqClientTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The capture is shared by the tests of the process, so lines left by an earlier test would
    // spoil the counts.
    LogCapture::Get().Clear();
    for (auto* broker : {&a_, &b_}) ASSERT_TRUE(broker->Start().ok());
    settings_ = std::make_shared<utils::HashTable>();
    // With the default unit this is a ping every 100 seconds, and with FastTimings every 100 x
    // 100ms = 10 seconds. Tests about keep-alive set their own value.
    settings_->Set("topic", "logs").Set("keepalive", 100);
  }

  // Broker "3" (a_) holds partitions 0 and 1, broker "4" (b_) partition 0.
  MetaqInfo TwoBrokers() {
    MetaqInfo info;
    info.brokers = {{"3", a_.address()}, {"4", b_.address()}};
    // The order of this list is the order in which batches are spread: 3-0, 3-1, 4-0, then 3-0
    // again.
    info.partition_list = {{"3", "0", "3-0"}, {"3", "1", "3-1"}, {"4", "0", "4-0"}};
    return info;
  }
  MetaqInfo OneBroker() {
    MetaqInfo info;
    info.brokers = {{"3", a_.address()}};
    info.partition_list = {{"3", "0", "3-0"}};
    return info;
  }
  // A client on the manual clock: no wait of the reporter ends unless the
  // test moves the clock.
  std::unique_ptr<MetaqClient> Client(Result<MetaqInfo> info, Timings timings = {}) {
    return std::make_unique<MetaqClient>(settings_, std::move(info), outcomes_.Env(&clock_),
                                         timings);
  }
  // No clock is handed over, so waits pass in real time; the short default timings keep such a
  // test brief.
  std::unique_ptr<MetaqClient> RealTimeClient(Result<MetaqInfo> info,
                                              Timings timings = FastTimings()) {
    return std::make_unique<MetaqClient>(settings_, std::move(info), outcomes_.Env(), timings);
  }
  static bool WaitPuts(const MetaqTestBroker& broker, size_t count,
                       std::chrono::milliseconds timeout = kPatience) {
    // Holds as soon as at least `count` puts have arrived. Tests also use it in reverse: with
    // kQuietLook, a false result for one put more than expected shows that nothing was resent.
    return broker.WaitFor([&](const auto& r) { return PutsIn(r) >= count; }, timeout);
  }
  // Every batch of `ids` came back exactly once, with its body unchanged,
  // and with `code`.
  void ExpectEachOnce(const std::map<uint64_t, std::string>& bodies, StatusCode code) {
    // Does not wait, so the caller must first know that the outcomes have come. Ids missing from
    // `bodies` are not looked at, which is why callers also check the total count.
    for (const auto& [id, body] : bodies) {
      auto got = outcomes_.Of(id);
      // Stops before got[0] is read from an empty list. It leaves only this function; the calling
      // test goes on.
      ASSERT_EQ(got.size(), 1u) << "batch " << id;
      EXPECT_EQ(got[0].batch.body, body) << "batch " << id;
      EXPECT_EQ(got[0].status.code(), code) << "batch " << id << ": " << got[0].status.message();
    }
  }

  // A client is a local of the test body and is given the address of this clock, so the clock has
  // to outlive it, as a fixture member does.
  engine::ManualClock clock_;
  OutcomeRecorder outcomes_;
  MetaqTestBroker a_;
  MetaqTestBroker b_;
  // Tests change the settings before they build the client that is to use them.
  std::shared_ptr<utils::HashTable> settings_;
};

class ModeTest : public MetaqClientTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    // Must come first: the base SetUp creates the settings table that the next line writes to.
    MetaqClientTest::SetUp();
    settings_->Set("is_sync", GetParam());
  }
};

std::string ModeName(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "Sync" : "Async";
}

// Four batches over three partitions wrap around once: 100 goes to 3-0, 101 to 3-1, 102 to 4-0 and
// 103 to 3-0 again. The opaque numbers count across the whole client and not per broker, so a_
// sees 0, 1, 3 and b_ sees 2.
TEST_P(ModeTest, VisitsPartitionsInDiscoveryOrderWithExactRequestsAndAcknowledgedOutcomes) {
  auto client = Client(TwoBrokers());
  ASSERT_TRUE(client->Start().ok());
  const std::map<uint64_t, std::string> bodies = {
      {100, R"(["one"])"}, {101, R"(["two"])"}, {102, R"(["three"])"}, {103, R"(["four"])"}};
  // The map iterates by ascending id, which makes 100 to 103 the sending order that the
  // expectations below rely on.
  for (const auto& [id, body] : bodies) client->Send(MakeBatch(id, body));
  ASSERT_TRUE(outcomes_.WaitFor(4));
  ExpectEachOnce(bodies, StatusCode::kOk);
  auto on_a = a_.Puts();
  auto on_b = b_.Puts();
  EXPECT_EQ(Field(on_a, &BrokerRequest::partition), (std::vector<std::string>{"0", "1", "0"}));
  EXPECT_EQ(Field(on_a, &BrokerRequest::body),
            (std::vector<std::string>{bodies.at(100), bodies.at(101), bodies.at(103)}));
  EXPECT_EQ(Field(on_a, &BrokerRequest::opaque), (std::vector<std::string>{"0", "1", "3"}));
  EXPECT_EQ(Field(on_b, &BrokerRequest::partition), (std::vector<std::string>{"0"}));
  EXPECT_EQ(Field(on_b, &BrokerRequest::body), (std::vector<std::string>{bodies.at(102)}));
  EXPECT_EQ(Field(on_b, &BrokerRequest::opaque), (std::vector<std::string>{"2"}));
  for (const auto& put : a_.Puts()) {
    EXPECT_EQ(put.topic, "logs");
    EXPECT_EQ(put.flag, "0");
    EXPECT_TRUE(put.checksum_ok);
  }
  client->Quit();
}

TEST_P(ModeTest, AFailureStatusFailsTheBatchOnceAndIsNotRetried) {
  a_.SetPutStatus("500");
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, R"(["refused"])"));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  // Changed only after the first outcome is in, so the first put has surely been answered with the
  // failure status.
  a_.SetPutStatus("200");
  client->Send(MakeBatch(2, R"(["stored"])"));
  ASSERT_TRUE(outcomes_.WaitFor(2));
  // Well past every wait: the refused batch was answered, so it is not resent.
  clock_.Advance(Timings{}.ack_wait + Timings{}.sync_read_deadline);
  // Each batch accounts for one put, so a third could only be a resend. The clock was moved by the
  // sum of both waits, which covers the asynchronous and the synchronous mode alike.
  EXPECT_FALSE(WaitPuts(a_, 3, kQuietLook));
  EXPECT_EQ(outcomes_.Count(), 2u);
  ExpectEachOnce({{1, R"(["refused"])"}}, StatusCode::kError);
  ExpectEachOnce({{2, R"(["stored"])"}}, StatusCode::kOk);
  EXPECT_THAT(outcomes_.Of(1)[0].status.message(), HasSubstr("failure status"));
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
  client->Quit();
}

// Send only queues the request: a broker that takes the connection and reads
// nothing holds neither Send, nor Abandon, nor Quit. The deadlines are long
// so that a Send waiting for the socket would show.
TEST_P(ModeTest, ABrokerThatReadsNothingHoldsNeitherSendNorAbandonNorQuit) {
  Timings timings;
  timings.write_deadline = 60s;
  timings.sync_write_deadline = 60s;
  timings.async_retry_pause = 60s;
  auto client = Client(OneBroker(), timings);
  ASSERT_TRUE(client->Start().ok());
  // Set after Start, so the connection is up before the broker goes quiet.
  a_.SetStopReading(true);
  // Far more than the socket buffers of a connection take.
  std::map<uint64_t, std::string> bodies;
  // Four bodies of 8 << 20 = 8388608 bytes, 32 MiB together. Each is filled with its own letter,
  // from a to d, so a body returned under the wrong id would be noticed.
  for (uint64_t id = 0; id < 4; ++id)
    bodies[id] = std::string(8 << 20, static_cast<char>('a' + id));
  // The calls run on another thread so that this one can put a limit on them and report a hang as
  // a failed assertion.
  auto sends = std::async(std::launch::async, [&] {
    for (const auto& [id, body] : bodies) client->Send(MakeBatch(id, body));
  });
  ASSERT_EQ(sends.wait_for(kHangGuard), std::future_status::ready) << "Send waited for the broker";
  EXPECT_EQ(outcomes_.Count(), 0u);

  auto abandon = std::async(std::launch::async, [&] { client->Abandon(); });
  ASSERT_EQ(abandon.wait_for(kHangGuard), std::future_status::ready) << "Abandon waited";
  // Read without waiting: the outcomes have to be delivered before Abandon returns, not some time
  // afterwards.
  ASSERT_EQ(outcomes_.Count(), bodies.size()) << "Abandon returned before the outcomes came";
  ExpectEachOnce(bodies, StatusCode::kAbandoned);

  client->Send(MakeBatch(9, "[9]"));
  ASSERT_EQ(outcomes_.Count(), bodies.size() + 1) << "a Send after Abandon did not end at once";
  // The codes tell the two cases apart: kAbandoned for a batch the client had taken and gave up,
  // kStopped for one it refused to take.
  EXPECT_EQ(outcomes_.Of(9)[0].status.code(), StatusCode::kStopped);

  // The client is destroyed inside the guarded task as well, so a destructor that waits for the
  // broker would also exceed the limit.
  auto quit = std::async(std::launch::async, [&] {
    client->Quit();
    client.reset();
  });
  ASSERT_EQ(quit.wait_for(kHangGuard), std::future_status::ready)
      << "closing the link waited for the broker";
  // Unchanged from before Quit: batches that were already ended must not get a second outcome.
  EXPECT_EQ(outcomes_.Count(), bodies.size() + 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeTest, ::testing::Values(false, true), ModeName);

TEST_F(MetaqClientTest, AnAcknowledgedBatchSucceedsOnceAndIsNeitherResentNorFailedLater) {
  auto& pool = utils::MetaqBufferPool();
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(7, "[\"x\"]"));
  ASSERT_TRUE(outcomes_.WaitFor(1));
  ExpectEachOnce({{7, "[\"x\"]"}}, StatusCode::kOk);
  // Its request buffer comes back to the pool once the acknowledgement has been read.
  auto deadline = Steady::now() + kPatience;
  while (pool.Idle() == 0 && Steady::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_GE(pool.Idle(), 1u);
  // Goes beyond the point where an unacknowledged request would be resent and failed, so a wait
  // that the acknowledgement had not cancelled would show.
  clock_.Advance(Timings{}.ack_wait * 2);
  EXPECT_FALSE(WaitPuts(a_, 2, kQuietLook)) << "an acknowledged request was resent";
  EXPECT_EQ(outcomes_.Count(), 1u);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning, "receive no ack"), 0);
  client->Quit();
}

TEST_F(MetaqClientTest, AnUnacknowledgedBatchIsResentOnceAndFailsWhenItsWaitEnds) {
  a_.SetDropAcks(true);
  const Timings timings;
  auto client = Client(OneBroker(), timings);
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(9, "[\"lost\"]"));
  // The first put is seen before the clock moves, so a second one can only be the resend and not a
  // late first write.
  ASSERT_TRUE(WaitPuts(a_, 1));
  // The wait is tested at its edge: one millisecond short of it nothing may happen, and the last
  // millisecond must end it.
  clock_.Advance(timings.ack_wait - 1ms);
  EXPECT_FALSE(WaitPuts(a_, 2, kQuietLook)) << "resent before its wait was over";
  EXPECT_EQ(outcomes_.Count(), 0u) << "ended before its wait was over";
  clock_.Advance(1ms);
  ASSERT_TRUE(outcomes_.WaitFor(1));
  ExpectEachOnce({{9, "[\"lost\"]"}}, StatusCode::kError);
  EXPECT_THAT(outcomes_.Of(9)[0].status.message(), HasSubstr("no acknowledgement"));
  // Waited for separately, since the outcome may be recorded before the broker has read the
  // resend. The resend earns the batch no further wait: both happen when the first wait ends.
  ASSERT_TRUE(WaitPuts(a_, 2)) << "failed without its resend";
  auto puts = a_.Puts();
  // A resend repeats the same request, with its opaque number, and does not draw a new one.
  EXPECT_EQ(puts[0].body, puts[1].body);
  EXPECT_EQ(puts[0].opaque, puts[1].opaque);
  // The 8 in the logged request is the length of the body, [\"lost\"] without the backslashes.
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kWarning,
                                    "reported but receive no ack, try resend: 'put logs 0 8 0 "),
            1);
  clock_.Advance(timings.ack_wait * 2);
  EXPECT_FALSE(WaitPuts(a_, 3, kQuietLook)) << "resent more than once";
  EXPECT_EQ(outcomes_.Count(), 1u);
  client->Quit();
}

// A broker that stops acknowledging fails every request alike: the file's
// warning is logged once in ten seconds, then with the count held back.
TEST_F(MetaqClientTest, RepeatedNoAckWarningsOfAFileAreCountedNotRepeated) {
  a_.SetDropAcks(true);
  const Timings timings;
  auto client = Client(OneBroker(), timings);
  ASSERT_TRUE(client->Start().ok());
  // Reads the capture afresh on each call, so the same lambda serves before and after the second
  // round.
  auto warnings = [] {
    std::vector<std::string> found;
    for (const auto& line : LogCapture::Get().Lines()) {
      if (line.level == log::Level::kWarning &&
          line.message.starts_with("reported but receive no ack")) {
        found.push_back(line.message);
      }
    }
    return found;
  };
  for (uint64_t id = 1; id <= 3; ++id) client->Send(MakeBatch(id, "[\"lost\"]"));
  ASSERT_TRUE(WaitPuts(a_, 3));
  clock_.Advance(timings.ack_wait);
  // Three first writes and three resends. All three requests ran out of time, yet the check below
  // allows a single warning.
  ASSERT_TRUE(WaitPuts(a_, 6)) << "not every request was resent";
  ASSERT_TRUE(outcomes_.WaitFor(3));
  EXPECT_EQ(warnings().size(), 1u);

  // Moves past the ten seconds in which warnings are held back. The next one is logged and carries
  // the count: three warnings came in the first round, one was logged, so 2 more are reported.
  clock_.Advance(10s);
  client->Send(MakeBatch(4, "[\"lost\"]"));
  ASSERT_TRUE(WaitPuts(a_, 7));
  clock_.Advance(timings.ack_wait);
  ASSERT_TRUE(outcomes_.WaitFor(4));
  const auto logged = warnings();
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[1], HasSubstr(" (2 more in the last "));
  client->Quit();
}

// A write that misses its deadline drops the connection; the request is
// written once more after the pause, and fails when its wait ends. A body
// larger than a fresh connection's send buffer (at most 4 MiB by default)
// and window cannot go onto the new connection either.
TEST_F(MetaqClientTest, AFailedAsynchronousWriteIsWrittenOnceMoreAfterThePause) {
  Timings timings;
  // The clock is not moved before the first error is awaited, so this deadline has to run out in
  // real time and is kept short.
  timings.write_deadline = 300ms;
  auto client = Client(OneBroker(), timings);
  ASSERT_TRUE(client->Start().ok());
  a_.SetStopReading(true);
  const std::string body(8 << 20, 'x');
  client->Send(MakeBatch(4, body));
  auto& log = LogCapture::Get();
  ASSERT_TRUE(log.WaitFor(log::Level::kError, "send to metaq failed, retry after a pause: ", 1));
  EXPECT_TRUE(a_.WaitForConnections(2, kPatience)) << "the stuck connection was not replaced";
  // The two messages differ right after \"failed\", so the first error, with its \"retry after a
  // pause\", does not match this prefix.
  EXPECT_FALSE(log.WaitFor(log::Level::kError, "send to metaq failed: ", 1, kQuietLook))
      << "written again before the pause was over";
  clock_.Advance(timings.async_retry_pause);
  ASSERT_TRUE(log.WaitFor(log::Level::kError, "send to metaq failed: write tcp", 1));
  // A failed second write does not end the batch by itself; the outcome comes once the
  // acknowledgement wait is over.
  EXPECT_EQ(outcomes_.Count(), 0u);
  clock_.Advance(timings.ack_wait);
  ASSERT_TRUE(outcomes_.WaitFor(1));
  ExpectEachOnce({{4, body}}, StatusCode::kError);
  client->Quit();
}

TEST_F(MetaqClientTest, ASyncBatchGetsOneExchangeAndFailsWithoutAnAnswerWithinTheReadDeadline) {
  settings_->Set("is_sync", true);
  a_.SetSilent(true);
  const Timings timings;
  auto client = Client(OneBroker(), timings);
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(5, "[\"unanswered\"]"));
  ASSERT_TRUE(WaitPuts(a_, 1));
  // Again one millisecond short of the deadline, then exactly on it, to pin down when the exchange
  // is given up.
  clock_.Advance(timings.sync_read_deadline - 1ms);
  EXPECT_FALSE(outcomes_.WaitFor(1, kQuietLook)) << "ended before the read deadline";
  clock_.Advance(1ms);
  ASSERT_TRUE(outcomes_.WaitFor(1));
  ExpectEachOnce({{5, "[\"unanswered\"]"}}, StatusCode::kError);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "read metaq failed"), 1);
  EXPECT_TRUE(a_.WaitForConnections(2, kPatience)) << "the unanswered connection was kept";
  // The reporter does not repeat it: that is the pipeline's choice.
  clock_.Advance(timings.sync_read_deadline * 3);
  EXPECT_FALSE(WaitPuts(a_, 2, kQuietLook));
  EXPECT_EQ(outcomes_.Count(), 1u);
  client->Quit();
}

TEST_F(MetaqClientTest, RequestsOfAFileReachTheBrokerInTheOrderTheyWereSent) {
  constexpr int kBatches = 300;
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  std::map<uint64_t, std::string> bodies;
  for (int i = 0; i < kBatches; ++i) {
    // The map is keyed by number, so walking it later yields 0, 1, 2 up to 299, the order of
    // sending. Keys held as text would put 10 before 9.
    bodies[i] = "[" + std::to_string(i) + "]";
    client->Send(MakeBatch(i, bodies[i]));
  }
  ASSERT_TRUE(outcomes_.WaitFor(kBatches));
  ExpectEachOnce(bodies, StatusCode::kOk);
  std::vector<std::string> expected;
  for (const auto& [id, body] : bodies) expected.push_back(body);
  EXPECT_EQ(Field(a_.Puts(), &BrokerRequest::body), expected);
  client->Quit();
}

// Abandon from another thread while the pipeline's thread keeps sending:
// every batch comes back exactly once, given up before Abandon and refused
// after it.
TEST_F(MetaqClientTest, AbandonWhileSendingEndsEveryBatchExactlyOnce) {
  // Without acknowledgements no batch can succeed, which leaves kAbandoned and kStopped as the
  // only codes to expect.
  a_.SetDropAcks(true);
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> abandoned{false};
  std::thread sender([&] {
    // Keeps sending through Abandon, and a few batches after it has returned.
    for (int after = 0; after < 3; after += abandoned.load()) {
      // This thread alone writes `sent`, so a separate load and store are enough. `after` stays 0
      // while `abandoned` is false and then grows by one per batch, so at least two batches are
      // sent after the flag is set.
      const uint64_t id = sent.load();
      client->Send(MakeBatch(id, "[" + std::to_string(id) + "]"));
      sent = id + 1;
    }
  });
  // Makes sure the sender is well under way, so that Abandon meets batches that are really out.
  ASSERT_TRUE(WaitPuts(a_, 20));
  client->Abandon();
  // Set only once Abandon has returned, so a batch sent after the flag is seen must be refused.
  abandoned = true;
  sender.join();
  ASSERT_TRUE(outcomes_.WaitFor(sent));
  EXPECT_EQ(outcomes_.Count(), sent.load());
  // Ids rise in sending order, so these two mark the cut: if 0 to 24 were taken and 25 onwards
  // refused, they end as 24 and 25. A refused batch followed by a taken one would reverse them.
  uint64_t last_abandoned = 0;
  uint64_t first_stopped = std::numeric_limits<uint64_t>::max();
  for (uint64_t id = 0; id < sent; ++id) {
    auto got = outcomes_.Of(id);
    ASSERT_EQ(got.size(), 1u) << "batch " << id;
    EXPECT_EQ(got[0].batch.body, "[" + std::to_string(id) + "]");
    const StatusCode code = got[0].status.code();
    ASSERT_TRUE(code == StatusCode::kAbandoned || code == StatusCode::kStopped) << "batch " << id;
    if (code == StatusCode::kAbandoned) last_abandoned = id;
    if (code == StatusCode::kStopped) first_stopped = std::min(first_stopped, id);
  }
  EXPECT_LT(last_abandoned, first_stopped) << "a batch sent after Abandon was taken";
  client->Quit();
}

TEST_F(MetaqClientTest, QuitEndsABatchStillOutAsAbandoned) {
  a_.SetDropAcks(true);
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(3, "[3]"));
  ASSERT_TRUE(WaitPuts(a_, 1));
  client->Quit();
  // No wait is needed here: Quit has to deliver the outcome of a batch still out before it
  // returns.
  ExpectEachOnce({{3, "[3]"}}, StatusCode::kAbandoned);
}

TEST_F(MetaqClientTest, ASendAfterQuitOrAbandonIsStoppedAtOnce) {
  auto quit = Client(OneBroker());
  ASSERT_TRUE(quit->Start().ok());
  quit->Quit();
  quit->Send(MakeBatch(1, "[1]"));
  // Counted straight after Send, which shows that a refusal is reported during the call itself.
  ASSERT_EQ(outcomes_.Count(), 1u);
  auto abandoned = Client(OneBroker());
  ASSERT_TRUE(abandoned->Start().ok());
  abandoned->Abandon();
  abandoned->Send(MakeBatch(2, "[2]"));
  ASSERT_EQ(outcomes_.Count(), 2u);
  ExpectEachOnce({{1, "[1]"}, {2, "[2]"}}, StatusCode::kStopped);
  abandoned->Quit();
  EXPECT_EQ(a_.Count(BrokerRequest::Kind::kPut), 0u);
}

// One keep-alive setting and the period it should give, in keep-alive units. An empty `setting`
// leaves the key out of the table altogether; zero, negative and missing values are expected to
// give 10 units.
struct KeepaliveCase {
  const char* name;
  std::optional<int> setting;
  int period_units;
};
// GoogleTest finds this by its name and prints the case name instead of the raw bytes of the
// struct.
void PrintTo(const KeepaliveCase& c, std::ostream* os) { *os << c.name; }

class KeepaliveTest : public MetaqClientTest,
                      public ::testing::WithParamInterface<KeepaliveCase> {};

TEST_P(KeepaliveTest, PingsAtTheConfiguredPeriod) {
  const KeepaliveCase& c = GetParam();
  // A new table replaces the one from SetUp, whose keepalive of 100 would otherwise remain in the
  // case that has no setting.
  settings_ = std::make_shared<utils::HashTable>();
  settings_->Set("topic", "logs");
  if (c.setting) settings_->Set("keepalive", *c.setting);
  Timings timings = FastTimings();
  timings.keepalive_unit = 40ms;
  // With a unit of 40ms, the case with 3 units pings every 120ms and those with 10 units every
  // 400ms.
  const auto period = timings.keepalive_unit * c.period_units;
  auto client = RealTimeClient(OneBroker(), timings);
  // Taken before Start, so the time to the first ping can only be measured too long, which cannot
  // break the lower bound below.
  auto started = Steady::now();
  ASSERT_TRUE(client->Start().ok());
  constexpr size_t kPings = 4;
  ASSERT_TRUE(a_.WaitFor([&](const auto& r) { return r.size() >= kPings; }, kPatience));
  auto pings = a_.Received();
  // No batch is sent, so every request received must be a ping.
  for (const auto& r : pings) ASSERT_EQ(r.kind, BrokerRequest::Kind::kVersion);
  EXPECT_GE(pings[0].received - started, period - 20ms);
  // Four pings have three gaps between them, hence the division by kPings - 1. The average evens
  // out the delay of a single ping, and the upper bound of three periods leaves room for a slow
  // machine.
  auto average = (pings[kPings - 1].received - pings[0].received) / (kPings - 1);
  EXPECT_GE(average, period - 20ms);
  EXPECT_LT(average, period * 3) << "pings far slower than the period";
  client->Quit();
}

INSTANTIATE_TEST_SUITE_P(Settings, KeepaliveTest,
                         ::testing::Values(KeepaliveCase{"Three", 3, 3},
                                           KeepaliveCase{"Zero", 0, 10},
                                           KeepaliveCase{"Negative", -4, 10},
                                           KeepaliveCase{"Missing", std::nullopt, 10}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PeriodCase {
  const char* name;
  // Held as JSON so that one table can carry integers and the double 1e17 just as a settings file
  // might.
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
  // Calls the function directly, without a client or a broker, so values of an hour and more cost
  // no time.
  EXPECT_EQ(KeepalivePeriod(settings, Timings{}), c.period);
  EXPECT_EQ(
      LogCapture::Get().Count(log::Level::kWarning, "file '/var/log/app.log': \"keepalive\" "),
      c.warned ? 1 : 0);
}

// Missing, zero and negative settings fall back to 10 seconds silently, while those above the
// maximum are cut to 3600 seconds with one warning. The last two are far too large to be held as
// nanoseconds in 64 bits: 1e17 seconds would be 1e26 of them.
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

// Measured on the manual clock: a period that overflowed would ping without
// the clock moving at all.
TEST_F(MetaqClientTest, AHugeKeepaliveIsClampedAndPingsOnlyWhenItsPeriodHasPassed) {
  settings_->Set("keepalive", 1e17);
  auto client = Client(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  EXPECT_FALSE(a_.WaitFor([](const auto& r) { return !r.empty(); }, 500ms))
      << "pinged while no time passed";
  // 3599 seconds and then one more make up the clamped period of 3600, so the ping must come with
  // the last second.
  clock_.Advance(3599s);
  EXPECT_FALSE(a_.WaitFor([](const auto& r) { return !r.empty(); }, kQuietLook))
      << "pinged before the longest period";
  clock_.Advance(1s);
  ASSERT_TRUE(a_.WaitFor([](const auto& r) { return !r.empty(); }, kPatience));
  // One period gives one ping; a second without further movement of the clock would mean the timer
  // was not set again correctly.
  EXPECT_FALSE(a_.WaitFor([](const auto& r) { return r.size() > 1; }, 500ms));
  EXPECT_EQ(a_.Received()[0].kind, BrokerRequest::Kind::kVersion);
  client->Quit();
}

TEST_F(MetaqClientTest, ReconnectsAfterTheBrokerClosesTheConnection) {
  // Two units of 100ms, so a ping on the new connection follows soon after the reconnect.
  settings_->Set("keepalive", 2);
  auto client = RealTimeClient(OneBroker());
  ASSERT_TRUE(client->Start().ok());
  client->Send(MakeBatch(1, "[1]"));
  // The first batch is acknowledged before the connection is cut, so it has no reason to be
  // written again.
  ASSERT_TRUE(outcomes_.WaitFor(1));
  a_.CloseConnections();
  ASSERT_TRUE(a_.WaitForConnections(2, kPatience)) << "no reconnect";
  // Once the next keep-alive got through, the new connection carries the requests.
  ASSERT_TRUE(a_.WaitFor(
      [](const auto& r) {
        return std::any_of(r.begin(), r.end(), [](const auto& x) {
          return x.connection == 2 && x.kind == BrokerRequest::Kind::kVersion;
        });
      },
      kPatience));
  client->Send(MakeBatch(2, "[2]"));
  ASSERT_TRUE(outcomes_.WaitFor(2));
  ExpectEachOnce({{1, "[1]"}, {2, "[2]"}}, StatusCode::kOk);
  ASSERT_EQ(a_.Puts().size(), 2u) << "the acknowledged request was resent";
  EXPECT_EQ(a_.Puts()[1].connection, 2);
  EXPECT_EQ(a_.Puts()[1].body, "[2]");
  client->Quit();
}

TEST_F(MetaqClientTest, ConnectedBrokersCountsTheConnectionsThatAreUp) {
  auto client = RealTimeClient(TwoBrokers());
  EXPECT_EQ(client->ConnectedBrokers(), 0) << "not started";
  ASSERT_TRUE(client->Start().ok());
  EXPECT_EQ(client->ConnectedBrokers(), 2);
  // A broker that drops its connection and takes no new one no longer counts.
  b_.Refuse();
  // Follows Refuse, so the client cannot reconnect between the two calls and keep the count at 2.
  b_.CloseConnections();
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  // The client notices the loss in its own time, so the count is polled. The check after the loop
  // reports the value if it has not dropped by the deadline.
  while (client->ConnectedBrokers() != 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(client->ConnectedBrokers(), 1);
  client->Quit();
  EXPECT_EQ(client->ConnectedBrokers(), 0);
}

TEST_F(MetaqClientTest, StartFailsWhenABrokerIsUnreachable) {
  b_.Refuse();
  auto client = Client(TwoBrokers());
  // One broker out of two is enough to fail Start, and the message must name the address that
  // could not be reached.
  Status started = client->Start();
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.message(), HasSubstr(b_.address()));
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "error: dial tcp " + b_.address()), 1);
}

// A way to make a send fail before anything reaches a broker. `info` is a function of the fixture
// because the broker addresses are known only once SetUp has run; `error` is a part of the
// outcome's message, whereas `fault` must match exactly.
struct RefusedSendCase {
  const char* name;
  std::function<Result<MetaqInfo>(MetaqClientTest&)> info;
  bool start;
  std::string error;
  std::string fault;  // what Fault says
};
void PrintTo(const RefusedSendCase& c, std::ostream* os) { *os << c.name; }

class RefusedSendTest : public MetaqClientTest,
                        public ::testing::WithParamInterface<RefusedSendCase> {};

TEST_P(RefusedSendTest, FailsAtOnceWithAClearError) {
  const auto& c = GetParam();
  // Carries on across both modes: the recorder is shared by the two clients, so after each Send
  // the number of outcomes equals the last id, 1 and then 2.
  uint64_t id = 0;
  for (bool sync : {false, true}) {
    settings_->Set("is_sync", sync);
    auto client = Client(c.info(*this));
    if (c.start) {
      ASSERT_TRUE(client->Start().ok());
    }
    EXPECT_EQ(client->Fault(), c.fault);
    client->Send(MakeBatch(++id, "[1]"));
    ASSERT_EQ(outcomes_.Count(), id) << "the outcome did not come during Send";
    ExpectEachOnce({{id, "[1]"}}, StatusCode::kError);
    EXPECT_THAT(outcomes_.Of(id)[0].status.message(), HasSubstr(c.error))
        << (sync ? "sync" : "async");
    client->Quit();
  }
  EXPECT_EQ(a_.Count(BrokerRequest::Kind::kPut), 0u);
}

// Fault is set only where no send could work, when discovery failed or there are no partitions. An
// unknown broker shows when a batch is sent to its partition, and a client not yet started has
// nothing wrong with its topic, so both expect it empty.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedSendTest,
    ::testing::Values(
        RefusedSendCase{"DiscoveryFailed",
                        [](auto&) { return Result<MetaqInfo>(Status::Error("zookeeper down")); },
                        true, "has no brokers: discovery failed: zookeeper down",
                        "metaq topic logs has no brokers: discovery failed: zookeeper down"},
        RefusedSendCase{"NoPartitions",
                        [](MetaqClientTest& t) {
                          MetaqInfo info = t.OneBroker();
                          info.partition_list.clear();
                          return Result<MetaqInfo>(info);
                        },
                        true, "metaq topic logs has no partitions",
                        "metaq topic logs has no partitions"},
        RefusedSendCase{"UnknownBroker",
                        [](MetaqClientTest& t) {
                          MetaqInfo info = t.OneBroker();
                          // The broker list holds only \"3\", so this partition points to a broker
                          // without an address. Start still succeeds, as it has broker 3 to
                          // connect to.
                          info.partition_list = {{"9", "0", "9-0"}};
                          return Result<MetaqInfo>(info);
                        },
                        true, "metaq broker 9 is unknown", ""},
        RefusedSendCase{"NotStarted",
                        [](MetaqClientTest& t) { return Result<MetaqInfo>(t.OneBroker()); }, false,
                        "not started", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorpel::reporters::metaq
