/*
 * Tests the MetaQ wire code in both directions: the bytes built for a put request, the parsing of
 * a response header, the table that matches answers to waiting requests, and the loop that reads
 * answers from a connection. The opaque number links them: a request carries it out, the broker
 * sends it back, and it selects the table slot to empty. The first tests call the functions
 * directly with tables of cases. The last group runs HandleResponse on its own thread against a
 * scripted peer, with a shared AckTable and a running flag, and judges it by which slots emptied
 * and what was logged.
 */
#include "reporters/metaq/protocol.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "log_capture.h"
#include "scripted_peer.h"

namespace vorpel::reporters::metaq {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ScriptedPeer;

// One put request and the exact bytes it must become. The header reads: put, topic, partition,
// body length, flag, checksum, opaque, then CR LF and the body.
struct RequestCase {
  const char* name;
  std::string topic;
  std::string partition;
  int64_t req_id;
  std::string body;
  std::string expected;
};
// GoogleTest finds this by argument-dependent lookup and shows the case name in place of a dump of
// the struct's contents.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class PutRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(PutRequestTest, BuildsHeaderAndBodyByteForByte) {
  const RequestCase& c = GetParam();
  utils::BufferPool pool;
  EXPECT_EQ(NewReqBody(pool, c.topic, c.partition, c.req_id, c.body), c.expected);
}

// The opaque is the request id modulo 1024, so 1024 gives 0, 1500 gives 476 and 1023 stays as it
// is. The "hello" and "a" cases pin the checksum to literal numbers. The line-feed case computes
// its expected checksum with RequestChecksum itself, so it proves only the framing: 5 bytes of
// JSON plus CR LF LF make the length 8.
INSTANTIATE_TEST_SUITE_P(
    Requests, PutRequestTest,
    ::testing::Values(
        RequestCase{"EmptyBody", "t", "0", 0, "", "put t 0 0 0 0 0\r\n"},
        RequestCase{"OpaqueWrapsAt1024", "t", "0", 1024, "", "put t 0 0 0 0 0\r\n"},
        RequestCase{"Opaque1500Is476", "t", "0", 1500, "", "put t 0 0 0 0 476\r\n"},
        RequestCase{"Opaque1023", "t", "2", 1023, "", "put t 2 0 0 0 1023\r\n"},
        RequestCase{"BodyAndChecksum", "logs", "3", 7, "hello",
                    "put logs 3 5 0 907060870 7\r\nhello"},
        // crc32("a") is 0xe8b7be43: the top bit is cleared to 0x68b7be43.
        RequestCase{"ChecksumTopBitCleared", "t", "1", 2, "a", "put t 1 1 0 1756872259 2\r\na"},
        RequestCase{"BodyWithLineFeedsIsCopiedUnchanged", "t", "0", 0, "[\"x\"]\r\n\n",
                    "put t 0 8 0 " + std::to_string(RequestChecksum("[\"x\"]\r\n\n")) +
                        " 0\r\n[\"x\"]\r\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// The header carries the checksum as a number that must fit a signed 32-bit integer, so the top
// bit of the CRC has to be cleared for whatever body is sent.
TEST(RequestChecksumTest, NeverExceedsLargestSignedInt) {
  for (const std::string& body :
       std::vector<std::string>{"a", "hello", "[\"x\"]", std::string(1000, '\xff')}) {
    EXPECT_LE(RequestChecksum(body), 2147483647u) << body;
  }
}

TEST(PutRequestTest, TakesItsBufferFromThePool) {
  utils::BufferPool pool;
  std::string idle;
  // 4096 bytes are too many for the string's inline storage, so the buffer lives on the heap and
  // keeps its address through moves. They also exceed the finished request, so building it causes
  // no reallocation and the pointer comparison below is meaningful.
  idle.reserve(4096);
  const char* storage = idle.data();
  pool.Put(std::move(idle));
  std::string request = NewReqBody(pool, "t", "0", 0, "body");
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_EQ(request.data(), storage);
}

// For kinds that carry no usable fields the zeros are fillers: the length is compared only for
// acks and pongs, the opaque only for acks.
struct HeaderCase {
  const char* name;
  std::string line;
  ResponseHeader::Kind kind;
  size_t body_length;
  int opaque;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class ResponseHeaderTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ResponseHeaderTest, Parses) {
  const HeaderCase& c = GetParam();
  ResponseHeader h = ParseResponseHeader(c.line);
  EXPECT_EQ(h.kind, c.kind);
  if (c.kind == ResponseHeader::Kind::kAck || c.kind == ResponseHeader::Kind::kPong) {
    EXPECT_EQ(h.body_length, c.body_length);
  }
  if (c.kind == ResponseHeader::Kind::kAck) {
    EXPECT_EQ(h.opaque, c.opaque);
  }
}

using Kind = ResponseHeader::Kind;
// A line whose first word is not exactly "result" is kNotResult, while a "result" line that breaks
// a rule is kMalformed. The fields are status, body length and opaque, separated by runs of
// blanks. Opaque 2147483647 marks a pong; otherwise it must lie in 0 to 1023, so 1024 and
// 2147483646 are both rejected. Length 16777217, one above 2^24, is refused although it fits an
// integer.
INSTANTIATE_TEST_SUITE_P(
    Lines, ResponseHeaderTest,
    ::testing::Values(
        HeaderCase{"Pong", "result 200 0 2147483647\r\n", Kind::kPong, 0, 0},
        HeaderCase{"PongWithBody", "result 200 12 2147483647\r\n", Kind::kPong, 12, 0},
        HeaderCase{"AckAnyStatus", "result 500 5 17\r\n", Kind::kAck, 5, 17},
        HeaderCase{"AckRunsOfBlanks", "result  200\t3   1023\r\n", Kind::kAck, 3, 1023},
        HeaderCase{"ExtraFieldsIgnored", "result 200 0 4 extra\r\n", Kind::kAck, 0, 4},
        HeaderCase{"OtherCommand", "hello 200 0 17\r\n", Kind::kNotResult, 0, 0},
        HeaderCase{"ResultPrefixOnly", "resulting 200 0 17\r\n", Kind::kNotResult, 0, 0},
        HeaderCase{"EmptyLine", "\r\n", Kind::kNotResult, 0, 0},
        HeaderCase{"BlanksOnly", "    \r\n", Kind::kNotResult, 0, 0},
        HeaderCase{"NoCarriageReturn", "result 200 0 17\n", Kind::kMalformed, 0, 0},
        HeaderCase{"NoLineEndAtAll", "result 200 0 17", Kind::kMalformed, 0, 0},
        HeaderCase{"ThreeFields", "result 200 0\r\n", Kind::kMalformed, 0, 0},
        HeaderCase{"NegativeLength", "result 200 -1 17\r\n", Kind::kMalformed, 0, 0},
        HeaderCase{"LengthOverflows", "result 200 99999999999999999999 17\r\n", Kind::kMalformed, 0,
                   0},
        HeaderCase{"LengthTooLarge", "result 200 16777217 17\r\n", Kind::kMalformed, 0, 0},
        HeaderCase{"LengthNotANumber", "result 200 x 17\r\n", Kind::kMalformed, 0, 0},
        HeaderCase{"Opaque1024", "result 200 0 1024\r\n", Kind::kMalformed, 0, 0},
        HeaderCase{"OpaqueNegative", "result 200 0 -1\r\n", Kind::kMalformed, 0, 0},
        HeaderCase{"OpaqueJustBelowPong", "result 200 0 2147483646\r\n", Kind::kMalformed, 0, 0},
        HeaderCase{"OpaqueNotANumber", "result 200 0 abc\r\n", Kind::kMalformed, 0, 0},
        HeaderCase{"OpaqueWithTrailingText", "result 200 0 17x\r\n", Kind::kMalformed, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The status is kept as text because some cases are not numbers or do not fit one.
struct StatusCase {
  const char* status;
  bool success;
};
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.status; }

class ResponseStatusTest : public ::testing::TestWithParam<StatusCase> {};

TEST_P(ResponseStatusTest, OnlyA2xxStatusIsSuccess) {
  const StatusCase& c = GetParam();
  ResponseHeader h = ParseResponseHeader(fmt::format("result {} 0 17\r\n", c.status));
  // A bad status must not make the header malformed: the request was answered, so it still has to
  // be matched to its slot, only with success false.
  ASSERT_EQ(h.kind, Kind::kAck);
  EXPECT_EQ(h.success, c.success);
}

// 199, 200, 299 and 300 sit on either side of both ends of the success range. Negative,
// non-numeric and overflowing statuses count as failures.
INSTANTIATE_TEST_SUITE_P(
    Statuses, ResponseStatusTest,
    ::testing::Values(StatusCase{"200", true}, StatusCase{"299", true}, StatusCase{"199", false},
                      StatusCase{"300", false}, StatusCase{"500", false}, StatusCase{"-200", false},
                      StatusCase{"OK", false}, StatusCase{"99999999999999999999", false}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores here, so "-200" becomes
      // "Status__200", still distinct from "Status_200".
      std::string name = info.param.status;
      std::replace_if(
          name.begin(), name.end(), [](char c) { return !std::isalnum(c); }, '_');
      return "Status_" + name;
    });

// Makes a request without an owner, bound to a fixed slot. Its buffer goes back to the pool when
// the last reference is dropped, so the pool must outlive it; the tests declare the pool first so
// that it is destroyed last.
std::shared_ptr<PendingRequest> Pending(utils::BufferPool& pool, int slot) {
  return std::make_shared<PendingRequest>("request " + std::to_string(slot), slot, pool);
}

TEST(AckTableTest, AckWakesOnlyTheWaitingRequestAndEmptiesItsSlot) {
  utils::BufferPool pool;
  AckTable table;
  EXPECT_TRUE(table.Empty());
  auto first = Pending(pool, 3);
  table.Fill(first);
  EXPECT_FALSE(table.Empty());
  EXPECT_FALSE(table.Ack(4));
  EXPECT_TRUE(table.Ack(3));
  EXPECT_FALSE(table.Ack(3)) << "a second answer finds no waiting request";
  EXPECT_TRUE(table.Empty());
  // The slot is already empty by now, so the verdict has to come from what was recorded for the
  // request, not from the slot.
  EXPECT_TRUE(table.Finish(first)) << "the wait ends acknowledged";
}

TEST(AckTableTest, UnacknowledgedRequestLeavesItsSlotWhenItsWaitEnds) {
  utils::BufferPool pool;
  AckTable table;
  auto request = Pending(pool, 9);
  table.Fill(request);
  // Finish both reports that no answer came and frees the slot, so a later request can use it.
  EXPECT_FALSE(table.Finish(request));
  EXPECT_TRUE(table.Empty());
  EXPECT_FALSE(table.Ack(9)) << "a late answer is dropped";
}

TEST(AckTableTest, RequestTakingOverASlotKeepsTheOlderOneForItsOwnWait) {
  utils::BufferPool pool;
  AckTable table;
  auto older = Pending(pool, OpaqueOf(5));
  // 5 + 1024 = 1029 wraps to opaque 5, so both requests compete for one slot.
  auto newer = Pending(pool, OpaqueOf(5 + 1024));
  table.Fill(older);
  table.Fill(newer);
  std::weak_ptr<PendingRequest> older_alive = older;
  // With the test's own reference gone, only the table can be keeping the older request alive.
  older.reset();
  EXPECT_FALSE(older_alive.expired()) << "the displaced request must still be resendable";

  // The older request's wait ends: it must not empty the newer request's slot.
  EXPECT_FALSE(table.Finish(older_alive.lock()));
  // The pointer from lock() was a temporary that ended with the previous statement, so expiry here
  // shows that Finish dropped the table's reference too.
  EXPECT_TRUE(older_alive.expired());
  EXPECT_FALSE(table.Empty());
  EXPECT_TRUE(table.Ack(OpaqueOf(5)));
  EXPECT_TRUE(table.Finish(newer));
}

// Requests of several files on one connection: each waiting request has an
// opaque of its own, the preferred one while it is free.
TEST(AckTableTest, PlaceTakesThePreferredSlotOrTheNextFreeOne) {
  utils::BufferPool pool;
  AckTable table;
  // Places an ownerless request whose slot the table chooses, and checks that the request was told
  // the same number. Returning the request lets the test ask about it later.
  auto place = [&](int preferred) {
    auto request = std::make_shared<PendingRequest>(std::shared_ptr<RequestOwner>(), 0, pool);
    int slot = table.Place(request, preferred);
    EXPECT_EQ(request->slot(), slot);
    return std::make_pair(slot, request);
  };
  auto [first, first_request] = place(5);
  EXPECT_EQ(first, 5);
  auto [second, second_request] = place(5);
  EXPECT_EQ(second, 6);
  auto [last, last_request] = place(1023);
  EXPECT_EQ(last, 1023);
  auto [wrapped, wrapped_request] = place(1023);
  EXPECT_EQ(wrapped, 0) << "the search wraps past the last slot";
  // Slot 5 is still taken, so once 6 is free the next search from 5 must stop at 6 again.
  EXPECT_TRUE(table.Ack(6));
  EXPECT_TRUE(table.Acknowledged(second_request));
  EXPECT_FALSE(table.Acknowledged(first_request));
  auto [reused, reused_request] = place(5);
  EXPECT_EQ(reused, 6) << "a slot freed by its acknowledgement is free again";
}

TEST(AckTableTest, PlaceTakesOverThePreferredSlotOnlyWhenAllAreTaken) {
  utils::BufferPool pool;
  AckTable table;
  std::vector<std::shared_ptr<PendingRequest>> held;
  // Each request prefers slot 0 and finds the lower ones taken, so request i lands in slot i until
  // the table is full.
  for (int i = 0; i < kAckSlots; ++i) {
    held.push_back(std::make_shared<PendingRequest>(std::shared_ptr<RequestOwner>(), 0, pool));
    ASSERT_EQ(table.Place(held.back(), 0), i);
  }
  auto late = std::make_shared<PendingRequest>(std::shared_ptr<RequestOwner>(), 0, pool);
  EXPECT_EQ(table.Place(late, 7), 7);
  // The answer for opaque 7 now belongs to the newcomer; crediting it to the displaced request
  // would report an unanswered batch as delivered.
  EXPECT_TRUE(table.Ack(7));
  EXPECT_TRUE(table.Acknowledged(late));
  EXPECT_FALSE(table.Acknowledged(held[7]));
  EXPECT_FALSE(table.Finish(held[7])) << "the displaced request still ends its own wait";
}

// The owner of a request learns of its answer, with the status's verdict.
TEST(AckTableTest, AckTellsTheOwnerWhetherTheBrokerStoredTheRequest) {
  // Notes which callback came, for which sequence number, in order.
  struct Owner : RequestOwner {
    void Answered(const PendingRequest& request, bool success) override {
      answers.emplace_back(request.seq(), success);
    }
    void Failed(const PendingRequest& request, Status) override { failed.push_back(request.seq()); }
    bool Waiting(const PendingRequest&) const override { return true; }
    std::vector<std::pair<uint64_t, bool>> answers;
    std::vector<uint64_t> failed;
  };
  utils::BufferPool pool;
  AckTable table;
  auto owner = std::make_shared<Owner>();
  auto stored = std::make_shared<PendingRequest>(owner, 40, pool);
  auto refused = std::make_shared<PendingRequest>(owner, 41, pool);
  table.Place(stored, 40);
  table.Place(refused, 41);
  EXPECT_TRUE(table.Ack(40, true));
  EXPECT_TRUE(table.Ack(41, false));
  EXPECT_TRUE(table.Succeeded(stored));
  EXPECT_FALSE(table.Succeeded(refused));
  // Acknowledged means only that an answer arrived; Succeeded also needs a good status.
  EXPECT_TRUE(table.Acknowledged(refused));
  EXPECT_EQ(owner->answers, (std::vector<std::pair<uint64_t, bool>>{{40, true}, {41, false}}));
  // A refusal by the broker reaches the owner through Answered with false, not through Failed.
  EXPECT_TRUE(owner->failed.empty());
}

TEST(AckTableTest, BufferReturnsToThePoolWhenTheAcknowledgedRequestIsReleased) {
  utils::BufferPool pool;
  AckTable table;
  auto request = Pending(pool, 1);
  table.Fill(request);
  // The table now holds the last reference, so the buffer stays out of the pool until Ack lets go
  // of it.
  request.reset();
  EXPECT_EQ(pool.Idle(), 0u);
  EXPECT_TRUE(table.Ack(1));
  EXPECT_EQ(pool.Idle(), 1u);
}

TEST(AckTableTest, WaitEmptyReturnsWhenTheLastSlotEmptiesOrAtTheDeadline) {
  utils::BufferPool pool;
  AckTable table;
  // An empty table succeeds even when the deadline is already due, so the emptiness check comes
  // before the timeout.
  EXPECT_TRUE(table.WaitEmpty(std::chrono::steady_clock::now()));
  table.Fill(Pending(pool, 1));
  EXPECT_FALSE(table.WaitEmpty(std::chrono::steady_clock::now() + 50ms));
  // The delay gives WaitEmpty time to start waiting, so that it is normally the Ack that ends the
  // wait.
  std::thread acker([&] {
    std::this_thread::sleep_for(50ms);
    table.Ack(1);
  });
  EXPECT_TRUE(table.WaitEmpty(std::chrono::steady_clock::now() + 20s));
  acker.join();
}

// Runs HandleResponse on a scripted connection. Slots 0, 17, 1023 and the
// sentinel slot 5 hold waiting requests.
class ResponseReaderTest : public ::testing::Test {
 protected:
  // No script may answer this slot itself, or SendThenSentinel would return before the script had
  // been read.
  static constexpr int kSentinel = 5;

  void SetUp() override {
    // The capture is shared by the whole process, so lines from earlier tests would spoil the
    // counts. It is cleared before the reader starts and can log.
    LogCapture::Get().Clear();
    for (int slot : {0, 17, 1023, kSentinel}) {
      requests_[slot] = Pending(pool_, slot);
      table_.Fill(requests_[slot]);
    }
    reader_ = std::async(std::launch::async,
                         [this] { return HandleResponse(*peer_.conn(), table_, running_); });
  }
  void TearDown() override {
    // Closing the connection releases a reader blocked on it. The future is no longer valid when
    // the test has already taken the result with get(), and then nothing is left to wait for.
    peer_.Close();
    if (!reader_.valid()) return;
    ASSERT_EQ(reader_.wait_for(20s), std::future_status::ready) << "reader wedged";
    (void)reader_.get();
  }

  // Sends the script, then an answer for the sentinel slot: once the sentinel
  // is acknowledged, everything before it has been read.
  bool SendThenSentinel(const std::string& script) {
    peer_.Send(script + "result 200 0 " + std::to_string(kSentinel) + "\r\n");
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < deadline;) {
      if (Acked(kSentinel)) return true;
      // The reader may have acknowledged the sentinel and ended since the check above, so look
      // once more before giving up. The 10 ms wait also paces the polling.
      if (reader_.wait_for(10ms) == std::future_status::ready) return Acked(kSentinel);
    }
    return false;
  }
  // Whether the request in `slot` was acknowledged (only the reader empties slots here).
  bool Acked(int slot) const { return !table_.Waiting(slot); }

  utils::BufferPool pool_;
  AckTable table_;
  // Atomic because the test thread clears it while the reader thread may be looking at it.
  std::atomic<bool> running_{true};
  ScriptedPeer peer_;
  std::map<int, std::shared_ptr<PendingRequest>> requests_;
  // Declared last so that it is destroyed first: a future from std::async waits for its thread,
  // which uses the table, the flag and the connection above.
  std::future<Status> reader_;
};

struct ScriptCase {
  const char* name;
  std::string script;
  // Must be in ascending order, since the test collects the slots in that order and compares the
  // vectors.
  std::vector<int> acked;  // among slots 0, 17 and 1023
};
void PrintTo(const ScriptCase& c, std::ostream* os) { *os << c.name; }

class ResponseScriptTest : public ResponseReaderTest,
                           public ::testing::WithParamInterface<ScriptCase> {};

TEST_P(ResponseScriptTest, AcknowledgesExactlyTheMatchingRequestsAndGoesOn) {
  const ScriptCase& c = GetParam();
  ASSERT_TRUE(SendThenSentinel(c.script)) << "the reader stopped before the sentinel";
  std::vector<int> acked;
  for (int slot : {0, 17, 1023}) {
    if (Acked(slot)) acked.push_back(slot);
  }
  EXPECT_EQ(acked, c.acked);
}

// Declared body bytes must be consumed without being parsed. The pong's 17 bytes are exactly
// "result 200 0 17" with its line end, so slot 17 stays waiting. The 15 bytes after the ack for
// 1023 stop just before the final line feed, which is then skipped as a line of its own. Skipped
// lines have no body read, whatever length they claim; otherwise the sentinel's answer would be
// swallowed.
INSTANTIATE_TEST_SUITE_P(
    Responses, ResponseScriptTest,
    ::testing::Values(
        ScriptCase{"PongTouchesNoSlot", "result 200 0 2147483647\r\n", {}},
        ScriptCase{"PongBodyIsConsumed", "result 200 17 2147483647\r\nresult 200 0 17\r\n", {}},
        ScriptCase{"AckWhateverTheStatus", "result 500 5 17\r\nhello", {17}},
        ScriptCase{"AckBodyIsNotReadAsAHeader", "result 200 15 1023\r\nresult 200 0 0\r\n", {1023}},
        ScriptCase{"SeveralAcks", "result 200 0 0\r\nresult 200 1 17\r\nx", {0, 17}},
        ScriptCase{"OtherLinesSkippedWithoutBody", "ok 200 3 17\r\nresult 200 0 17\r\n", {17}},
        ScriptCase{"EmptyAndBlankLines", "\r\n   \r\n\n\t\r\n", {}},
        ScriptCase{"NoCarriageReturn", "result 200 0 17\n", {}},
        ScriptCase{"TooFewFields", "result 200 0\r\n", {}},
        ScriptCase{"NegativeLength", "result 200 -1 17\r\n", {}},
        ScriptCase{"HugeLength", "result 200 99999999999999999999 17\r\n", {}},
        ScriptCase{"OpaqueOutOfRange", "result 200 0 1024\r\nresult 200 0 -1\r\n", {}},
        ScriptCase{"OpaqueNotANumber", "result 200 0 abc\r\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ResponseReaderTest, ConnectionFailingInsideABodyEndsTheReaderWithAnError) {
  // The header promises 10 bytes and only 3 come. An ack counts only after its whole body has been
  // read, so slot 17 must stay waiting.
  peer_.Send("result 200 10 17\r\nabc");
  peer_.Close();
  ASSERT_EQ(reader_.wait_for(20s), std::future_status::ready) << "reader waits for missing bytes";
  Status ended = reader_.get();
  EXPECT_FALSE(ended.ok());
  EXPECT_FALSE(Acked(17));
  EXPECT_EQ(
      LogCapture::Get().Count(log::Level::kError, "receive response from metaq server failed: "),
      1);
}

TEST_F(ResponseReaderTest, OverlongLinesAreSkippedAndLaterAcksStillArrive) {
  // Just past the limit, then far past it: each is one skipped line, and
  // what follows its line feed is read as the next line.
  std::string script = std::string(kMaxResponseLine, 'x') + "result 200 0 17\r\n" +
                       std::string(4 * kMaxResponseLine, 'y') + "\n" + "result 200 0 1023\r\n";
  ASSERT_TRUE(SendThenSentinel(script)) << "the reader stopped at an overlong line";
  EXPECT_FALSE(Acked(17)) << "the tail of an overlong line was taken for a response";
  EXPECT_TRUE(Acked(1023));
  // One error per overlong line, however many times the limit it spans.
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "sent a line longer than 65536 bytes"), 2);
  EXPECT_EQ(reader_.wait_for(0ms), std::future_status::timeout);
}

TEST_F(ResponseReaderTest, EndsQuietlyOnceTheReporterStopsRunning) {
  peer_.Send("result 200 0 17\r\n");
  // Cleared before the close, so that when the reader sees the connection end it already knows
  // that a stop is under way and reports no error.
  running_ = false;
  peer_.Close();
  ASSERT_EQ(reader_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(reader_.get().ok());
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "receive response"), 0);
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kDebug, "close metaq socket."), 1);
}

TEST_F(ResponseReaderTest, ShutdownOnPurposeEndsQuietly) {
  // The running flag is still true here: shutting down our own end must by itself be told apart
  // from a connection failure.
  peer_.conn()->Shutdown();
  ASSERT_EQ(reader_.wait_for(20s), std::future_status::ready);
  EXPECT_TRUE(reader_.get().ok());
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError, "receive response"), 0);
}

TEST_F(ResponseReaderTest, LogsHeadersPongsAndAcks) {
  // The pong's 4-byte body runs straight into the next header with no line break, so only the
  // declared length separates them.
  ASSERT_TRUE(SendThenSentinel("result 200 4 2147483647\r\nv1.0result 200 2 17\r\nok"));
  auto& log = LogCapture::Get();
  EXPECT_EQ(log.Count(log::Level::kDebug,
                      "receive response header from metaq server: \"result 200 4 2147483647\""),
            1);
  EXPECT_EQ(log.Count(log::Level::kDebug, "receive pong from metaq server: \"v1.0\""), 1);
  EXPECT_EQ(log.Count(log::Level::kDebug, "receive ack from metaq server: \"ok\""), 1);
  EXPECT_EQ(log.Count(log::Level::kError, "refused a put request"), 0);
}

TEST_F(ResponseReaderTest, AFailureStatusAcknowledgesWithAnErrorLine) {
  // The refused request still empties its slot, so nobody goes on waiting for it; the refusal
  // shows in the log with both the header and the body the broker sent.
  ASSERT_TRUE(SendThenSentinel("result 500 3 17\r\nbad"));
  EXPECT_TRUE(Acked(17));
  EXPECT_EQ(LogCapture::Get().Count(log::Level::kError,
                                    "refused a put request: \"result 500 3 17\" \"bad\""),
            1);
}

}  // namespace
}  // namespace vorpel::reporters::metaq
