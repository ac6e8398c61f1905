/*
 * Checks how a line of a log file becomes JSON in a batch body. An origin, holding the identity
 * texts, and a raw line go into NewLine or a TempQueue; line feeds at both ends are trimmed there,
 * and Serialize later stamps the queued events with the flush time and writes them as one array.
 * Tables of cases pin down escaping, trimming and time formatting apart from each other, and the
 * batch tests then check them together. Exact text is compared where byte layout or member order
 * matters; elsewhere the output is parsed back with nlohmann::json, so a malformed body fails the
 * test too.
 */
#include "core/logfile/event.h"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/logfile/temp_queue.h"

namespace vorpel::core::logfile {
namespace {

using std::chrono::system_clock;
using reporters::BodyForm;

// 2017-06-01 08:15:30.123 UTC, plus `extra_micros`.
system_clock::time_point FlushTime(int extra_micros = 0) {
  return system_clock::time_point(std::chrono::seconds(1496304930)) +
         std::chrono::milliseconds(123) + std::chrono::microseconds(extra_micros);
}

// The arguments go by position: host, zarn_ip, file, prod_type, type. All five are strings, so two
// swapped ones would still compile and only show up in the expected bodies.
EventOrigin ExampleOrigin() {
  return EventOrigin("web-01", "10.1.2.3", "/var/log/app/access.log", "shop", "access_log");
}

std::string EscapedMessage(std::string_view text) {
  std::string out;
  AppendEscaped(out, text);
  return out;
}

TEST(BatchBody, WorkedExamplePlainForm) {
  const EventOrigin origin = ExampleOrigin();
  TempQueue queue;
  queue.Add(origin, "GET /index.html 200\n");
  queue.Add(origin, "say \"hi\"\t<b>\n");
  std::string body;
  // The extra 999 microseconds must disappear: 30.123999 seconds is written as 30.123Z, where
  // rounding would give 30.124Z.
  queue.Serialize(body, BodyForm::kObjects, FlushTime(999));
  EXPECT_EQ(
      body,
      R"([{"host":"web-01","zarn_ip":"10.1.2.3","file":"/var/log/app/access.log","tags":[],"@version":301,"@timestamp":"2017-06-01T08:15:30.123Z","prod_type":"shop","type":"access_log","message":"GET /index.html 200"},{"host":"web-01","zarn_ip":"10.1.2.3","file":"/var/log/app/access.log","tags":[],"@version":301,"@timestamp":"2017-06-01T08:15:30.123Z","prod_type":"shop","type":"access_log","message":"say \"hi\"\u0009\u003cb\u003e"}])");
  // Serializing does not use up the queue: a second call with the same time must give the same
  // bytes again.
  std::string kafka_body;
  queue.Serialize(kafka_body, BodyForm::kObjects, FlushTime(999));
  EXPECT_EQ(kafka_body, body);
}

TEST(BatchBody, WorkedExampleMetaqForm) {
  const EventOrigin origin = ExampleOrigin();
  TempQueue queue;
  queue.Add(origin, "GET /index.html 200\n");
  queue.Add(origin, "say \"hi\"\t<b>\n");
  std::string body;
  queue.Serialize(body, BodyForm::kStrings, FlushTime());
  EXPECT_EQ(
      body,
      R"(["{\"host\":\"web-01\",\"zarn_ip\":\"10.1.2.3\",\"file\":\"/var/log/app/access.log\",\"tags\":[],\"@version\":301,\"@timestamp\":\"2017-06-01T08:15:30.123Z\",\"prod_type\":\"shop\",\"type\":\"access_log\",\"message\":\"GET /index.html 200\"}","{\"host\":\"web-01\",\"zarn_ip\":\"10.1.2.3\",\"file\":\"/var/log/app/access.log\",\"tags\":[],\"@version\":301,\"@timestamp\":\"2017-06-01T08:15:30.123Z\",\"prod_type\":\"shop\",\"type\":\"access_log\",\"message\":\"say \\\"hi\\\"\\u0009\\u003cb\\u003e\"}"])");
}

// The input is a std::string rather than a C string so that it can hold zero bytes; the case for
// control characters passes its length of 5 for that reason, as its first byte is zero.
struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;
};

class MessageEscaping : public testing::TestWithParam<EscapeCase> {};

TEST_P(MessageEscaping, WritesExpectedBytes) {
  EXPECT_EQ(EscapedMessage(GetParam().input), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, MessageEscaping,
    testing::Values(
        EscapeCase{"plain", "abc 123 ~!@#$%^*()", "abc 123 ~!@#$%^*()"},
        EscapeCase{"line_feed_and_return", "a\nb\r", R"(a\nb\r)"},
        EscapeCase{"quote_and_backslash", R"(C:\dir "x")", R"(C:\\dir \"x\")"},
        EscapeCase{"tab", "a\tb", R"(a\u0009b)"},
        EscapeCase{"other_controls", std::string("\x00\x01\x1f\x08\x0c", 5),
                   R"(\u0000\u0001\u001f\u0008\u000c)"},
        EscapeCase{"html_characters", "<a href=x>&amp;", R"(\u003ca href=x\u003e\u0026amp;)"},
        EscapeCase{"delete_stays", "\x7f", "\x7f"},
        EscapeCase{"valid_utf8_stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
                   "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        EscapeCase{"invalid_byte", "a\xff" "b", R"(a\ufffdb)"},
        EscapeCase{"lone_continuation_bytes", "\x80\xbf", R"(\ufffd\ufffd)"},
        EscapeCase{"truncated_sequence_once_per_byte", "\xe2\x82", R"(\ufffd\ufffd)"},
        EscapeCase{"truncated_then_ascii", "\xe2\x82z", R"(\ufffd\ufffdz)"},
        EscapeCase{"overlong_encoding", "\xc0\xaf", R"(\ufffd\ufffd)"},
        EscapeCase{"surrogate", "\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},
        EscapeCase{"beyond_unicode", "\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
        EscapeCase{"line_and_paragraph_separators", "a\xe2\x80\xa8" "b\xe2\x80\xa9",
                   R"(a\u2028b\u2029)"},
        EscapeCase{"empty", "", ""}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return info.param.name; });

TEST(MessageEscaping, CommonStringFormWritesTabAsEscape) {
  std::string out;
  AppendEscaped(out, "a\tb<", /*tab_as_escape=*/true);
  EXPECT_EQ(out, R"(a\tb\u003c)");
}

// The bytes are in rising order, so no lead byte is followed by a continuation byte and none of
// the 128 high bytes can form a valid character. The parser rejects invalid UTF-8 and raw control
// characters, so a byte that slipped through unescaped would make the parse throw.
TEST(MessageEscaping, EveryByteValueYieldsParseableJson) {
  std::string all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string quoted;
  AppendQuoted(quoted, all);
  const auto parsed = nlohmann::json::parse(quoted);
  ASSERT_TRUE(parsed.is_string());
  // Bytes 0..127 survive unchanged; the 128 lone high bytes each became U+FFFD.
  EXPECT_EQ(parsed.get<std::string>().substr(0, 128), all.substr(0, 128));
  // U+FFFD takes three bytes in UTF-8, so the parsed text has 128 + 384 = 512 bytes.
  EXPECT_EQ(parsed.get<std::string>().size(), 128u + 128u * 3u);
}

struct TrimCase {
  const char* name;
  std::string line;
  std::string message;
};

class EventMessage : public testing::TestWithParam<TrimCase> {};

// Only line feeds are trimmed, however many there are. A carriage return stays, so "GET /\r\n"
// keeps its \r, and so do blanks, tabs and the line feeds inside a record.
TEST_P(EventMessage, TrimsLineFeedsAtBothEndsOnly) {
  const EventOrigin origin = ExampleOrigin();
  const Line line = NewLine(origin, GetParam().line);
  EXPECT_EQ(line.message, GetParam().message);
  // A new line has no timestamp yet; it gets one when its batch is serialized.
  EXPECT_TRUE(line.timestamp.empty());
  // The line points at the caller's origin and does not copy it, so the origin must outlive the
  // line. The tests therefore declare the origin ahead of the line or queue that uses it.
  EXPECT_EQ(line.origin, &origin);
}

INSTANTIATE_TEST_SUITE_P(
    Table, EventMessage,
    testing::Values(TrimCase{"only_line_feed", "\n", ""},
                    TrimCase{"several_line_feeds", "\n\n\n", ""},
                    TrimCase{"carriage_return_stays", "GET /\r\n", "GET /\r"},
                    TrimCase{"leading_and_trailing", "\n\nabc\n\n", "abc"},
                    TrimCase{"blanks_and_tabs_stay", " \tabc\t \n", " \tabc\t "},
                    TrimCase{"multi_line_record", "Exception\n  at a()\n  at b()\n",
                             "Exception\n  at a()\n  at b()"},
                    TrimCase{"no_line_feed", "partial", "partial"}),
    [](const testing::TestParamInfo<TrimCase>& info) { return info.param.name; });

// The searched text runs up to the closing brace, which proves that nothing follows b() in the
// message. It needs the x delimiter because it contains a parenthesis followed by a quote, which
// would end a plain raw string.
TEST(EventJson, MultiLineRecordEscapesInnerLineFeedsAndDropsTrailingOne) {
  const EventOrigin origin = ExampleOrigin();
  const Line line = NewLine(origin, "Exception\n  at a()\n  at b()\n");
  const std::string json = line.MarshalJSON();
  EXPECT_NE(json.find(R"x("message":"Exception\n  at a()\n  at b()"})x"), std::string::npos) << json;
}

// MarshalJSONBuf appends to its buffer: the x already there must survive in front of the null.
TEST(EventJson, MissingEventIsNull) {
  std::string out = "x";
  MarshalJSONBuf(nullptr, out);
  EXPECT_EQ(out, "xnull");
  EXPECT_EQ(MarshalJSON(nullptr), "null");
}

// Compared as text, since nlohmann::json sorts object members by name and a parsed copy could not
// show their order. The timestamp is set by hand because no batch is serialized here.
TEST(EventJson, MembersInFixedOrder) {
  const EventOrigin origin("h", "ip", "f", "p", "t");
  Line line = NewLine(origin, "m\n");
  line.timestamp = "2017-06-01T08:15:30.123Z";
  EXPECT_EQ(line.MarshalJSON(),
            R"({"host":"h","zarn_ip":"ip","file":"f","tags":[],"@version":301,)"
            R"("@timestamp":"2017-06-01T08:15:30.123Z","prod_type":"p","type":"t","message":"m"})");
}

// A file name (or any identity text) with a quote or backslash would make the
// body unparseable if written raw; it is escaped like the message instead.
TEST(EventJson, IdentityTextsAreEscaped) {
  // The prod_type here is a backslash followed by the letter t. It must come back as those two
  // characters, not as a tab, which is what an unescaped backslash would turn it into.
  const EventOrigin origin("ho\"st", "10.0.0.1\n10.0.0.2", R"(C:\logs\"odd".log)", "p\\t",
                           "ty<pe>");
  const Line line = NewLine(origin, "m\n");
  const auto parsed = nlohmann::json::parse(line.MarshalJSON());
  EXPECT_EQ(parsed["host"], "ho\"st");
  EXPECT_EQ(parsed["zarn_ip"], "10.0.0.1\n10.0.0.2");
  EXPECT_EQ(parsed["file"], R"(C:\logs\"odd".log)");
  EXPECT_EQ(parsed["prod_type"], "p\\t");
  EXPECT_EQ(parsed["type"], "ty<pe>");
}

struct StampCase {
  const char* name;
  int64_t micros_since_epoch;
  const char* expected;
};

class FlushTimestamp : public testing::TestWithParam<StampCase> {};

TEST_P(FlushTimestamp, IsUtcWithTruncatedMilliseconds) {
  const system_clock::time_point when{std::chrono::microseconds(GetParam().micros_since_epoch)};
  EXPECT_EQ(FormatTimestamp(when), GetParam().expected);
}

// Rounding .999999 would carry into the next second and give 08:15:31.000Z, so that case separates
// it from cutting off. The padded case has one digit in the month, day, hour, minute, second and
// millisecond fields, each of which must be filled with zeros.
INSTANTIATE_TEST_SUITE_P(
    Table, FlushTimestamp,
    testing::Values(StampCase{"epoch", 0, "1970-01-01T00:00:00.000Z"},
                    StampCase{"truncated_not_rounded", 1496304930999999,
                              "2017-06-01T08:15:30.999Z"},
                    StampCase{"padded_fields", 946782245007000, "2000-01-02T03:04:05.007Z"},
                    StampCase{"last_second_of_year", 1704067199500000,
                              "2023-12-31T23:59:59.500Z"}),
    [](const testing::TestParamInfo<StampCase>& info) { return info.param.name; });

TEST(BatchBody, CommasOnlyBetweenEventsAndOneTimestamp) {
  const EventOrigin origin = ExampleOrigin();
  for (int count : {1, 3}) {
    TempQueue queue;
    for (int i = 0; i < count; ++i) queue.Add(origin, "line " + std::to_string(i) + "\n");
    std::string body;
    queue.Serialize(body, BodyForm::kObjects, FlushTime());
    EXPECT_EQ(body.find("}{"), std::string::npos);
    EXPECT_EQ(body.find('\n'), std::string::npos);
    std::size_t separators = 0;
    // The messages hold no braces, so each match is a real boundary between two events: none for
    // one event, two for three.
    for (std::size_t at = body.find("},{"); at != std::string::npos; at = body.find("},{", at + 1)) {
      ++separators;
    }
    EXPECT_EQ(separators, static_cast<std::size_t>(count - 1)) << body;
    const auto parsed = nlohmann::json::parse(body);
    ASSERT_EQ(parsed.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(parsed[i]["@timestamp"], "2017-06-01T08:15:30.123Z");
      EXPECT_EQ(parsed[i]["message"], "line " + std::to_string(i));
      // Serialize also stores the timestamp in the queued lines themselves, not just in the body.
      EXPECT_EQ(queue[i].timestamp, "2017-06-01T08:15:30.123Z");
    }
  }
}

TEST(BatchBody, EveryFormParsesBackToTheEvents) {
  const EventOrigin origin = ExampleOrigin();
  const std::string messages[] = {"tab\there", "<b>&amp;</b>", "bad \xff byte", "multi\nline",
                                  "back\\slash \"quoted\"", ""};
  TempQueue queue;
  for (const auto& m : messages) queue.Add(origin, m + "\n");
  // Same texts as the messages, except that the byte ff comes back as ef bf bd, the UTF-8 form of
  // U+FFFD. The empty message still makes an event of its own.
  const std::string expected_texts[] = {"tab\there", "<b>&amp;</b>", "bad \xef\xbf\xbd byte",
                                        "multi\nline", "back\\slash \"quoted\"", ""};

  for (BodyForm form : {BodyForm::kObjects, BodyForm::kStrings}) {
    SCOPED_TRACE(form == BodyForm::kStrings ? "strings" : "objects");
    std::string body;
    queue.Serialize(body, form, FlushTime());
    const auto parsed = nlohmann::json::parse(body);
    ASSERT_TRUE(parsed.is_array());
    ASSERT_EQ(parsed.size(), std::size(messages));
    for (std::size_t i = 0; i < parsed.size(); ++i) {
      nlohmann::json event = parsed[i];
      if (form == BodyForm::kStrings) {
        ASSERT_TRUE(event.is_string());
        // The outer parse has removed only the string's escapes; a second parse is needed to reach
        // the event.
        event = nlohmann::json::parse(event.get<std::string>());
      }
      ASSERT_TRUE(event.is_object());
      EXPECT_EQ(event["message"], expected_texts[i]);
      EXPECT_EQ(event["host"], "web-01");
      EXPECT_EQ(event["tags"], nlohmann::json::array());
      EXPECT_EQ(event["@version"], 301);
    }
  }
}

TEST(BatchBody, MetaqFormDoublesTheHtmlEscapes) {
  const EventOrigin origin = ExampleOrigin();
  TempQueue queue;
  queue.Add(origin, "<&>\n");
  std::string body;
  queue.Serialize(body, BodyForm::kStrings, FlushTime());
  EXPECT_NE(body.find(R"(\\u003c\\u0026\\u003e)"), std::string::npos) << body;
}

// A body built in a fresh buffer gets its room once: grown step by step it
// would be copied over and over, and end with up to twice the memory it needs.
TEST(BatchBody, FreshBufferIsSizedForTheBodyOnce) {
  const EventOrigin origin = ExampleOrigin();
  // The quotes and the backslash make the escaped text longer than the input, and more so in the
  // strings form, where each of them takes four bytes. Room reckoned from the raw message length
  // alone would fall short.
  const std::string access_line =
      R"x(10.0.0.7 - - [01/Jun/2017:08:15:30 +0000] "GET /shop/item?id=42 HTTP/1.1" 200 5123 )x"
      R"x("https://example.test/c\d" "Mozilla/5.0 (X11; Linux x86_64)")x";
  for (BodyForm form : {BodyForm::kObjects, BodyForm::kStrings}) {
    for (int count : {1, 7, 40, 125, 300}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(form)) + " x" + std::to_string(count));
      TempQueue queue;
      for (int i = 0; i < count; ++i) queue.Add(origin, access_line + "\n");
      std::string body;
      queue.Serialize(body, form, FlushTime());
      EXPECT_GE(body.capacity(), body.size());
      // At most a quarter of the body may be left unused: a body of 4000 bytes may have a capacity
      // of up to 5000. The body string must be new for each round, or room left from a larger one
      // would be counted.
      EXPECT_LE(body.capacity(), body.size() + body.size() / 4) << body.size();
    }
  }
}

// With no events the brackets are still written, so the result stays a valid array.
TEST(BatchBody, EmptyQueueIsEmptyArray) {
  TempQueue queue;
  std::string body;
  queue.Serialize(body, BodyForm::kObjects, FlushTime());
  EXPECT_EQ(body, "[]");
}

TEST(TempQueue, CountsMessageBytesAfterTrimmingAndCleansForReuse) {
  const EventOrigin origin = ExampleOrigin();
  TempQueue queue;
  queue.Add(origin, "\nabc\n");
  queue.Add(origin, "de\r\n");
  queue.Add(origin, "f");
  EXPECT_EQ(queue.Len(), 3u);
  // Counted after trimming: "abc" is 3, "de\r" is 3 with its carriage return, and "f" is 1, which
  // makes 7.
  EXPECT_EQ(queue.MsgBytes(), 3 + 3 + 1);

  queue.Clean();
  EXPECT_EQ(queue.Len(), 0u);
  EXPECT_EQ(queue.MsgBytes(), 0);
  // After Clean the queue takes events again, and the next body must hold the new one alone, with
  // nothing left of the three before.
  queue.Add(origin, "again\n");
  std::string body;
  queue.Serialize(body, BodyForm::kObjects, FlushTime());
  const auto parsed = nlohmann::json::parse(body);
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["message"], "again");
}

}  // namespace
}  // namespace vorpel::core::logfile
