/*
 * Checks EscapeText from two sides. A table of cases fixes the exact output for chosen inputs:
 * control bytes, backslashes, valid UTF-8 and ill-formed UTF-8. A property test then joins awkward
 * pieces into about two thousand short texts, escapes each one and passes the result to Unescape,
 * a small decoder kept here, to show that the original comes back and that different texts stay
 * different.
 */
#include "utils/escape.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

namespace vorpel::utils {
namespace {

// name becomes part of the generated test's name, so it must be unique and hold only letters,
// digits or underscores. The two texts are std::string so that they can contain a NUL byte.
struct EscapeCase {
  const char* name;
  std::string text;
  std::string escaped;
};
// googletest finds this overload when it prints a parameter; without it a failure would dump the
// struct's bytes.
void PrintTo(const EscapeCase& c, std::ostream* os) { *os << c.name; }

class EscapeTextTest : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(EscapeTextTest, Escapes) { EXPECT_EQ(EscapeText(GetParam().text), GetParam().escaped); }

// A backslash is escaped only when an x follows, so that plain text cannot be mistaken for an
// escape: of the two backslashes before x just the second becomes \x5c. Ill-formed sequences are
// escaped byte by byte, such as ed a0 80 (the surrogate U+D800) and f4 90 80 80 (U+110000, one
// past the last code point). Some literals are split in two because a C++ hex escape takes every
// hex digit that follows: "\x9b31m" would read 9b31 as one number.
INSTANTIATE_TEST_SUITE_P(
    Cases, EscapeTextTest,
    ::testing::Values(EscapeCase{"Plain", "/var/log/app-1.log", "/var/log/app-1.log"},
                      EscapeCase{"Empty", "", ""},
                      EscapeCase{"LineFeed", "a.log\n[06/01/24 10:00:00] [CRIT] x",
                                 "a.log\\x0a[06/01/24 10:00:00] [CRIT] x"},
                      EscapeCase{"CarriageReturnAndTab", "a\rb\tc", "a\\x0db\\x09c"},
                      EscapeCase{"Escape", "\x1b[31mred", "\\x1b[31mred"},
                      EscapeCase{"Nul", std::string("a\0b", 3), "a\\x00b"},
                      EscapeCase{"Delete", "a\x7f", "a\\x7f"},
                      EscapeCase{"BackslashBeforeX", "a\\x0ab", "a\\x5cx0ab"},
                      EscapeCase{"BackslashesBeforeX", "\\\\x", "\\\\x5cx"},
                      EscapeCase{"OtherBackslashes", "^\\d+ \\\"q\\\" \\", "^\\d+ \\\"q\\\" \\"},
                      EscapeCase{"TwoByteUtf8", "caf\xc3\xa9", "caf\xc3\xa9"},
                      EscapeCase{"ThreeByteUtf8", "\xe6\x97\xa5\xe5\xbf\x97",
                                 "\xe6\x97\xa5\xe5\xbf\x97"},
                      EscapeCase{"FourByteUtf8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
                      EscapeCase{"HighestCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
                      EscapeCase{"LoneContinuation", "a\x80z", "a\\x80z"},
                      EscapeCase{"Latin1", "caf\xe9.log", "caf\\xe9.log"},
                      EscapeCase{"InvalidLeadFF", "\xff\xfe", "\\xff\\xfe"},
                      EscapeCase{"TruncatedAtEnd", "a\xe6\x97", "a\\xe6\\x97"},
                      EscapeCase{"TruncatedBeforeAscii", "\xe6\x97z", "\\xe6\\x97z"},
                      EscapeCase{"OverlongSlash", "\xc0\xaf", "\\xc0\\xaf"},
                      EscapeCase{"OverlongLineFeed", "\xc1\x8a", "\\xc1\\x8a"},
                      EscapeCase{"OverlongThreeBytes", "\xe0\x80\xaf", "\\xe0\\x80\\xaf"},
                      EscapeCase{"OverlongFourBytes", "\xf0\x80\x80\xaf", "\\xf0\\x80\\x80\\xaf"},
                      EscapeCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
                      EscapeCase{"AboveUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
                      EscapeCase{"C1Control",
                                 "a\xc2\x9b"
                                 "31m",
                                 "a\\xc2\\x9b31m"},
                      EscapeCase{"NoBreakSpaceIsNotC1",
                                 "a\xc2\xa0"
                                 "b",
                                 "a\xc2\xa0"
                                 "b"},
                      EscapeCase{"InvalidThenLineFeed", "\xff\n", "\\xff\\x0a"}),
    [](const auto& info) { return std::string(info.param.name); });

// Reads "\xNN" as the byte NN and every other character as itself: the one
// rule a reader of an escaped text needs.
std::string Unescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // The length check keeps a "\x" with fewer than two characters after it as plain text. Decoded
    // bytes are not scanned again: "\x5cx0a" gives a backslash, then the plain characters x0a.
    if (text.substr(i, 2) == "\\x" && i + 4 <= text.size()) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 2, 2)), nullptr, 16));
      // Three here and one from the loop step past the four characters of the escape.
      i += 3;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Every text of up to three characters from an alphabet of the characters
// that matter: the escaped form is valid UTF-8 free of control characters,
// and reading it back gives the text, so no two texts look the same.
TEST(EscapeTextProperties, SafeAndReversible) {
  // Some pieces are only valid together: c3 followed by a9 is a two-byte character, while either
  // one alone is ill-formed. Joining pieces thus covers both outcomes.
  const std::vector<std::string> alphabet = {"a",    "x",    "0",        "\\",
                                             "\n",   "\x1b", "\x7f",     "\xff",
                                             "\xc3", "\xa9", "\xc2\x9b", "\xe2\x82\xac"};
  std::vector<std::string> texts = {""};
  for (int length = 0; length < 3; ++length) {
    // The size is taken before the loop because the loop appends to the same vector. Shorter texts
    // are extended again in each round, so the list grows 1, 13, 169, 2197 and contains repeats.
    const size_t previous = texts.size();
    for (size_t i = 0; i < previous; ++i) {
      for (const std::string& piece : alphabet) texts.push_back(texts[i] + piece);
    }
  }
  std::set<std::string> seen;
  for (const std::string& text : texts) {
    const std::string escaped = EscapeText(text);
    SCOPED_TRACE(nlohmann::json(escaped).dump());
    // As unsigned char, bytes from 0x80 up compare as large values; a signed char would make them
    // negative and fail the check.
    for (unsigned char c : escaped) {
      ASSERT_TRUE(c >= 0x20 && c != 0x7f) << static_cast<int>(c);
    }
    // The strict dump throws on a text that is not UTF-8.
    EXPECT_NO_THROW(static_cast<void>(nlohmann::json(escaped).dump()));
    // U+009B is a control character whose two bytes both pass the loop above, so it needs a search
    // of its own.
    EXPECT_EQ(escaped.find("\xc2\x9b"), std::string::npos);
    EXPECT_EQ(Unescape(escaped), text);
    seen.insert(escaped);
  }
  // The repeats in texts are removed before comparing; a smaller seen would mean that two
  // different texts share one escaped form.
  EXPECT_EQ(seen.size(), std::set<std::string>(texts.begin(), texts.end()).size());
}

}  // namespace
}  // namespace vorpel::utils
