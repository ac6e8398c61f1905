/*
 * Checks the text that FormatLogRecord builds from a format string and a record, and the name that
 * QualifiedFunctionName cuts out of a function signature. The record tests share a fixture that
 * pins the time zone and holds one sample record, which a test may change between calls. Tables
 * pair an input with its exact output, and the input is added to the failure message.
 */
#include <gtest/gtest.h>

#include "log/log.h"
#include "log_test_util.h"

namespace vorpel::log {
namespace {

using namespace std::chrono_literals;
using testing::ExampleTime;

class FormatLogRecordTest : public ::testing::Test {
 protected:
  // The expected texts hold local times and the zone name, so without this they would depend on
  // the machine.
  void SetUp() override { testing::UseFixedTimeZone(); }
  LogRecord record_{Level::kInfo, ExampleTime(), "", "start vorpel."};
};

TEST_F(FormatLogRecordTest, FileFormatOfTheStartMessage) {
  EXPECT_EQ(FormatLogRecord(FileLogWriter::kFormat, record_),
            "[2017/03/05 14:07:09 CST] [INFO] () start vorpel.\n");
  record_.source = "vorpel::main::Run:42";
  record_.level = Level::kError;
  EXPECT_EQ(FormatLogRecord(FileLogWriter::kFormat, record_),
            "[2017/03/05 14:07:09 CST] [EROR] (vorpel::main::Run:42) start vorpel.\n");
}

TEST_F(FormatLogRecordTest, Codes) {
  struct Case {
    const char* format;
    const char* expected;
  };
  // Text before the first percent sign is literal; after each sign, one character is the code and
  // the rest of the piece is literal. "<%L>" splits into "<" and "L>", which gives "<INFO>". The
  // closing newline is added even though no format here asks for it.
  const Case cases[] = {
      {"%d %t", "03/05/17 14:07\n"},
      {"%D|%T", "2017/03/05|14:07:09 CST\n"},
      {"plain text", "plain text\n"},
      {"%M!", "start vorpel.!\n"},
      {"<%L>", "<INFO>\n"},
      {"(%S)", "()\n"},
      {"%%", "\n"},  // an empty piece writes nothing
      {"100%%", "100\n"},
      {"a%%b", "a\n"},  // the b after an empty piece is a code: unknown
      {"%", "\n"},
      {"x%", "x\n"},
      {"%q-rest", "-rest\n"},  // unknown code: the character is dropped
      {"%Z%Y%M", "start vorpel.\n"},
      {"%%M", "start vorpel.\n"},  // the empty piece, then the M code
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLogRecord(c.format, record_), c.expected) << "format '" << c.format << "'";
  }
}

TEST_F(FormatLogRecordTest, EmptyFormatAndNoRecord) {
  // Neither an empty format nor a null record gets the closing newline.
  EXPECT_EQ(FormatLogRecord("", record_), "");
  EXPECT_EQ(FormatLogRecord("%M", nullptr), "<nil>");
}

TEST_F(FormatLogRecordTest, MessageIsNotInterpreted) {
  record_.message = "100% %s %d {} \\n\nsecond line";
  EXPECT_EQ(FormatLogRecord("%M", record_), "100% %s %d {} \\n\nsecond line\n");
}

// The time texts are cached per second: a record of another second, later or
// earlier, must not reuse the last one's texts.
TEST_F(FormatLogRecordTest, TimeFollowsEachRecordsSecond) {
  struct Case {
    std::chrono::seconds offset;
    const char* expected;
  };
  // The repeated first row meets texts already cached for that second, and the last row returns to
  // it after others replaced them. Going back 9 h 8 min from 14:07:09 gives 04:59:09.
  const Case cases[] = {
      {0s, "2017/03/05 14:07:09 CST 03/05/17 14:07\n"},
      {0s, "2017/03/05 14:07:09 CST 03/05/17 14:07\n"},
      {1s, "2017/03/05 14:07:10 CST 03/05/17 14:07\n"},
      {-9h - 8min, "2017/03/05 04:59:09 CST 03/05/17 04:59\n"},
      {300 * 24h, "2017/12/30 14:07:09 CST 12/30/17 14:07\n"},
      {0s, "2017/03/05 14:07:09 CST 03/05/17 14:07\n"},
  };
  for (const auto& c : cases) {
    record_.created = ExampleTime() + c.offset;
    EXPECT_EQ(FormatLogRecord("%D %T %d %t", record_), c.expected)
        << "offset " << c.offset.count() << " s";
  }
}

TEST(QualifiedFunctionName, DropsReturnTypeParametersAndQualifiers) {
  struct Case {
    const char* signature;
    const char* expected;
  };
  // Cutting at the first blank or parenthesis is not enough: return types hold blanks and commas,
  // operator() and operator bool hold such characters in the name itself, and a returned function
  // pointer wraps the name in parentheses.
  const Case cases[] = {
      {"a::b::X::X()", "a::b::X::X"},
      {"int a::b::X::f(int, const std::string&) const", "a::b::X::f"},
      {"static std::vector<std::map<int, int> > a::b::X::g()", "a::b::X::g"},
      {"a::b::X::h()::<lambda(int)>", "a::b::X::h"},
      {"T a::b::X::t(T) [with T = int]", "a::b::X::t"},
      {"bool a::b::X::operator()(int)", "a::b::X::operator()"},
      {"bool a::b::X::operator<(const a::b::X&) const", "a::b::X::operator<"},
      {"a::b::X::operator bool() const", "a::b::X::operator bool"},
      {"const char* (* a::b::X::fp())(int)", "a::b::X::fp"},
      {"void a::b::{anonymous}::anon()", "a::b::{anonymous}::anon"},
      {"int main()", "main"},
      {"main", "main"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QualifiedFunctionName(c.signature), c.expected) << c.signature;
  }
}

}  // namespace
}  // namespace vorpel::log
