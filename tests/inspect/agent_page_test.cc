// What `status` and `top` take from whatever answers on the agent's port: a
// page read within its bounds of bytes, header, encoding and time, and parsed
// without a document tree into at most so many files with texts cut.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include "engine/clock.h"
#include "inspect/fake_agent.h"
#include "inspect/inspect.h"

namespace vorpel::inspect {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using vorpel::testing::FakeAgent;
using vorpel::testing::FakeAnswer;
using vorpel::testing::PageAnswer;
using vorpel::testing::RepeatedAnswer;
using vorpel::testing::TrickleAnswer;

// The port is picked by the kernel when the agent starts, so it has to be asked of the running
// agent.
AgentAddress AddressOf(const FakeAgent& agent) { return {"127.0.0.1", agent.port()}; }

// ---------------------------------------------------------------------------
// Reading

struct RefusedCase {
  // Becomes part of the test's name, so it must be unique in the suite and free of spaces and
  // dashes.
  const char* name;
  FakeAnswer answer;
  std::string error;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class RefusedAnswers : public ::testing::TestWithParam<RefusedCase> {};

// The message must name the page asked for and give the reason that belongs to the case. Checking
// the reason keeps a case from passing because of some other fault, such as an oversized page
// being refused only as broken JSON.
TEST_P(RefusedAnswers, AreAClearErrorNamingThePage) {
  const RefusedCase& c = GetParam();
  FakeAgent agent({c.answer});
  Result<std::vector<LogFileStats>> files = FetchPipelines(AddressOf(agent));
  ASSERT_FALSE(files.ok());
  EXPECT_THAT(files.message(), HasSubstr(agent.Url() + "/debug/pipelines"));
  EXPECT_THAT(files.message(), HasSubstr(c.error));
}

// The head goes out byte for byte, so it must bring its own line ends and blank line, unless their
// lack is the case. The default page is a valid empty list, which leaves the head as the reason to
// refuse.
FakeAnswer WithHead(std::string head, std::string page = "[]") {
  return {.head = std::move(head), .prefix = std::move(page)};
}

const std::string kTooLarge = fmt::format("larger than {} bytes", kMaxPageBytes);

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Page, RefusedAnswers,
    ::testing::Values(
        RefusedCase{"ALengthOverTheBound",
                    RepeatedAnswer("[", "{},", kMaxPageBytes, "{}]", true), kTooLarge},
        RefusedCase{"ALengthTooLargeForANumber",
                    WithHead("HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n"),
                    kTooLarge},
        RefusedCase{"ABodyOverTheBoundWithoutALength",
                    RepeatedAnswer("[", "{},", kMaxPageBytes, "{}]", false), kTooLarge},
        RefusedCase{"AHeaderThatDoesNotEnd",
                    {.head = "HTTP/1.1 200 OK\r\n", .unit = "X-Filler: 0123456789\r\n",
                     .unit_bytes = 1 << 20},
                    "the answer's header is longer than 65536 bytes"},
        RefusedCase{"AnotherStatus", WithHead("HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n"),
                    "answered with status 404"},
        RefusedCase{"NotHttp", WithHead("SSH-2.0-OpenSSH_9.2\r\n\r\n"), "the answer is not HTTP"},
        RefusedCase{"Chunks",
                    WithHead("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "2\r\n[]\r\n0\r\n\r\n"),
                    "only plain bytes are taken"},
        RefusedCase{"Compressed", WithHead("HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n\r\n"),
                    "only plain bytes are taken"},
        RefusedCase{"ALengthThatIsNotANumber",
                    WithHead("HTTP/1.1 200 OK\r\nContent-Length: 2x\r\n\r\n"), "not a number"},
        RefusedCase{"TwoLengths",
                    WithHead("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n"),
                    "not a number"},
        RefusedCase{"ABodyShorterThanItsLength",
                    WithHead("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n", "[{}, {}]"),
                    "the answer ended after 8 of its 100 bytes"},
        RefusedCase{"AnEndBeforeTheHeaderEnds", WithHead("HTTP/1.1 200 OK\r\n"),
                    "the answer ended before its header did"},
        RefusedCase{"NotJson", PageAnswer("<html>\x1b[2J</html>"), "the answer is not JSON (at byte 1)"},
        RefusedCase{"MoreFilesThanAnAgentsPageHolds",
                    RepeatedAnswer("[", "{},", 3 * kMaxPageFiles, "{}]", true),
                    fmt::format("the answer lists more than {} files", kMaxPageFiles)}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

TEST(FetchPipelinesTest, ReadingStopsAtTheBoundWithoutTakingTheRest) {
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "length declared" : "length not declared");
    // 64 MiB of empty objects: the reader hangs up long before their end.
    FakeAgent agent({RepeatedAnswer("[", "{},", 4 * kMaxPageBytes, "{}]", declared)});
    EXPECT_FALSE(FetchPipelines(AddressOf(agent)).ok());
    // The fetch may return before the agent's thread has noticed the hang-up, and the early close
    // is recorded only once that thread is done with the connection. Connections count from 1.
    ASSERT_TRUE(agent.WaitForEnd(1));
    // Had the reader taken the whole answer before refusing it, Serve would have reached the end
    // and this would be false.
    EXPECT_TRUE(agent.ClosedEarly(1));
  }
}

TEST(FetchPipelinesTest, TakesAPageUpToTheBoundWithOrWithoutItsLength) {
  // Entries of 256 bytes, as large as an agent's, fill the page to its bound.
  const std::string entry = R"({"file_name": "/var/log/app.log", "lines_read": 7},)";
  // The entry is 51 bytes, so 205 spaces follow it; JSON allows them between the comma and the
  // next entry.
  const std::string unit = entry + std::string(256 - entry.size(), ' ');
  std::string last = R"({"file_name": "/var/log/last.log"})";
  // Pads the last entry so that whole units fill the rest. Of the 16777216 bytes allowed, 2 go to
  // the brackets and 34 to the entry; the 16777180 left are 220 over a multiple of 256. With 220
  // spaces and the closing bracket, `last` is 255 bytes.
  last += std::string((kMaxPageBytes - 2 - last.size()) % unit.size(), ' ') + "]";
  // 16777216 - 1 - 255 = 16776960 bytes, or 65535 units. The last entry makes it 65536 files, so
  // the page meets the bound of bytes and that of files at once.
  const size_t middle = kMaxPageBytes - 1 - last.size();
  ASSERT_EQ(middle % unit.size(), 0u);
  const size_t files = middle / unit.size() + 1;
  ASSERT_LE(files, kMaxPageFiles);
  for (const bool declared : {true, false}) {
    SCOPED_TRACE(declared ? "length declared" : "length not declared");
    FakeAgent agent({RepeatedAnswer("[", unit, middle, last, declared)});
    Result<std::vector<LogFileStats>> read = FetchPipelines(AddressOf(agent));
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(read->size(), files);
    EXPECT_EQ(read->front().lines_read, 7u);
    EXPECT_EQ(read->back().file_name, "/var/log/last.log");
  }
}

TEST(FetchPipelinesTest, BytesAfterTheDeclaredLengthAreNotThePage) {
  const std::string page = R"([{"file_name": "/a.log"}])";
  // The declared length covers the page alone. Read as part of it, the seven bytes that follow
  // would make the JSON invalid.
  FakeAgent agent(
      {WithHead(fmt::format("HTTP/1.0 200 OK\r\nContent-Length: {}\r\n\r\n", page.size()),
                page + "garbage")});
  Result<std::vector<LogFileStats>> read = FetchPipelines(AddressOf(agent));
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_EQ(read->size(), 1u);
  EXPECT_EQ(read->front().file_name, "/a.log");
}

// The reading runs on a thread of the test while the test moves the clock.
class DeadlineTest : public ::testing::Test {
 protected:
  using Reading = Result<std::vector<LogFileStats>>;

  // Call it once per test: assigning over a thread that is still joinable ends the process. The
  // agent comes first because the task needs its port, and the future is taken before the task
  // moves into the thread.
  void Start(FakeAnswer answer) {
    agent_ = std::make_unique<FakeAgent>(std::vector<FakeAnswer>{std::move(answer)});
    std::packaged_task<Reading()> task(
        [this, address = AddressOf(*agent_)] { return FetchPipelines(address, clock_); });
    reading_ = task.get_future();
    reader_ = std::thread(std::move(task));
  }
  // A reading that did not end by itself ends without its agent: it reads
  // the end of the connection.
  void TearDown() override {
    // A test may have ended before Start. Once started, the thread must be joined here, as
    // destroying it joinable would end the process.
    if (!reader_.joinable()) return;
    // After get() the future is no longer valid and must not be waited on, but then the reading is
    // over. Otherwise the agent has to go before the join: with an endless trickle and a clock
    // that nobody moves, the join might never return.
    if (reading_.valid() && !Ended(std::chrono::milliseconds(0))) agent_.reset();
    reader_.join();
  }
  bool Ended(std::chrono::milliseconds within) {
    return reading_.wait_for(within) == std::future_status::ready;
  }

  // Moves only when a test advances it, so the five seconds pass without being waited for. Ended,
  // in contrast, waits in real time.
  engine::ManualClock clock_;
  std::unique_ptr<FakeAgent> agent_;
  std::future<Reading> reading_;
  std::thread reader_;
};

TEST_F(DeadlineTest, ATrickleEndsAtTheDeadlineCountedFromTheStart) {
  // A byte every 10 ms: no single wait for the socket ever runs long.
  Start(TrickleAnswer(std::chrono::milliseconds(10)));
  // The agent sends only after it has read the request, so the fetch is under way before the clock
  // moves. Otherwise the advance could come before the reader takes its starting time, and would
  // not count.
  ASSERT_TRUE(agent_->WaitForSent(1, 10));
  clock_.Advance(kFetchTimeout - std::chrono::seconds(1));
  ASSERT_TRUE(agent_->WaitForSent(1, 20));
  // At 4 of the 5 seconds the reading must still run; the 200 ms of real time let a reader that
  // gives up too early show it.
  EXPECT_FALSE(Ended(std::chrono::milliseconds(200)));
  // Brings the total to exactly 5 seconds. A deadline renewed by each byte would have run for only
  // one of them.
  clock_.Advance(std::chrono::seconds(1));
  // It ends by itself, its agent still trickling.
  ASSERT_TRUE(Ended(std::chrono::seconds(20)));
  const Reading reading = reading_.get();
  ASSERT_FALSE(reading.ok());
  EXPECT_THAT(reading.message(),
              HasSubstr("/debug/pipelines: the answer did not come in full within 5 seconds"));
}

// ---------------------------------------------------------------------------
// Parsing

TEST(ParsePipelinesTest, MembersOfOtherNamesAreSkippedWhateverTheyHold) {
  // The names inside "extra" are ones the parser knows, but at a deeper level. Matched at any
  // depth, they would replace "/a.log" or fail on the text "x".
  Result<std::vector<LogFileStats>> files = ParsePipelines(R"([
    {"file_name": "/a.log", "pattern": "/*.log", "directory_missing": true,
     "extra": {"file_name": "/not-this.log", "deeper": [1, {"lines_read": "x"}, []]},
     "lines_read": 5, "state": null},
    {"offset": 12, "file_size": 9223372036854775807, "oldest_unconfirmed_ms": -1}])");
  ASSERT_TRUE(files.ok()) << files.message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].file_name, "/a.log");
  EXPECT_EQ((*files)[0].lines_read, 5u);
  EXPECT_EQ((*files)[0].state, core::logfile::kStateFollowing);  // null: unknown, the default
  EXPECT_EQ((*files)[1].file_name, "");
  EXPECT_EQ((*files)[1].offset, 12);
  EXPECT_EQ((*files)[1].file_size, INT64_MAX);
}

struct BadPageCase {
  const char* page;
  const char* error;
};

TEST(ParsePipelinesTest, RefusesWhatIsNotAPageOfFiles) {
  // The number cases mark the edges: counts take no negative number or fraction, a boolean is not
  // read as 0 or 1, and one above the signed 64-bit maximum is refused instead of wrapping.
  const BadPageCase cases[] = {
      {"", "not JSON (at byte 1)"},
      {"{}", "not a JSON array"},
      {"\"files\"", "not a JSON array"},
      {"[1]", "an entry of the answer is not a JSON object"},
      {"[[]]", "an entry of the answer is not a JSON object"},
      {"[{}] []", "not JSON"},
      {"[{", "not JSON"},
      {R"([{"file_name": 5}])", R"(wrong type: "file_name")"},
      {R"([{"lines_read": "many"}])", R"(wrong type: "lines_read")"},
      {R"([{"lines_read": -1}])", R"(wrong type: "lines_read")"},
      {R"([{"bytes_read": 1.5}])", R"(wrong type: "bytes_read")"},
      {R"([{"offset": true}])", R"(wrong type: "offset")"},
      {R"([{"file_size": 9223372036854775808}])", R"(wrong type: "file_size")"},
      {R"([{"state": {}}])", R"(wrong type: "state")"},
      {R"([{"topic": ["a"]}])", R"(wrong type: "topic")"},
  };
  for (const BadPageCase& c : cases) {
    SCOPED_TRACE(c.page);
    Result<std::vector<LogFileStats>> files = ParsePipelines(c.page);
    ASSERT_FALSE(files.ok());
    EXPECT_THAT(files.message(), HasSubstr(c.error));
  }
}

TEST(ParsePipelinesTest, TheErrorDoesNotQuoteTheAnswer) {
  Result<std::vector<LogFileStats>> files = ParsePipelines("[\x1b]0;owned\x07\n");
  ASSERT_FALSE(files.ok());
  // Compared whole, so that even one quoted byte of the answer would fail it. The bracket is byte
  // 1; the escape character, which could steer a terminal, is byte 2.
  EXPECT_EQ(files.message(), "the answer is not JSON (at byte 2)");
}

TEST(ParsePipelinesTest, AtMostSoManyFiles) {
  std::string page = "[";
  // Starts at 1, so the page holds 65535 entries and a trailing comma: one more meets the limit,
  // two more pass it.
  for (size_t i = 1; i < kMaxPageFiles; ++i) page += "{},";
  Result<std::vector<LogFileStats>> most = ParsePipelines(page + "{}]");
  ASSERT_TRUE(most.ok()) << most.message();
  EXPECT_EQ(most->size(), kMaxPageFiles);
  Result<std::vector<LogFileStats>> more = ParsePipelines(page + "{},{}]");
  ASSERT_FALSE(more.ok());
  EXPECT_THAT(more.message(), HasSubstr("lists more than 65536 files"));
}

TEST(ParsePipelinesTest, LongTextsAreCutAtACharacterAndCounted) {
  // "a" then two-byte characters: byte 4096 is the second of a pair.
  std::string name = "a";
  for (int i = 0; i < 3000; ++i) name += "é";
  // One byte over the limit, while last_error is exactly at it and must come back uncut.
  const std::string reason(kMaxTextBytes + 1, 'r');
  Result<std::vector<LogFileStats>> files = ParsePipelines(
      fmt::format(R"([{{"file_name": "{}", "state_reason": "{}", "last_error": "{}"}}])", name,
                  reason, std::string(kMaxTextBytes, 'e')));
  ASSERT_TRUE(files.ok()) << files.message();
  const LogFileStats& file = files->front();
  std::string kept = "a";
  // The "a" and 2047 pairs make 4095 bytes; another pair would end at 4097, over the limit of
  // 4096, so it is dropped whole. Of the name's 6001 bytes, 1906 are left out.
  for (int i = 0; i < 2047; ++i) kept += "é";
  EXPECT_EQ(file.file_name, kept + "...[1906 more bytes]");
  EXPECT_EQ(file.state_reason, std::string(kMaxTextBytes, 'r') + "...[1 more bytes]");
  EXPECT_EQ(file.last_error, std::string(kMaxTextBytes, 'e'));
}

}  // namespace
}  // namespace vorpel::inspect
