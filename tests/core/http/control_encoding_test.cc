// Exact bytes of the status bodies and of the "/get_info" document.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/http/control.h"

namespace vorpel::core::http {
namespace {

// ok_body is the whole expected body for the status "ok", compared byte for byte; name only marks
// the case in a failure.
struct BodyCase {
  const char* name;
  std::string message;
  std::string ok_body;
};

// The body has a space after each colon and after the comma, which a plain JSON dump would not
// write, so it is compared as text. Unlike in the strings of "/get_info" below, <, > and & stand
// as they are here.
TEST(StatusBodyTest, KeepsTheTemplateSpacingAndEscapesOnlyWhatJsonRequires) {
  const BodyCase cases[] = {
      {"plain", "update succeed.", R"({"status": "ok", "msg": "update succeed."})"},
      {"empty", "", R"({"status": "ok", "msg": ""})"},
      {"quote", R"(bad "x")", R"({"status": "ok", "msg": "bad \"x\""})"},
      {"backslash", R"(a\b)", R"({"status": "ok", "msg": "a\\b"})"},
      {"controls", std::string("l1\nl2\r\t\x01", 8), R"({"status": "ok", "msg": "l1\nl2\r\t\u0001"})"},
      {"html stands", "<a&b>", R"({"status": "ok", "msg": "<a&b>"})"},
      {"utf-8 stands", "d\xc3\xa9j\xc3\xa0 \xe2\x80\xa8", "{\"status\": \"ok\", \"msg\": \"d\xc3\xa9j\xc3\xa0 \xe2\x80\xa8\"}"},
      {"broken utf-8", "a\xff", R"({"status": "ok", "msg": "a\ufffd"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(StatusBody("ok", c.message), c.ok_body);
    // Every body is valid JSON carrying the message back.
    const auto parsed = nlohmann::json::parse(StatusBody("err", c.message), nullptr, false);
    // Exceptions are turned off for the parse, so a broken body gives a value that is no object
    // and fails here with its case named.
    ASSERT_TRUE(parsed.is_object());
    EXPECT_EQ(parsed["status"], "err");
  }
  EXPECT_EQ(nlohmann::json::parse(StatusBody("err", R"(say "hi")"))["msg"], R"(say "hi")");
}

// The failure bodies end in a newline and the success body does not; the tests of the control
// requests build their expected bodies on that.
TEST(AnswerTest, SuccessFailureAndNotFoundCarryTheirHeaders) {
  httplib::Response ok;
  ReturnOk(ok, "nothing to do.");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"status": "ok", "msg": "nothing to do."})");
  EXPECT_EQ(ok.get_header_value("Content-Type"), "text/plain; charset=utf-8");

  httplib::Response err;
  ReturnErr(err, 500, "server response nothing");
  EXPECT_EQ(err.status, 500);
  EXPECT_EQ(err.body, "{\"status\": \"err\", \"msg\": \"server response nothing\"}\n");
  EXPECT_EQ(err.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err.get_header_value("X-Content-Type-Options"), "nosniff");

  httplib::Response missing;
  ReturnNotFound(missing);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.get_header_value("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(missing.get_header_value("X-Content-Type-Options"), "nosniff");
}

// Plain digits serve from 0.000001 up to but not including 1e21; outside that an exponent is
// written, with its sign and without leading zeros. The digits are the fewest that read back as
// the same double: 0.1 + 0.2 needs 17, and 9007199254740993 has no double of its own, so it prints
// with a 2 at the end.
TEST(InfoNumberTest, ShortestRoundTripWithPlainAndExponentRanges) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-2.5, "-2.5"},
      {100.9, "100.9"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1e-6, "0.000001"},
      {9.99e-7, "9.99e-7"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {1e20, "100000000000000000000"},
      {999999999999999900000.0, "999999999999999900000"},
      {1e21, "1e+21"},
      {-1.25e22, "-1.25e+22"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {12345678901234567890.0, "12345678901234567000"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendInfoNumber(out, c.value);
    EXPECT_EQ(out, c.text) << "value " << c.value;
  }
}

TEST(InfoStringTest, EscapesHtmlCharactersSeparatorsAndBrokenUtf8) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<&>", R"("\u003c\u0026\u003e")"},
      {"q\"b\\", R"("q\"b\\")"},
      {std::string("\n\r\t\x1f\x7f", 5), "\"\\n\\r\\t\\u001f\x7f\""},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"\xff\xc3", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is not UTF-8
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // nor is an overlong form
  };
  for (const auto& c : cases) {
    std::string out;
    AppendInfoString(out, c.text);
    EXPECT_EQ(out, c.json);
  }
}

TEST(EncodeInfoTest, FreshAgentAnswersTheEmptyDocument) {
  EXPECT_EQ(EncodeInfo("", ""), R"({"logfile_global_sum":"","data":{"flag":"","list":null}})");
}

// Keys are ordered by their bytes at every depth: Z (0x5a), then _ (0x5f), then small letters, and
// the accented e last, as its first byte is 0xc3. Arrays keep their order. Of the stored document
// only the flag and the list survive, and the checksum comes from the second argument, not from
// the stored member of that name. Numbers go through a double, so 2.50 becomes 2.5 and
// 12345678901234567890 loses its last digits.
TEST(EncodeInfoTest, ListObjectsAreSortedByByteOrderAndNumbersNormalised) {
  const std::string stored = R"({
    "status": 1000, "msg": "ok", "logfile_global_sum": "not this one",
    "data": {
      "flag": "f<1>",
      "extra": "dropped",
      "list": [
        {"file_name": "/var/log/a&b.log", "queue_size": 256, "Zeta": true, "alpha": null,
         "nested": {"b": [1, 2.50, 1E21, 0.0000001], "a": {"z": "</script>", "B": false}},
         "\u00e9": 1, "_": -0.0, "big": 12345678901234567890, "tiny": 1e-6},
        {"file_name": "/x", "type": "\u2028"}
      ]
    }
  })";
  EXPECT_EQ(EncodeInfo(stored, "sum-1"),
            R"({"logfile_global_sum":"sum-1","data":{"flag":"f\u003c1\u003e","list":[)"
            R"({"Zeta":true,"_":-0,"alpha":null,"big":12345678901234567000,)"
            R"("file_name":"/var/log/a\u0026b.log",)"
            R"("nested":{"a":{"B":false,"z":"\u003c/script\u003e"},"b":[1,2.5,1e+21,1e-7]},)"
            R"("queue_size":256,"tiny":0.000001,)"
            "\"\xc3\xa9\":1},"
            R"({"file_name":"/x","type":"\u2028"}]}})");
}

// None of these inputs changes the shape of the answer: a part that is missing or of the wrong
// type takes its empty form, "" for the flag and null for the list. An empty array stays [].
// Entries that are no objects become null, so the others keep their places.
TEST(EncodeInfoTest, MissingOrMistypedMembersStayEmpty) {
  const struct {
    const char* name;
    std::string stored;
    std::string info;
  } cases[] = {
      {"not json", "{\"data\":", R"({"logfile_global_sum":"s","data":{"flag":"","list":null}})"},
      {"not an object", "[1]", R"({"logfile_global_sum":"s","data":{"flag":"","list":null}})"},
      {"no data", R"({"status":1000})", R"({"logfile_global_sum":"s","data":{"flag":"","list":null}})"},
      {"data not object", R"({"data":"x"})", R"({"logfile_global_sum":"s","data":{"flag":"","list":null}})"},
      {"flag not text", R"({"data":{"flag":7,"list":[]}})",
       R"({"logfile_global_sum":"s","data":{"flag":"","list":[]}})"},
      {"list null", R"({"data":{"flag":"a","list":null}})",
       R"({"logfile_global_sum":"s","data":{"flag":"a","list":null}})"},
      {"list not array", R"({"data":{"flag":"a","list":{"k":1}}})",
       R"({"logfile_global_sum":"s","data":{"flag":"a","list":null}})"},
      {"entry not object", R"({"data":{"list":[{"k":1},"x",null]}})",
       R"({"logfile_global_sum":"s","data":{"flag":"","list":[{"k":1},null,null]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EncodeInfo(c.stored, "s"), c.info);
  }
}

// A secret's value never leaves the agent, whatever its JSON type and
// wherever in an entry its name is; the entry's own "key" (the choice of
// message key) is shown.
TEST(EncodeInfoTest, SecretsOfEveryTypeAreMasked) {
  // The name alone decides, also with capitals, as Private_Key shows, and inside nested objects
  // too. The whole value gives way to "***", so neither the length of password_list nor a null can
  // be read from the answer.
  const std::string stored = R"({"data":{"list":[{
    "file_name": "/a", "key": "file", "api_token": true, "secret": {"x": 424242},
    "password_list": [424242, "s3cret"], "Private_Key": null,
    "kafka_options": {"ssl.keystore.password": 424242, "sasl.password": "s3cret",
                      "sasl.oauthbearer.token": 4.5, "acks": 1}}]}})";
  EXPECT_EQ(EncodeInfo(stored, "s"),
            R"({"logfile_global_sum":"s","data":{"flag":"","list":[{)"
            R"("Private_Key":"***","api_token":"***","file_name":"/a",)"
            R"("kafka_options":{"acks":1,"sasl.oauthbearer.token":"***","sasl.password":"***",)"
            R"("ssl.keystore.password":"***"},)"
            R"("key":"file","password_list":"***","secret":"***"}]}})");
}

TEST(EncodeInfoTest, StoredEntryNestedDeeperThanAnAcceptedOneIsCutShort) {
  // An earlier version could store an entry of any depth; walking it whole
  // would exhaust the stack on every GET /get_info.
  auto stored = [](size_t levels) {
    // stored(2) gives "x":[[]], so levels counts the arrays under "x".
    std::string deep(levels, '[');
    deep.append(levels, ']');
    return R"({"data":{"list":[{"file_name":"/a","x":)" + deep + "}]}}";
  };
  // The entry is level 1: 31 arrays below it are shown whole, deeper ones as null.
  std::string shown(31, '[');
  shown.append(31, ']');
  EXPECT_EQ(EncodeInfo(stored(31), "s"),
            R"({"logfile_global_sum":"s","data":{"flag":"","list":[{"file_name":"/a","x":)" + shown +
                "}]}}");
  std::string cut = std::string(31, '[') + "null" + std::string(31, ']');
  // 32 is the first depth that is cut: the entry and 32 arrays make 33 levels, and the innermost
  // array shown holds null in place of the last one. The two large depths check that the work on
  // the way down does not use more stack for each level.
  for (size_t levels : {32u, 100'000u, 1'000'000u}) {
    EXPECT_EQ(EncodeInfo(stored(levels), "s"),
              R"({"logfile_global_sum":"s","data":{"flag":"","list":[{"file_name":"/a","x":)" + cut +
                  "}]}}")
        << levels;
  }
}

}  // namespace
}  // namespace vorpel::core::http
