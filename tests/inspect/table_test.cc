// The status table without an agent: rows and rates from two readings, the
// text table (cut names, missing values, order by lag, terminal safety), the
// JSON, the agent's address, the page's parsing, and top's loop on a fake
// terminal.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <nlohmann/json.hpp>

#include "inspect/inspect.h"

namespace vorpel::inspect {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Fills in what a reading needs to give a lag, which comes out as size minus offset: 110 and 100
// leave 10 bytes. A size of -1 stands for an unknown size. Counters keep their defaults, so tests
// about rates set them afterwards.
LogFileStats File(std::string name, int64_t size, int64_t offset) {
  LogFileStats s;
  s.file_name = std::move(name);
  s.file_size = size;
  s.offset = offset;
  s.reporter = "kafka";
  s.topic = "app";
  return s;
}

// Splits at line feeds and drops them; empty text gives no lines, and two feeds in a row give an
// empty one. The text must end in a line feed, since the next start is taken from the position of
// the feed just found.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// ---------------------------------------------------------------------------
// Rows

TEST(MakeRowsTest, RatesAreTheGrowthBetweenTwoReadingsOfTheSameFile) {
  // Over the 2 seconds passed below, /a.log grows by 30 lines and 3000 bytes, which gives 15 lines
  // and 1500 bytes a second.
  LogFileStats a0 = File("/a.log", 100, 100);
  a0.lines_read = 10;
  a0.bytes_read = 1000;
  LogFileStats a1 = a0;
  a1.lines_read = 40;
  a1.bytes_read = 4000;
  LogFileStats replaced = File("/b.log", 10, 10);  // its counters went back: a new pipeline
  replaced.lines_read = 5;
  // The earlier reading is built from the later one: /b.log goes from 50 lines to 5. Growth would
  // be negative, so the rate must be unknown rather than -22.5.
  LogFileStats b0 = replaced;
  b0.lines_read = 50;
  const LogFileStats added = File("/c.log", 10, 10);

  const std::vector<LogFileStats> before = {a0, b0};
  const auto rows = MakeRows(&before, {a1, replaced, added}, 2.0);
  ASSERT_EQ(rows.size(), 3u);
  // Looks rows up by name because MakeRows sorts them, so a position here would tie this test to
  // the order as well. The result is dereferenced unchecked: ask only for files given above.
  const auto row = [&](const std::string& file) {
    return *std::find_if(rows.begin(), rows.end(),
                         [&](const StatusRow& r) { return r.file == file; });
  };
  EXPECT_EQ(row("/a.log").lines_per_second, 15.0);
  EXPECT_EQ(row("/a.log").bytes_per_second, 1500.0);
  EXPECT_EQ(row("/b.log").lines_per_second, std::nullopt);
  EXPECT_EQ(row("/c.log").lines_per_second, std::nullopt);
  // A null earlier reading is how the first reading is passed: there is nothing to compare with,
  // so rates are unknown even though the counters are set.
  EXPECT_EQ(MakeRows(nullptr, {a1}, 1.0)[0].bytes_per_second, std::nullopt);
}

TEST(MakeRowsTest, LargestLagFirstThenUnknownLagThenByName) {
  LogFileStats unknown = File("/a-unknown.log", -1, 0);
  // The lags are 10, unknown, 5000, 0 and 0. The two files without lag are given in reverse name
  // order, so that only a sort by name can put /a-none.log first.
  const auto rows = MakeRows(nullptr,
                             {File("/z-small.log", 110, 100), unknown, File("/m-big.log", 5000, 0),
                              File("/b-none.log", 70, 70), File("/a-none.log", 70, 70)},
                             1.0);
  std::vector<std::string> order;
  for (const StatusRow& r : rows) order.push_back(r.file);
  EXPECT_EQ(order, (std::vector<std::string>{"/m-big.log", "/z-small.log", "/a-none.log",
                                             "/b-none.log", "/a-unknown.log"}));
  EXPECT_EQ(rows[0].lag_bytes, 5000);
  // An unknown lag is no value at all, not 0 or a negative number, and it sorts even after files
  // that are fully read.
  EXPECT_EQ(rows[4].lag_bytes, std::nullopt);
}

// ---------------------------------------------------------------------------
// Short forms

struct FormCase {
  std::string text;
  std::string expected;
};

TEST(FormatTest, ShortForms) {
  // Bytes step by 1024 and counts by 1000. 1023.9 would round to 1024B, so it moves up to 1.0K.
  // 500G has no decimal, while 12.3M keeps one. Ages show at most two units and drop the rest:
  // 184'000 ms is 3 min 4 s, 7'500'000 ms is 125 min or 2h05m, and 273'600'000 ms is 76 h or
  // 3d04h. A negative age is shown as 0ms.
  const FormCase cases[] = {
      {FormatBytes(0), "0B"},
      {FormatBytes(512), "512B"},
      {FormatBytes(1536), "1.5K"},
      {FormatBytes(1023.9), "1.0K"},
      {FormatBytes(12.3 * 1048576), "12.3M"},
      {FormatBytes(500.0 * 1073741824), "500G"},
      {FormatCount(7), "7"},
      {FormatCount(12.5), "12.5"},
      {FormatCount(1234), "1.2k"},
      {FormatCount(2.5e6), "2.5M"},
      {FormatAge(850), "850ms"},
      {FormatAge(12'400), "12s"},
      {FormatAge(184'000), "3m04s"},
      {FormatAge(7'500'000), "2h05m"},
      {FormatAge(273'600'000), "3d04h"},
      {FormatAge(-5), "0ms"},
  };
  for (const FormCase& c : cases) EXPECT_EQ(c.text, c.expected);
}

// ---------------------------------------------------------------------------
// The table

struct TableCase {
  const char* name;
  StatusRow row;
  // 0 means no limit; the test then skips its check of line lengths.
  size_t width;
  std::vector<std::string> shown;  // each in the row's line
  std::vector<std::string> not_shown;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name in messages
// instead of its raw bytes. It has to stay in the namespace of TableCase to be found.
void PrintTo(const TableCase& c, std::ostream* os) { *os << c.name; }

class TableRows : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableRows, ShowWhatIsKnownAndCutWhatIsLong) {
  const TableCase& c = GetParam();
  const std::vector<std::string> lines = Lines(FormatTable({c.row}, c.width));
  // One heading and one row. This is also the check that a line feed inside a name or an error
  // does not start another line, since that would make three.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("FILE"));
  EXPECT_THAT(lines[0], HasSubstr("LAST ERROR"));
  for (const std::string& text : c.shown) EXPECT_THAT(lines[1], HasSubstr(text));
  for (const std::string& text : c.not_shown) EXPECT_THAT(lines[1], Not(HasSubstr(text)));
  if (c.width > 0) {
    // Compares bytes, not columns, which is the same thing only for ASCII text. A case with wide
    // characters and a width would need another measure.
    for (const std::string& line : lines) EXPECT_LE(line.size(), c.width) << line;
  }
}

// Leaves the rates, lag, ages and error unset, so that a row made here shows what the table does
// with missing figures.
StatusRow Row(std::string file) {
  StatusRow row;
  row.file = std::move(file);
  row.state = "following";
  row.reporter = "kafka";
  row.topic = "app";
  return row;
}

// The values are picked to have distinct short forms: 3 * 1024 * 1024 shows as 3.0M, 2048 as 2.0K,
// 65'000 ms as 1m05s and 3000 ms as "3s ago". The cases below search for these texts, so a change
// here must be made there too.
StatusRow Known() {
  StatusRow row = Row("/var/log/app.log");
  row.lines_per_second = 120;
  row.bytes_per_second = 3 * 1024 * 1024;
  row.lag_bytes = 2048;
  row.oldest_unconfirmed_ms = 65'000;
  row.last_error = "Broker: Leader not available";
  row.last_error_age_ms = 3000;
  return row;
}

// Takes the row by value and hands back the changed copy, so a case differs from its base row in
// just this field.
StatusRow WithFile(StatusRow row, std::string file) {
  row.file = std::move(file);
  return row;
}

StatusRow WithError(StatusRow row, std::string error) {
  row.last_error = std::move(error);
  return row;
}

// Has a reason for its state but no last error, and the row must show the reason. The empty topic
// must leave the destination as "stdout", without the colon that joins a reporter to its topic.
StatusRow Failed() {
  StatusRow row = Row("/var/log/gone.log");
  row.state = "failed";
  row.state_reason = "permission denied";
  row.reporter = "stdout";
  row.topic = "";
  return row;
}

// 104 characters, whose only telling part is at the end. The cut must therefore take the front,
// "/var/log/" included.
const std::string kLongName = "/var/log/" + std::string(80, 'x') + "/service-42.log";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, TableRows,
    ::testing::Values(
        TableCase{"EveryFigure", Known(), 0,
                  {"/var/log/app.log", "following", "120", "3.0M", "2.0K", "1m05s", "kafka:app",
                   "3s ago: Broker: Leader not available"}, {}},
        TableCase{"MissingFiguresAreDashes", Row("/var/log/new.log"), 0,
                  {"/var/log/new.log", "       -         -         -         -  kafka:app"}, {"ago"}},
        TableCase{"AFailedFileSaysWhy", Failed(), 0, {"failed", "stdout", "permission denied"}, {"stdout:"}},
        TableCase{"ALongNameKeepsItsEnd", WithFile(Known(), kLongName), 0,
                  {"...", "xxx/service-42.log"}, {"/var/log/"}},
        TableCase{"ANarrowTerminalCutsTheError", Known(), 110,
                  {"app.log", "kafka:app", "3s ago"}, {"not available"}},
        TableCase{"ControlBytesCannotSteerTheTerminal",
                  WithFile(Known(), "/var/log/\x1b]0;owned\x07\xc2\x9b" "2J.log"), 0,
                  {R"(/var/log/\x1b]0;owned\x07\xc2\x9b2J.log)"}, {"\x1b", "\x07", "\xc2\x9b"}},
        TableCase{"ALineFeedDoesNotEndTheRow",
                  WithError(WithFile(Known(), "/var/log/a\nb.log"), "down\n\x1b[2Jfake row"), 0,
                  {R"(/var/log/a\x0ab.log)", R"(down\x0a\x1b[2Jfake row)"}, {"\x1b"}},
        TableCase{"WideTextIsKeptWhole", WithFile(Known(), "/var/log/журнал.log"), 0,
                  {"/var/log/журнал.log"}, {"?"}}),
    [](const auto& info) { return std::string(info.param.name); });
// clang-format on

struct EscapeCase {
  std::string text;
  std::string shown;
};

TEST(TerminalTextTest, ControlsAndBrokenSequencesAreEscaped) {
  // Literals are split after some hex escapes because "\x" takes in all hex digits that follow:
  // "\x07del" would swallow the "de". The one with a NUL gives its length, 12, since a plain C
  // string would end there. Bytes c2 9b and c2 85 are C1 controls in valid UTF-8 and are escaped,
  // while c2 a0, just past that range, stays. Malformed sequences are escaped byte by byte, and
  // the "a" after a cut one is kept.
  const EscapeCase cases[] = {
      {"/var/log/app.log", "/var/log/app.log"},
      {"a\x1b[2Jb", R"(a\x1b[2Jb)"},
      {"line\nfeed\rreturn\ttab", R"(line\x0afeed\x0dreturn\x09tab)"},
      {std::string("nul\0bel\x07"
                   "del\x7f",
                   12),
       R"(nul\x00bel\x07del\x7f)"},
      {"c1 \xc2\x9b"
       "31m \xc2\x85",
       R"(c1 \xc2\x9b31m \xc2\x85)"},
      {"nbsp\xc2\xa0é€😀журнал", "nbsp\xc2\xa0é€😀журнал"},
      {"lone \xff \x80 byte", R"(lone \xff \x80 byte)"},
      {"cut \xe2\x82", R"(cut \xe2\x82)"},
      {"cut \xe2\x82"
       "a",
       R"(cut \xe2\x82a)"},
      {"overlong \xc0\xaf \xe0\x80\xaf", R"(overlong \xc0\xaf \xe0\x80\xaf)"},
      {"surrogate \xed\xa0\x80", R"(surrogate \xed\xa0\x80)"},
      {"too large \xf4\x90\x80\x80", R"(too large \xf4\x90\x80\x80)"},
      // Every "\x" shown starts an escape: a name cannot pass for another.
      {R"(C:\xlogs\app)", R"(C:\x5cxlogs\app)"},
  };
  for (const EscapeCase& c : cases) EXPECT_EQ(TerminalText(c.text), c.shown) << c.shown;
}

TEST(TerminalTextTest, ACutNeverSplitsAnEscapedByte) {
  // The backslash before an "x" is itself escaped, so three characters become six columns and just
  // fit.
  EXPECT_EQ(FitWidth(R"(a\x)", 6), R"(a\x5cx)");
  // The dots take 3 of the 5 columns. The 2 left hold "a" but not the four-column escape after it,
  // so the result is 4 wide, narrower than allowed.
  EXPECT_EQ(FitWidth(R"(a\x)", 5), "a...");
  EXPECT_EQ(FitWidth("a\x1b"
                     "bc",
                     7),
            R"(a\x1bbc)");
  EXPECT_EQ(FitWidth("a\x1b"
                     "bc",
                     6),
            "a...");
  // Two escapes need 8 columns. With 7, the dots leave 4, exactly one whole escape.
  EXPECT_EQ(FitWidth("\x1b\x1b", 7), R"(\x1b...)");
  // The file column keeps a long name's end.
  const std::vector<std::string> lines =
      Lines(FormatTable({WithFile(Known(), "/var/log/" + std::string(60, 'x') + "\x1b.log")}, 0));
  ASSERT_EQ(lines.size(), 2u);
  // Cutting from the front must also respect escapes. The two spaces show that the name runs whole
  // to the end of its column.
  EXPECT_THAT(lines[1], HasSubstr(R"(xxx\x1b.log  )"));
  EXPECT_THAT(lines[1], Not(HasSubstr("\x1b")));
}

TEST(TableTest, NoLineIsWiderThanATinyTerminal) {
  for (const std::string& line : Lines(FormatTable({Known(), Failed()}, 40)))
    EXPECT_LE(line.size(), 40u) << line;
  // The lines above the table, with the address among them, must keep to the width as well, not
  // just the rows.
  for (const std::string& line : Lines(TopFrame(MakeRows(nullptr, {File("/a.log", 10, 0)}, 1),
                                                "http://127.0.0.1:10193", "", 30, 24))) {
    EXPECT_LE(line.size(), 30u) << line;
  }
}

TEST(TableTest, ColumnsLineUpAcrossRows) {
  const auto lines = Lines(FormatTable({Known(), Row("/b.log"), Failed()}, 0));
  ASSERT_EQ(lines.size(), 4u);
  // Offsets in the heading serve as column positions, which works because these lines are plain
  // ASCII with one byte to a column.
  const size_t state_at = lines[0].find("STATE");
  const size_t destination_at = lines[0].find("DESTINATION");
  EXPECT_EQ(lines[1].find("following"), state_at);
  EXPECT_EQ(lines[2].find("following"), state_at);
  EXPECT_EQ(lines[3].find("failed"), state_at);
  EXPECT_EQ(lines[1].find("kafka:app"), destination_at);
  EXPECT_EQ(lines[3].find("stdout"), destination_at);
}

TEST(TableTest, EscapedNamesKeepTheColumnsInLine) {
  // The name has 17 bytes but takes 23 columns once the escape byte and the backslash are written
  // out. Padding has to be worked out from the escaped text, or the state of this row would stand
  // 6 columns off.
  const auto lines =
      Lines(FormatTable({WithFile(Known(), "/var/log/a\x1b\\x.log"), Row("/var/log/b.log")}, 0));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[1], HasSubstr(R"(/var/log/a\x1b\x5cx.log  )"));
  const size_t state_at = lines[0].find("STATE");
  EXPECT_EQ(lines[1].find("following"), state_at);
  EXPECT_EQ(lines[2].find("following"), state_at);
}

TEST(TableTest, JsonHasEveryFigureAndNullForTheUnknown) {
  // The document is const, so a lookup by name cannot add a null member. Without that, the null
  // checks below would pass for members that were never written.
  const auto document =
      nlohmann::json::parse(FormatJson({Known(), Row("/b.log")}, "http://127.0.0.1:10193"));
  EXPECT_EQ(document["agent"], "http://127.0.0.1:10193");
  ASSERT_EQ(document["files"].size(), 2u);
  const auto& known = document["files"][0];
  EXPECT_EQ(known["file_name"], "/var/log/app.log");
  EXPECT_EQ(known["state"], "following");
  EXPECT_EQ(known["lines_per_second"], 120.0);
  EXPECT_EQ(known["bytes_per_second"], 3.0 * 1024 * 1024);
  EXPECT_EQ(known["lag_bytes"], 2048);
  // Ages are kept in milliseconds but written in seconds, so 65'000 becomes 65.0. Figures are
  // plain numbers here, not the table's short forms.
  EXPECT_EQ(known["oldest_unconfirmed_seconds"], 65.0);
  EXPECT_EQ(known["reporter"], "kafka");
  EXPECT_EQ(known["topic"], "app");
  EXPECT_EQ(known["last_error"], "Broker: Leader not available");
  EXPECT_EQ(known["last_error_age_seconds"], 3.0);
  const auto& unknown = document["files"][1];
  for (const char* name : {"lines_per_second", "bytes_per_second", "lag_bytes",
                           "oldest_unconfirmed_seconds", "last_error_age_seconds"}) {
    EXPECT_TRUE(unknown[name].is_null()) << name;
  }
}

// ---------------------------------------------------------------------------
// The agent's address and page

struct UrlCase {
  const char* url;
  const char* host;  // nullptr: refused
  int port;
};

TEST(AgentUrlTest, OnlyPlainHttpToAHostAndPort) {
  // Without a port, 80 is used. The brackets of an IPv6 host are not part of the host. A lone
  // final slash is accepted, but a path, a query or a user name is not, and the port must lie
  // between 1 and 65535.
  const UrlCase cases[] = {
      {"http://127.0.0.1:10193", "127.0.0.1", 10193},
      {"http://127.0.0.1:10193/", "127.0.0.1", 10193},
      {"http://agent-7.example.org", "agent-7.example.org", 80},
      {"http://[::1]:8080", "::1", 8080},
      {"http://[::1]", "::1", 80},
      {"https://127.0.0.1:10193", nullptr, 0},
      {"127.0.0.1:10193", nullptr, 0},
      {"http://user@127.0.0.1:10193", nullptr, 0},
      {"http://127.0.0.1:10193/reload", nullptr, 0},
      {"http://127.0.0.1:10193?x=1", nullptr, 0},
      {"http://127.0.0.1:0", nullptr, 0},
      {"http://127.0.0.1:65536", nullptr, 0},
      {"http://127.0.0.1:", nullptr, 0},
      {"http://:10193", nullptr, 0},
      {"http://[::1", nullptr, 0},
      {"http://[::1]x", nullptr, 0},
      {"http://host name:1", nullptr, 0},
  };
  for (const UrlCase& c : cases) {
    SCOPED_TRACE(c.url);
    Result<AgentAddress> address = ParseAgentUrl(c.url);
    if (c.host == nullptr) {
      EXPECT_FALSE(address.ok());
      continue;
    }
    ASSERT_TRUE(address.ok()) << address.message();
    EXPECT_EQ(address->host, c.host);
    EXPECT_EQ(address->port, c.port);
  }
  // Url() puts back the brackets that parsing took off; without them the port could not be told
  // from the address.
  EXPECT_EQ(ParseAgentUrl("http://[::1]:8080")->Url(), "http://[::1]:8080");
}

TEST(AgentUrlTest, AListenerOnEveryInterfaceIsReachedOnLoopback) {
  EXPECT_EQ(ControlListenerAddress("", "10193")->Url(), "http://127.0.0.1:10193");
  EXPECT_EQ(ControlListenerAddress("0.0.0.0", "10193")->Url(), "http://127.0.0.1:10193");
  EXPECT_EQ(ControlListenerAddress("::", "7")->Url(), "http://[::1]:7");
  EXPECT_EQ(ControlListenerAddress("10.1.2.3", "80")->Url(), "http://10.1.2.3:80");
  EXPECT_FALSE(ControlListenerAddress("127.0.0.1", "http").ok());
}

TEST(ParsePipelinesTest, ReadsThePageAndLeavesAbsentMembersUnknown) {
  Result<std::vector<LogFileStats>> files = ParsePipelines(R"([
    {"file_name": "/a.log", "lines_read": 3, "bytes_read": 30, "offset": 30, "file_size": 50,
     "state": "following", "reporter": "kafka", "topic": "t", "oldest_unconfirmed_ms": 1200,
     "last_error": "down", "last_error_age_ms": 5},
    {"file_name": "/old-agent.log", "lines_read": 1}])");
  ASSERT_TRUE(files.ok()) << files.message();
  ASSERT_EQ(files->size(), 2u);
  EXPECT_EQ((*files)[0].file_size, 50);
  EXPECT_EQ((*files)[0].oldest_unconfirmed_ms, 1200);
  EXPECT_EQ((*files)[0].last_error, "down");
  // -1 marks a member the page did not have, so it cannot be taken for an empty file or an age of
  // 0.
  EXPECT_EQ((*files)[1].file_size, -1);
  EXPECT_EQ((*files)[1].oldest_unconfirmed_ms, -1);
  // Index 1 holds the file without a size: /a.log is 20 bytes behind and sorts first.
  EXPECT_EQ(MakeRows(nullptr, *files, 1)[1].lag_bytes, std::nullopt);

  // In turn: no text, an object instead of a list, an entry that is no object, a member of the
  // wrong type, and a list cut off. One bad member fails the whole page.
  for (const char* bad : {"", "{}", "[1]", R"([{"lines_read": "many"}])", "[{"}) {
    EXPECT_FALSE(ParsePipelines(bad).ok()) << bad;
  }
}

TEST(FetchPipelinesTest, NothingListeningIsAClearError) {
  // Port 1 on loopback: nothing of ours listens there.
  Result<std::vector<LogFileStats>> files = FetchPipelines({"127.0.0.1", 1});
  ASSERT_FALSE(files.ok());
  EXPECT_THAT(files.message(), HasSubstr("no agent answers at http://127.0.0.1:1"));
}

// ---------------------------------------------------------------------------
// top's loop

class FakeTerminal {
 public:
  // The callbacks hold a pointer to this object, so it must outlive the TopIo and stay where it
  // is. The clock moves only in wait_key; reading and drawing take no time.
  TopIo Io() {
    return {.fetch = [this]() -> std::optional<Result<std::vector<LogFileStats>>> {
              // The call is counted even when it quits, so quitting at fetch 1 leaves a count of
              // 2. The test comes before a reading is taken, so the queue stays as it was.
              if (fetches++ == quit_at_fetch) return std::nullopt;
              // Once the queued readings are used up, each further fetch fails as if the agent had
              // gone.
              if (readings.empty())
                return Status::Error("no agent answers at http://127.0.0.1:1: Connection");
              auto next = readings.front();
              readings.pop_front();
              return next;
            },
            .wait_key = [this](std::chrono::milliseconds timeout) -> std::optional<char> {
              waits.push_back(timeout);
              // A key due within the wait ends it early, and the clock moves on only to the moment
              // of the key.
              if (!keys.empty() && keys.front().first <= timeout) {
                now += keys.front().first;
                const char key = keys.front().second;
                keys.pop_front();
                return key;
              }
              // A key due later has this wait taken off its delay, so it can span several: with
              // waits of 1000 ms, a delay of 2500 becomes 1500, then 500, and the key arrives in
              // the third.
              if (!keys.empty()) keys.front().first -= timeout;
              now += timeout;
              return std::nullopt;
            },
            .draw = [this](const std::string& frame) { frames.push_back(frame); },
            .size = [this] { return std::make_pair(width, height); },
            .now = [this] { return now; }};
  }

  std::deque<std::vector<LogFileStats>> readings;
  // The reading (counted from 0) during which a quit key comes.
  size_t quit_at_fetch = SIZE_MAX;
  size_t fetches = 0;
  // Each key comes this long after the previous wait began.
  std::deque<std::pair<std::chrono::milliseconds, char>> keys;
  std::vector<std::string> frames;
  std::vector<std::chrono::milliseconds> waits;
  std::chrono::steady_clock::time_point now{};
  size_t width = 160;
  size_t height = 40;
};

// Counts 100 bytes for each line, so the byte rate follows from the line rate. Size and offset are
// independent of it and decide the lag alone.
LogFileStats Read(std::string name, uint64_t lines, int64_t size, int64_t offset) {
  LogFileStats s = File(std::move(name), size, offset);
  s.lines_read = lines;
  s.bytes_read = lines * 100;
  return s;
}

TEST(TopLoopTest, RedrawsEverySecondWithRatesAndQuitsOnQ) {
  FakeTerminal terminal;
  terminal.readings = {{Read("/a.log", 0, 100, 100), Read("/b.log", 0, 900, 100)},
                       {Read("/a.log", 50, 100, 100), Read("/b.log", 10, 900, 100)}};
  // The second frame is drawn at 1000 ms. "x" comes at 1500 and leaves 500 ms of that second to
  // wait, and "q" ends the loop 200 ms into it, at 1700.
  terminal.keys = {{std::chrono::milliseconds(1500), 'x'}, {std::chrono::milliseconds(200), 'q'}};
  TopIo io = terminal.Io();
  RunTopLoop(io, "http://127.0.0.1:10193");

  ASSERT_EQ(terminal.frames.size(), 2u);
  // "x" is no quit key: the second second is waited out in full before "q".
  EXPECT_EQ(terminal.waits, (std::vector<std::chrono::milliseconds>{
                                std::chrono::milliseconds(1000), std::chrono::milliseconds(1000),
                                std::chrono::milliseconds(500)}));
  const auto first = Lines(terminal.frames[0]);
  EXPECT_THAT(first[0], HasSubstr("http://127.0.0.1:10193"));
  EXPECT_THAT(first[1], HasSubstr("2 files, 0 failed"));
  const auto second = Lines(terminal.frames[1]);
  // The total over both files: 50 and 10 lines in the one second between the readings.
  EXPECT_THAT(second[1], HasSubstr("60 lines/s"));
  // Largest lag first: /b.log is 800 bytes behind.
  ASSERT_GE(second.size(), 6u);
  EXPECT_THAT(second[4], HasSubstr("/b.log"));
  EXPECT_THAT(second[4], HasSubstr("   10  "));
  EXPECT_THAT(second[5], HasSubstr("/a.log"));
  EXPECT_THAT(second[5], HasSubstr("   50  "));
}

TEST(TopLoopTest, AFailedReadingIsShownAndTheLoopGoesOnUntilCtrlC) {
  FakeTerminal terminal;
  // 3 is the byte a terminal sends for Ctrl-C when it does not turn it into a signal. At 2500 ms
  // it falls in the third wait, after the frames at 0, 1000 and 2000 ms.
  terminal.keys = {{std::chrono::milliseconds(2500), 3}};
  TopIo io = terminal.Io();
  RunTopLoop(io, "http://127.0.0.1:1");
  ASSERT_EQ(terminal.frames.size(), 3u);
  EXPECT_THAT(terminal.frames[2], HasSubstr("no reading: no agent answers at http://127.0.0.1:1"));
}

TEST(TopLoopTest, AQuitKeyDuringAReadingEndsTheLoopAtOnce) {
  FakeTerminal terminal;
  // The second reading is there to be had, so a loop that ignored the quit would draw a second
  // frame.
  terminal.readings = {{Read("/a.log", 0, 100, 100)}, {Read("/a.log", 50, 100, 100)}};
  terminal.quit_at_fetch = 1;
  TopIo io = terminal.Io();
  RunTopLoop(io, "http://127.0.0.1:10193");
  // The first reading drawn and waited out; the second never finished.
  EXPECT_EQ(terminal.frames.size(), 1u);
  EXPECT_EQ(terminal.fetches, 2u);
  EXPECT_EQ(terminal.waits, (std::vector<std::chrono::milliseconds>{kTopRefresh}));
}

TEST(TopFrameTest, RowsThatDoNotFitAreCounted) {
  std::vector<LogFileStats> files;
  // The lag is 100 + i, so the last file, /f29.log, has the largest and must come first.
  for (int i = 0; i < 30; ++i) files.push_back(File("/f" + std::to_string(i) + ".log", 100 + i, 0));
  const auto lines = Lines(TopFrame(MakeRows(nullptr, files, 1), "http://x:1", "", 160, 12));
  EXPECT_EQ(lines.size(), 12u);
  // Rows start at index 4, which leaves 8 of the 12 lines. The closing line takes one, so 7 files
  // are shown and 23 of the 30 are counted.
  EXPECT_EQ(lines.back(), "... 23 more files");
  EXPECT_THAT(lines[4], HasSubstr("/f29.log"));
  // Exactly as many rows as there is room for need no such line.
  files.resize(8);
  EXPECT_EQ(Lines(TopFrame(MakeRows(nullptr, files, 1), "http://x:1", "", 160, 12)).size(), 12u);
}

}  // namespace
}  // namespace vorpel::inspect
