// The pattern and exclude rules, from tables: what matches, what is refused
// and why, where the walk starts, and which directories are worth watching.
#include "discovery/pattern.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorpel::discovery {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// For patterns that must parse. It uses EXPECT because ASSERT can't be used in a function that
// returns a value, so after a failure it still goes on to value().
Pattern Parsed(const std::string& text) {
  Result<Pattern> pattern = Pattern::Parse(text);
  EXPECT_TRUE(pattern.ok()) << text << ": " << pattern.message();
  return std::move(pattern).value();
}

// The path is a std::string rather than a C string so that a case can hold a NUL byte.
struct MatchCase {
  const char* pattern;
  std::string path;
  bool matches;
};
// GoogleTest finds this by argument lookup and prints it as the case's value when a case fails.
void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.pattern << " ~ " << c.path; }

class MatchTest : public ::testing::TestWithParam<MatchCase> {};

// Each case parses its pattern afresh, so a row stands by itself and can be added or moved freely.
TEST_P(MatchTest, FollowsShellRulesPerComponent) {
  const MatchCase& c = GetParam();
  EXPECT_EQ(Parsed(c.pattern).Matches(c.path), c.matches);
}

// Some rows need a second look. "[]]" is a set holding just "]", as a "]" right after the opening
// bracket is a member and not the end. In C++ source "a\\*" is the text a\*, so it needs a real
// backslash in the path and refuses "a*.log". The NUL row passes the length 12 (nine bytes of
// "/var/log/", then a, NUL and b); without it the string would end at the NUL, equal the pattern
// "/var/log/a" and match.
INSTANTIATE_TEST_SUITE_P(
    Cases, MatchTest,
    ::testing::Values(
        MatchCase{"/var/log/*.log", "/var/log/app.log", true},
        MatchCase{"/var/log/*.log", "/var/log/.log", false},
        MatchCase{"/var/log/*.log", "/var/log/app.txt", false},
        MatchCase{"/var/log/*.log", "/var/log/sub/app.log", false},  // * stops at /
        MatchCase{"/var/*/app.log", "/var/a/b/app.log", false},
        MatchCase{"/var/log/*.log", "/var/log/.hidden.log",
                  false},  // a leading dot is matched by a dot only
        MatchCase{"/var/log/.*.log", "/var/log/.hidden.log", true},
        MatchCase{"/var/*/app.log", "/var/.cache/app.log", false},
        MatchCase{"/var/log/app-?.log", "/var/log/app-1.log", true},
        MatchCase{"/var/log/app-?.log", "/var/log/app-12.log", false},
        MatchCase{"/var/log/app-?.log", "/var/log/app-.log", false},
        MatchCase{"/var/log/?app.log", "/var/log/.app.log", false},
        MatchCase{"/var/log/[a-c].log", "/var/log/b.log", true},
        MatchCase{"/var/log/[a-c].log", "/var/log/d.log", false},
        MatchCase{"/var/log/[!x].log", "/var/log/y.log", true},
        MatchCase{"/var/log/[!x].log", "/var/log/x.log", false},
        MatchCase{"/var/log/[^x].log", "/var/log/x.log", false},
        MatchCase{"/var/log/[[:digit:]].log", "/var/log/7.log", true},
        MatchCase{"/var/log/[[:digit:]].log", "/var/log/a.log", false},
        MatchCase{"/var/log/[]].log", "/var/log/].log", true},
        MatchCase{"/var/log/[*].log", "/var/log/*.log", true},  // a literal star
        MatchCase{"/var/log/[*].log", "/var/log/a.log", false},
        MatchCase{"/var/log/a\\*.log", "/var/log/a\\b.log", true},  // a backslash is itself
        MatchCase{"/var/log/a\\*.log", "/var/log/a*.log", false},
        MatchCase{"/var/log/app.log", "/var/log/app.log", true},
        MatchCase{"/var/log/app.log", "/var/log/app.log2", false},
        MatchCase{"/**/app.log", "/app.log", true},  // ** at the start, no directory
        MatchCase{"/**/app.log", "/a/b/c/app.log", true},
        MatchCase{"/var/**/app.log", "/var/app.log", true},  // ** in the middle, no directory
        MatchCase{"/var/**/app.log", "/var/a/app.log", true},
        MatchCase{"/var/**/app.log", "/var/a/b/c/d/app.log", true},
        MatchCase{"/var/**/app.log", "/var/a/.git/app.log",
                  false},  // hidden directories are not in **
        MatchCase{"/var/**/.git/app.log", "/var/a/.git/app.log", true},
        MatchCase{"/var/**/app.log", "/var/a/app.log.1", false},
        MatchCase{"/var/**/app.log", "/other/a/app.log", false},
        MatchCase{"/var/log/**", "/var/log/a.log", true},  // ** at the end: files at any depth
        MatchCase{"/var/log/**", "/var/log/x/y/z.log", true},
        MatchCase{"/var/log/**", "/var/log/.hidden", false},
        MatchCase{"/var/log/**", "/var/log", false},
        MatchCase{"/var/**/x/**/*.log", "/var/x/a.log", true},
        MatchCase{"/var/**/x/**/*.log", "/var/a/x/b/c/d.log", true},
        MatchCase{"/var/**/x/**/*.log", "/var/a/b/c.log", false},
        MatchCase{"/var/**/**/a.log", "/var/a.log", true},
        MatchCase{"/var/*/app/*.log", "/var/svc/app/a.log", true},
        MatchCase{"/var/*/app/*.log", "/var/svc/other/app/a.log", false},
        MatchCase{"/var/log/**", "/var/log/../../etc/shadow", false},  // only paths in plain form
        MatchCase{"/var/log/*", "/var/log/./a", false},
        MatchCase{"/var/log/*", "/var/log//a", false}, MatchCase{"/var/log/*", "/var/log/", false},
        MatchCase{"/var/log/*", "var/log/a", false},
        MatchCase{"/var/log/a", std::string("/var/log/a\0b", 12), false},
        MatchCase{"/var/log/*", "", false}));

// Tells a pattern from a plain path by its characters alone. Braces and backslashes don't count,
// which agrees with the match cases where a backslash stands for itself.
TEST(IsPatternTest, AStarAQuestionMarkOrABracketMakeAPattern) {
  EXPECT_TRUE(IsPattern("/var/log/*.log"));
  EXPECT_TRUE(IsPattern("/var/log/app-?.log"));
  EXPECT_TRUE(IsPattern("/var/log/app-[0-9].log"));
  EXPECT_TRUE(IsPattern("/var/**/app.log"));
  EXPECT_FALSE(IsPattern("/var/log/app.log"));
  EXPECT_FALSE(IsPattern("/var/log/app{1,2}.log"));  // no brace expansion
  EXPECT_FALSE(IsPattern("/var/log/app\\x.log"));
}

// The problem is a fragment to be found in the message, not the whole text, so a row can give just
// the part that tells its case from the others.
struct ParseErrorCase {
  std::string pattern;
  std::string problem;
};
// Prints the problem and not the pattern, as one pattern here holds a NUL and another is 4097
// bytes long.
void PrintTo(const ParseErrorCase& c, std::ostream* os) { *os << c.problem; }

class ParseErrorTest : public ::testing::TestWithParam<ParseErrorCase> {};

// Three things are asked of each message: it starts by quoting the pattern, it names the problem,
// and it stays short.
TEST_P(ParseErrorTest, NamesTheProblem) {
  const ParseErrorCase& c = GetParam();
  const Result<Pattern> pattern = Pattern::Parse(c.pattern);
  ASSERT_FALSE(pattern.ok());
  EXPECT_THAT(pattern.message(), StartsWith("pattern \""));
  EXPECT_THAT(pattern.message(), HasSubstr(c.problem));
  // This bound matters for the 4097-byte pattern, which can't be quoted in full within 300 bytes.
  EXPECT_LT(pattern.message().size(), 300u);
}

// In "[]" and "[!]" the "]" is taken as the first member of the set, so nothing closes the
// bracket. "/var/[a/b]/x.log" is cut at its slashes first, which leaves the component "[a" with no
// end. The length 16 keeps the bytes after the NUL: nine for "/var/log/", then a, the NUL and the
// five of "b.log". The last row is one slash and 4096 letters, one byte over the limit.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseErrorTest,
    ::testing::Values(
        ParseErrorCase{"var/log/*.log", "not an absolute path"},
        ParseErrorCase{"", "not an absolute path"}, ParseErrorCase{"*.log", "not an absolute path"},
        ParseErrorCase{"/", "names no file"}, ParseErrorCase{"/var//*.log", "empty component"},
        ParseErrorCase{"/var/log/", "empty component"},
        ParseErrorCase{"/var/./*.log", "component \".\" is not allowed"},
        ParseErrorCase{"/var/log/../*.log", "component \"..\" is not allowed"},
        ParseErrorCase{"/var/log/a**.log",
                       "\"**\" must be a whole component, not part of \"a**.log\""},
        ParseErrorCase{"/var/***/a.log", "must be a whole component"},
        ParseErrorCase{"/var/log/[ab.log", "unclosed \"[\" in component \"[ab.log\""},
        ParseErrorCase{"/var/log/[]", "unclosed \"[\""},
        ParseErrorCase{"/var/log/[!]", "unclosed \"[\""},
        ParseErrorCase{"/var/[a/b]/x.log", "unclosed \"[\""},  // a bracket does not span a /
        ParseErrorCase{"/var/log/[[:foo:]].log", "unknown character class \"foo\""},
        ParseErrorCase{"/var/log/[[:alpha].log", "unclosed \"[:\""},
        ParseErrorCase{"/var/log/[[=a=]].log",
                       "\"[=\" in component \"[[=a=]].log\" is not supported"},
        ParseErrorCase{"/var/log/[[.a.]].log", "is not supported"},
        ParseErrorCase{std::string("/var/log/a\0b.log", 16), "holds a NUL byte"},
        ParseErrorCase{"/" + std::string(4096, 'a'), "4097 bytes long, more than 4096"}));

// These sit close to the refused patterns: a dash after a character class, a "]" as the first
// member of a negated set, a backslash, and spaces at the start and inside of a name.
TEST(ParseTest, TakesThePatternsItIsMeantFor) {
  for (const std::string text :
       {"/var/log/*.log", "/var/log/[[:alpha:]-_]*.log", "/var/log/[!]]x", "/var/**/a.log",
        "/a.log", "/var/log/a\\b", "/var/log/ app .log"}) {
    EXPECT_TRUE(Pattern::Parse(text).ok()) << text << ": " << Pattern::Parse(text).message();
  }
  // One slash and 4095 letters make 4096 bytes, the longest pattern allowed; with the error case
  // of 4097 bytes this pins the limit from both sides. text() must give the pattern back
  // unchanged.
  const std::string longest = "/" + std::string(4095, 'a');
  EXPECT_TRUE(Pattern::Parse(longest).ok());
  EXPECT_EQ(Parsed(longest).text(), longest);
}

TEST(RootTest, IsTheLongestLeadingDirectoryWithoutPatternCharacters) {
  EXPECT_EQ(Parsed("/var/log/*.log").Root(), "/var/log");
  EXPECT_EQ(Parsed("/var/log/app/*.log").Root(), "/var/log/app");
  EXPECT_EQ(Parsed("/a/*/b/*.log").Root(), "/a");
  EXPECT_EQ(Parsed("/a/b/[x]/c.log").Root(), "/a/b");
  EXPECT_EQ(Parsed("/*.log").Root(), "/");
  EXPECT_EQ(Parsed("/*/x.log").Root(), "/");
  EXPECT_EQ(Parsed("/**/x.log").Root(), "/");
  EXPECT_EQ(Parsed("/var/log/**").Root(), "/var/log");
  EXPECT_EQ(Parsed("/var/log/app.log").Root(), "/var/log");
}

// The directory is a std::string because the deepest cases are built at run time by Nested.
struct LeadCase {
  const char* pattern;
  std::string directory;
  bool leads;
};
void PrintTo(const LeadCase& c, std::ostream* os) { *os << c.pattern << " in " << c.directory; }

class CanLeadToMatchTest : public ::testing::TestWithParam<LeadCase> {};

// CanLeadToMatch asks about a directory, where Matches asks about a file: could something in this
// directory or below it still match?
TEST_P(CanLeadToMatchTest, SaysWhetherANewDirectoryIsWatched) {
  const LeadCase& c = GetParam();
  EXPECT_EQ(Parsed(c.pattern).CanLeadToMatch(c.directory), c.leads);
}

// Nested("/a", 2) gives "/a/d/d". No name starts with a dot, so depth alone decides those cases.
std::string Nested(std::string base, int depth) {
  for (int i = 0; i < depth; ++i) base += "/d";
  return base;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CanLeadToMatchTest,
    ::testing::Values(
        LeadCase{"/a/*/b/*.log", "/a", true},  // the root
        LeadCase{"/a/*/b/*.log", "/a/x", true}, LeadCase{"/a/*/b/*.log", "/a/x/b", true},
        LeadCase{"/a/*/b/*.log", "/a/x/c", false}, LeadCase{"/a/*/b/*.log", "/a/x/b/c", false},
        LeadCase{"/a/*/b/*.log", "/a/.x", false},
        LeadCase{"/a/*/b/*.log", "/", true},  // on the way to the root
        LeadCase{"/a/*/b/*.log", "/z", false}, LeadCase{"/a/*/b/*.log", "a/x", false},
        LeadCase{"/a/*/b/*.log", "/a/x/../x", false}, LeadCase{"/a/b/*.log", "/a/b", true},
        LeadCase{"/a/b/*.log", "/a/b/c", false},  // * names files, not directories
        LeadCase{"/a/b/c.log", "/a/b/c.log", false}, LeadCase{"/a/**/*.log", "/a/x", true},
        LeadCase{"/a/**/*.log", "/a/x/y/z", true}, LeadCase{"/a/**/*.log", "/a/.git", false},
        LeadCase{"/a/**/*.log", "/a/x/.git/y", false}, LeadCase{"/a/**/c/*.log", "/a/x/c", true},
        LeadCase{"/a/**/c/*.log", "/a/x/c/d", true}, LeadCase{"/a/**", "/a/x/y", true},
        LeadCase{"/a/**/*.log", Nested("/a", Pattern::kMaxDepth),
                 true},  // as deep as the walk goes
        LeadCase{"/a/**/*.log", Nested("/a", Pattern::kMaxDepth + 1), false}));

TEST(ExcludesTest, MatchNamesWithoutASlashAndWholePathsWithOne) {
  Result<Excludes> excludes =
      Excludes::Parse({"*.gz", "debug-*", "/var/log/old/*", "/var/**/tmp/*.log"});
  ASSERT_TRUE(excludes.ok()) << excludes.message();
  EXPECT_TRUE(excludes->Excluded("/var/log/app.log.gz"));
  EXPECT_TRUE(excludes->Excluded("/var/log/debug-1.log"));
  EXPECT_FALSE(excludes->Excluded("/var/log/app.log"));
  EXPECT_FALSE(excludes->Excluded("/var/log/gz/app.log"));
  EXPECT_FALSE(excludes->Excluded("/var/debug-x/app.log"));  // a name rule looks at the name only
  EXPECT_TRUE(excludes->Excluded("/var/log/old/app.log"));
  EXPECT_FALSE(excludes->Excluded("/var/log/old/sub/app.log"));
  EXPECT_FALSE(excludes->Excluded("/var/log/older/app.log"));
  EXPECT_TRUE(excludes->Excluded("/var/a/b/tmp/x.log"));
  EXPECT_FALSE(excludes->Excluded("/var/a/b/tmp/x.txt"));
}

// A default-made Excludes and one parsed from an empty list must behave alike; an empty list is
// not an error, though an empty entry is.
TEST(ExcludesTest, NoneTakeNothingAway) {
  EXPECT_FALSE(Excludes().Excluded("/var/log/app.log.gz"));
  Result<Excludes> empty = Excludes::Parse({});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty->Excluded("/var/log/app.log.gz"));
}

// The message is the full expected text here, unlike the fragments of ParseErrorCase.
struct ExcludeErrorCase {
  std::vector<std::string> entries;
  std::string message;
};
void PrintTo(const ExcludeErrorCase& c, std::ostream* os) { *os << c.message; }

class ExcludeErrorTest : public ::testing::TestWithParam<ExcludeErrorCase> {};

// One bad entry fails the whole list, and the message quotes that entry: for {"*.gz", "[ab"} it is
// "[ab", although the first entry is fine.
TEST_P(ExcludeErrorTest, NamesTheEntry) {
  const Result<Excludes> excludes = Excludes::Parse(GetParam().entries);
  ASSERT_FALSE(excludes.ok());
  EXPECT_EQ(excludes.message(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExcludeErrorTest,
    ::testing::Values(
        ExcludeErrorCase{{""}, "exclude \"\": empty"},
        ExcludeErrorCase{{"*.gz", "[ab"}, "exclude \"[ab\": unclosed \"[\" in component \"[ab\""},
        ExcludeErrorCase{{"**"}, "exclude \"**\": \"**\" stands for directories, not for a name"},
        ExcludeErrorCase{{"a**"},
                         "exclude \"a**\": \"**\" must be a whole component, not part of \"a**\""},
        ExcludeErrorCase{{".."}, "exclude \"..\": component \"..\" is not allowed"},
        ExcludeErrorCase{{"debug/*.log"}, "exclude \"debug/*.log\": not an absolute path"},
        ExcludeErrorCase{{"/var/log/"},
                         "exclude \"/var/log/\": empty component (\"//\" or a trailing \"/\")"},
        ExcludeErrorCase{{std::string("a\0b", 3)}, "exclude \"a\\x00b\": holds a NUL byte"}));

}  // namespace
}  // namespace vorpel::discovery
