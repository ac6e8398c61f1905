// The settings check: each kind of fault in a list entry and in the
// configuration file, what the loader does with an entry that fails, the
// document bounds, and the hook for reporter-specific checks.
#include <algorithm>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/config/config.h"
#include "core/config/settings.h"

namespace vorpel::core {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// "Ww==" is "[" (does not compile); "YQ" lacks its padding; "a+b=" uses the standard alphabet.
struct EntryCase {
  // Becomes the test's name through the lambda that closes the table, so it must be unique there
  // and hold nothing but letters, digits and underscores.
  const char* name;
  // A null member stays in the merged entry as null, which is how "missing_reporter" takes the
  // reporter away. A name with a NUL byte needs a std::string with an explicit length:
  // "/var/log/a\0b" is 12 bytes, and a plain literal would end at byte 10.
  json entry;  // merged over a valid stdout entry
  const char* key;  // "" when the entry has no problem
  Severity severity = Severity::kError;
  // Left out, it is the empty text, which HasSubstr finds in every message, so the case then
  // checks the key and the severity alone.
  const char* message_part = "";
};

// The smallest entry that gives no problem: stdout needs neither a topic nor brokers, so whatever
// a test finds comes from what it added. Each inner pair starts with a text, which makes the
// library build an object and not an array of arrays.
json StdoutEntry() { return {{"file_name", "/var/log/app.log"}, {"reporter", "stdout"}}; }

// Runs the entry checks alone, without the document parsing and the refusal policy of
// LoadFileList, and returns errors and warnings together.
std::vector<SettingProblem> Check(const json& entry) {
  // value() gives the fallback only for a missing member and throws when the member is not a text,
  // so an entry passed here must have a text "file_name" or none. "list" and this name are what
  // comes back as the source and file of each problem.
  ProblemList problems("list", entry.value("file_name", ""));
  ValidateListEntry(entry, problems);
  return problems.Take();
}

// Holds no state; it ties the tests to EntryCase. Each case builds its own entry, so the order of
// the cases does not matter.
class EntryCheckTest : public ::testing::TestWithParam<EntryCase> {};

// A case sets one key wrong, or none, and the check must answer with that one problem and nothing
// beside it. A second finding, such as a warning that the key is unknown, fails the case too.
TEST_P(EntryCheckTest, FindsTheFaultOfTheKey) {
  json entry = StdoutEntry();
  // update() replaces whole members and does not merge inside them. A case that gives its own
  // "file_name" therefore overrides the valid one, and the file compared below is read from the
  // merged entry.
  entry.update(GetParam().entry);
  std::vector<SettingProblem> problems = Check(entry);
  // Made a std::string so that the characters are compared; a const char* held against "" would
  // compare addresses.
  if (std::string(GetParam().key).empty()) {
    EXPECT_THAT(problems, IsEmpty()) << DescribeAll(problems);
    return;
  }
  // ASSERT and not EXPECT: the lines below index problems[0], which must not be reached with an
  // empty list.
  ASSERT_EQ(problems.size(), 1u) << DescribeAll(problems);
  EXPECT_EQ(problems[0].key, GetParam().key);
  EXPECT_EQ(problems[0].severity, GetParam().severity);
  EXPECT_EQ(problems[0].file, entry["file_name"].get<std::string>());
  EXPECT_EQ(problems[0].source, "list");
  EXPECT_THAT(problems[0].message, HasSubstr(GetParam().message_part));
}

// Bounds are inclusive: kMaxLineSizeBound passes and one more, 67108865, is an error. A number of
// the wrong type mostly only warns, since the default applies, but a wrong "delivery", "reporter"
// or "exclude" is an error whatever its type. 1e19 is above the largest int64_t, about 9.22e18, so
// it fails as a number and not against a setting's own bound; 18446744073709551615 fits only an
// unsigned 64-bit integer. A fraction passes in silence for "queue_size", while the periods in
// seconds warn: 90.5 reads as 90.
INSTANTIATE_TEST_SUITE_P(
    Entries, EntryCheckTest,
    ::testing::Values(
        EntryCase{"plain_stdout", json::object(), ""},
        EntryCase{"every_number_at_its_bound",
                  {{"queue_size", kMaxQueueSize},
                   {"send_queue_threshold", kMaxSendQueueThreshold},
                   {"preread_threshold", kMaxPrereadThreshold},
                   {"readlimit", kMaxReadLimit},
                   {"keepalive", kMaxKeepaliveSeconds},
                   {"max_line_size", kMaxLineSizeBound},
                   {"multiline_timeout", kMaxMultilineTimeoutMs},
                   {"rotate_wait", kMaxRotateWaitSeconds},
                   {"use_gzip", 1}},
                  ""},
        EntryCase{"zero_means_hold_or_default", {{"max_line_size", 0}, {"multiline_timeout", 0}, {"use_gzip", 0}}, ""},
        EntryCase{"max_line_size_above_64_mib", {{"max_line_size", kMaxLineSizeBound + 1}}, "max_line_size",
                  Severity::kError, "67108865 is above the largest allowed value, 67108864 bytes"},
        EntryCase{"max_line_size_largest_integer", {{"max_line_size", INT64_MAX}}, "max_line_size",
                  Severity::kError, "is above the largest allowed value"},
        EntryCase{"max_line_size_as_text", {{"max_line_size", "1048576"}}, "max_line_size", Severity::kWarning,
                  "must be a number, not string \"1048576\"; the default applies"},
        EntryCase{"max_line_size_as_object", {{"max_line_size", {{"bytes", 1}}}}, "max_line_size",
                  Severity::kWarning, "must be a number, not object"},
        EntryCase{"multiline_timeout_as_text", {{"multiline_timeout", "abc"}}, "multiline_timeout",
                  Severity::kWarning, "must be a number, not string \"abc\"; the default applies"},
        EntryCase{"multiline_timeout_as_boolean", {{"multiline_timeout", false}}, "multiline_timeout",
                  Severity::kWarning, "must be a number, not boolean false"},
        EntryCase{"multiline_timeout_above_a_day", {{"multiline_timeout", kMaxMultilineTimeoutMs + 1}},
                  "multiline_timeout", Severity::kError, "86400000 milliseconds"},
        EntryCase{"rotate_wait_above_an_hour", {{"rotate_wait", kMaxRotateWaitSeconds + 1}}, "rotate_wait",
                  Severity::kError, "3601 is above the largest allowed value, 3600 seconds"},
        EntryCase{"multiline_timeout_beyond_64_bits", {{"multiline_timeout", 1e19}}, "multiline_timeout",
                  Severity::kError, "outside the 64-bit integer range"},
        EntryCase{"use_gzip_two", {{"use_gzip", 2}}, "use_gzip", Severity::kWarning,
                  "2 is not 0 (off) or 1 (on); it reads as 0"},
        EntryCase{"use_gzip_negative", {{"use_gzip", -1}}, "use_gzip", Severity::kWarning, "is not 0 (off) or 1 (on)"},
        EntryCase{"zero_and_negative_mean_default", {{"queue_size", -3}, {"readlimit", 0}, {"keepalive", -1}}, ""},
        EntryCase{"fraction_is_truncated", {{"queue_size", 100.9}}, ""},
        EntryCase{"delivery_at_least_once", {{"delivery", "at_least_once"}}, ""},
        EntryCase{"delivery_unknown", {{"delivery", "exactly_once"}}, "delivery", Severity::kError,
                  "\"exactly_once\" is not \"best_effort\" or \"at_least_once\""},
        EntryCase{"delivery_not_a_text", {{"delivery", 1}}, "delivery", Severity::kError,
                  "1 is not \"best_effort\""},
        EntryCase{"queue_size_too_large", {{"queue_size", 3000000000}}, "queue_size", Severity::kError,
                  "3000000000 is above the largest allowed value, 1000000 events"},
        EntryCase{"send_queue_threshold_too_large", {{"send_queue_threshold", 1e12}},
                  "send_queue_threshold", Severity::kError, "above the largest allowed value"},
        EntryCase{"preread_threshold_too_large", {{"preread_threshold", (int64_t{1} << 30) + 1}},
                  "preread_threshold", Severity::kError, "above the largest allowed value"},
        EntryCase{"readlimit_too_large", {{"readlimit", 4294967296}}, "readlimit", Severity::kError,
                  "bytes per second"},
        EntryCase{"keepalive_1e17", {{"keepalive", 1e17}}, "keepalive", Severity::kError,
                  "86400 seconds"},
        EntryCase{"number_beyond_64_bits", {{"queue_size", 1e300}}, "queue_size", Severity::kError,
                  "outside the 64-bit integer range"},
        EntryCase{"negative_beyond_64_bits", {{"readlimit", -1e19}}, "readlimit", Severity::kError,
                  "outside the 64-bit integer range"},
        EntryCase{"unsigned_beyond_64_bits", {{"use_gzip", 18446744073709551615ull}}, "use_gzip",
                  Severity::kError, "outside the 64-bit integer range"},
        EntryCase{"number_as_text", {{"queue_size", "256"}}, "queue_size", Severity::kWarning,
                  "must be a number, not string"},
        EntryCase{"use_gzip_as_boolean", {{"use_gzip", true}}, "use_gzip", Severity::kWarning,
                  "must be a number"},
        EntryCase{"is_sync_as_text", {{"is_sync", "true"}}, "is_sync", Severity::kWarning,
                  "must be true or false"},
        EntryCase{"topic_as_number", {{"topic", 5}}, "topic", Severity::kWarning, "must be a text"},
        EntryCase{"missing_reporter", {{"reporter", nullptr}}, "reporter", Severity::kError, "missing"},
        EntryCase{"unknown_reporter", {{"reporter", "kafak"}}, "reporter", Severity::kError,
                  "\"kafak\" is not \"kafka\", \"metaq\" or \"stdout\""},
        EntryCase{"reporter_in_capitals", {{"reporter", "STDOUT"}}, "reporter", Severity::kError,
                  "is not"},
        EntryCase{"reporter_as_number", {{"reporter", 1}}, "reporter", Severity::kError, "is not"},
        EntryCase{"good_regex", {{"regex", "XlxkKw=="}}, ""},  // "^\d+"
        EntryCase{"regex_not_base64", {{"regex", "a+b="}}, "regex", Severity::kWarning,
                  "illegal base64 data at input byte 1"},
        EntryCase{"regex_without_padding", {{"regex", "YQ"}}, "regex", Severity::kWarning,
                  "not URL-safe base64"},
        EntryCase{"regex_does_not_compile", {{"regex", "Ww=="}}, "regex", Severity::kWarning,
                  "does not compile"},
        EntryCase{"pattern_with_excludes_and_its_settings",
                  {{"file_name", "/var/log/app/**/*.log"},
                   {"exclude", {"*.gz", "/var/log/app/old/*"}},
                   {"read_from_head", true},
                   {"scan_interval", kMaxScanIntervalSeconds},
                   {"clean_removed", 0},
                   {"ignore_older", kMaxFileAgeSeconds},
                   {"close_inactive", 300}},
                  ""},
        EntryCase{"pattern_rooted_at_the_root", {{"file_name", "/*/app.log"}}, "file_name",
                  Severity::kError, "must start with a directory without pattern characters"},
        EntryCase{"pattern_not_absolute", {{"file_name", "logs/*.log"}}, "file_name", Severity::kError,
                  "is not a usable pattern"},
        EntryCase{"pattern_with_dot_dot", {{"file_name", "/var/log/../*.log"}}, "file_name",
                  Severity::kError, "is not a usable pattern"},
        EntryCase{"pattern_with_an_open_bracket", {{"file_name", "/var/log/[ab.log"}}, "file_name",
                  Severity::kError, "is not a usable pattern"},
        EntryCase{"exclude_not_a_list", {{"file_name", "/var/log/*.log"}, {"exclude", "*.gz"}}, "exclude",
                  Severity::kError, "must be a list of patterns, not string"},
        EntryCase{"exclude_with_a_number", {{"file_name", "/var/log/*.log"}, {"exclude", {"*.gz", 5}}},
                  "exclude", Severity::kError, "5 is not a text"},
        EntryCase{"exclude_path_not_absolute", {{"file_name", "/var/log/*.log"}, {"exclude", {"old/*.log"}}},
                  "exclude", Severity::kError, "old/*.log"},
        EntryCase{"scan_interval_above_an_hour", {{"scan_interval", kMaxScanIntervalSeconds + 1}},
                  "scan_interval", Severity::kError, "3600 seconds"},
        EntryCase{"max_files_at_its_bound", {{"max_files", kMaxFilesPerPattern}}, ""},
        EntryCase{"max_files_above_its_bound", {{"max_files", kMaxFilesPerPattern + 1}}, "max_files",
                  Severity::kError, "above the largest allowed value, 1000000 files"},
        EntryCase{"max_files_as_text", {{"max_files", "1000"}}, "max_files", Severity::kWarning,
                  "must be a number"},
        EntryCase{"clean_removed_above_a_year", {{"clean_removed", kMaxFileAgeSeconds + 1}},
                  "clean_removed", Severity::kError, "above the largest allowed value"},
        // Periods in whole seconds: a fraction or a negative number is taken
        // as ever, and said, most of all where it reads as 0.
        EntryCase{"whole_periods_and_whole_floats",
                  {{"clean_removed", 60}, {"close_inactive", 2.0}, {"ignore_older", 0}},
                  ""},
        EntryCase{"clean_removed_fraction_below_one", {{"clean_removed", 0.5}}, "clean_removed",
                  Severity::kWarning,
                  "0.5 is not a whole number of seconds; it reads as 0: the stored offset and "
                  "identity of a gone file are kept for ever"},
        EntryCase{"clean_removed_negative", {{"clean_removed", -60}}, "clean_removed",
                  Severity::kWarning, "-60 is below 0; it reads as 0: the stored offset"},
        EntryCase{"close_inactive_fraction", {{"close_inactive", 90.5}}, "close_inactive",
                  Severity::kWarning, "90.5 is not a whole number of seconds; it reads as 90"},
        EntryCase{"close_inactive_negative_fraction", {{"close_inactive", -0.5}}, "close_inactive",
                  Severity::kWarning, "-0.5 is below 0; it reads as 0: off, an idle file keeps"},
        EntryCase{"ignore_older_fraction_below_one", {{"ignore_older", 0.25}}, "ignore_older",
                  Severity::kWarning, "it reads as 0: off, a file is followed however old it is"},
        EntryCase{"ignore_older_negative", {{"ignore_older", -1}}, "ignore_older",
                  Severity::kWarning, "-1 is below 0; it reads as 0: off"},
        EntryCase{"read_from_head_as_text", {{"read_from_head", "yes"}}, "read_from_head",
                  Severity::kWarning, "must be true or false"},
        EntryCase{"good_multiline_pattern", {{"multiline_pattern", "^\\d+ \\["}}, ""},
        EntryCase{"multiline_pattern_does_not_compile", {{"multiline_pattern", "["}}, "multiline_pattern",
                  Severity::kWarning, "pattern \"[\" does not compile"},
        EntryCase{"multiline_pattern_as_number", {{"multiline_pattern", 5}}, "multiline_pattern",
                  Severity::kWarning, "must be a text"},
        EntryCase{"multiline_pattern_and_regex", {{"multiline_pattern", "^\\d"}, {"regex", "XlxkKw=="}},
                  "multiline_pattern", Severity::kError, "is set together with \"regex\""},
        EntryCase{"empty_multiline_pattern_beside_regex", {{"multiline_pattern", ""}, {"regex", "XlxkKw=="}}, ""},
        EntryCase{"file_name_with_nul", {{"file_name", std::string("/var/log/a\0b", 12)}},
                  "file_name", Severity::kError, "NUL"},
        // Nesting within the bound is no fault; the member is only one no check reads.
        EntryCase{"nested_member_within_bound", {{"custom", {{"a", {{"b", json::array({1, 2})}}}}}},
                  "custom", Severity::kWarning, "is not a setting this agent knows"}),
    [](const auto& info) { return std::string(info.param.name); });

// A plain TEST may share the name EntryCheckTest with the fixture above, because the parameterized
// tests are registered under "Entries/EntryCheckTest"; without that prefix GoogleTest would refuse
// two fixture classes in one suite.
TEST(EntryCheckTest, FileNameLongerThanAPathIsRefused) {
  json entry = StdoutEntry();
  // The slash brings the name to kMaxFileNameBytes + 1 bytes, one more than the limit the message
  // states.
  entry["file_name"] = "/" + std::string(kMaxFileNameBytes, 'a');
  std::vector<SettingProblem> problems = Check(entry);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].key, "file_name");
  EXPECT_THAT(problems[0].message, HasSubstr("at most 4096"));
}

struct BrokersCase {
  const char* name;
  // Null means that the entry has no "brokers" member at all. A json and not a text, so that a
  // case can also give a number.
  json brokers;
  // Part of the error's message.
  const char* fault;  // "" when the list is good
};

class KafkaBrokersTest : public ::testing::TestWithParam<BrokersCase> {};

// Unlike the entry cases, this one allows more than one problem and looks at the first error
// alone, since a list of the wrong type brings a warning as well: the number 9092 is reported as
// not a text and, as an error, as missing.
TEST_P(KafkaBrokersTest, ListMustParse) {
  // Complete but for the brokers, so a good list must leave no problem at all.
  json entry = {{"file_name", "/a.log"}, {"reporter", "kafka"}, {"topic", "t"}};
  // The null is not stored, so the case tests an absent key and not one whose value is null.
  if (!GetParam().brokers.is_null()) entry["brokers"] = GetParam().brokers;
  std::vector<SettingProblem> problems = Check(entry);
  if (std::string(GetParam().fault).empty()) {
    EXPECT_THAT(problems, IsEmpty()) << DescribeAll(problems);
    return;
  }
  // A broker list that is not a text is also reported for its type.
  auto error = std::find_if(problems.begin(), problems.end(),
                            [](const SettingProblem& p) { return p.severity == Severity::kError; });
  // find_if returns end() when there are only warnings; the iterator must not be read then, so the
  // test stops here.
  ASSERT_NE(error, problems.end()) << DescribeAll(problems);
  EXPECT_EQ(error->key, "brokers");
  EXPECT_THAT(error->message, HasSubstr(GetParam().fault));
}

INSTANTIATE_TEST_SUITE_P(
    Brokers, KafkaBrokersTest,
    ::testing::Values(BrokersCase{"one", "127.0.0.1:9092", ""},
                      BrokersCase{"several_with_blanks", "a:9092, b:9093 ,c", ""},
                      BrokersCase{"bracketed_ipv6", "[::1]:9092", ""},
                      BrokersCase{"missing", nullptr, "missing"},
                      BrokersCase{"empty", "  ", "missing"},
                      BrokersCase{"not_text", 9092, "missing"},
                      BrokersCase{"empty_entry", "a:9092,,b:9092", "empty address"},
                      BrokersCase{"port_not_a_number", "a:x", "port \"x\""},
                      BrokersCase{"port_zero", "a:0", "port \"0\""},
                      BrokersCase{"port_too_large", "a:65536", "port \"65536\""},
                      BrokersCase{"no_host", ":9092", "no host"},
                      BrokersCase{"client_protocols", "SASL_SSL://k1:9093, ssl://k2", ""},
                      BrokersCase{"underscore_in_name", "kafka_1:9092", ""},
                      BrokersCase{"quote_in_host", "a\":9092", "not a host name"},
                      BrokersCase{"line_feed_in_host", "a:9092,b\n[CRIT]:1", "not a host name"},
                      BrokersCase{"other_protocol", "http://k1:9092", "not a host name"},
                      BrokersCase{"ipv4_out_of_range", "10.0.0.300:1", "not an IPv4"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(EntryCheckTest, BrokersAreNotCheckedForOtherReporters) {
  json entry = StdoutEntry();
  // As a Kafka list this would fail for its port, "x". An empty result also shows that the key
  // counts as known under stdout, since an unknown one would bring a warning.
  entry["brokers"] = "not a broker list:x";
  EXPECT_THAT(Check(entry), IsEmpty());
}

// The checks do not stop at the first fault. The reporter is unknown, 1e10 is above 1000000
// events, 1e17 is above 86400 seconds, and the number 1 is not true or false. The missing brokers
// are not reported, because the reporter is not kafka.
TEST(EntryCheckTest, EveryFaultOfAnEntryIsReported) {
  json entry = {{"file_name", "/a.log"},
                {"reporter", "nope"},
                {"queue_size", 1e10},
                {"keepalive", 1e17},
                {"is_sync", 1}};
  std::vector<std::string> keys;
  for (const SettingProblem& problem : Check(entry)) keys.push_back(problem.key);
  // Any order is accepted, so the checks can be rearranged without touching this test.
  EXPECT_THAT(keys, ::testing::UnorderedElementsAre("reporter", "queue_size", "keepalive", "is_sync"));
}

// A value nested n levels below the entry's member.
json Nested(size_t levels) {
  // Nested(0) is the bare number 1 and Nested(2) is [[1]]: the count is of arrays, and the number
  // inside adds no level.
  json value = 1;
  // The value is moved into the new array, so a level does not copy all the levels below it.
  // json::array says outright that an array is meant, where plain braces leave the library to
  // choose.
  for (size_t i = 0; i < levels; ++i) value = json::array({std::move(value)});
  return value;
}

// With the bound at 32, 31 arrays take levels 2 to 32 and fit, while 32 arrays reach level 33.
// Both sides are tested, so a bound that is off by one fails here.
TEST(EntryDepthTest, MemberNestingIsBounded) {
  json entry = StdoutEntry();
  // The entry is level 1 and its member level 2: kMaxEntryDepth - 1 arrays fit.
  entry["deep"] = Nested(kMaxEntryDepth - 1);
  // Asks for no errors, not for no problems: "deep" is a key no check reads, so the entry has its
  // unknown-key warning even when the depth is fine.
  EXPECT_FALSE(HasErrors(Check(entry)));
  entry["deep"] = Nested(kMaxEntryDepth);
  std::vector<SettingProblem> errors;
  // Picks out the errors so that the unknown-key warning does not upset the count below. The loop
  // keeps the returned vector alive until it ends, so its elements can be moved from.
  for (SettingProblem& problem : Check(entry)) {
    if (problem.severity == Severity::kError) errors.push_back(std::move(problem));
  }
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].key, "deep");
  EXPECT_THAT(errors[0].message, HasSubstr("nests deeper than 32 levels"));
}

TEST(EntryDepthTest, NestsDeeperThanWalksAnyDepthWithoutRecursion) {
  // Built as text and parsed, since building it with nested values would
  // itself recurse when it is destroyed in older readers.
  constexpr size_t kLevels = 1'000'000;
  // Opening brackets first and then as many closing ones: a single array inside an array, kLevels
  // times over, with an empty one at the centre.
  std::string text(kLevels, '[');
  text.append(kLevels, ']');
  json deep = json::parse(text);
  // The second argument is the level of the value passed in. Starting at 1, the innermost array
  // stands at level 1000000, which is deeper than 999999 but not deeper than 1000000. A walk that
  // called itself once a level would risk running out of stack here.
  EXPECT_TRUE(NestsDeeperThan(deep, 1, kLevels - 1));
  EXPECT_FALSE(NestsDeeperThan(deep, 1, kLevels));
}

// Wraps entries in the document the loader takes: a status of 1000 and the entries under
// "data"."list". The vector always becomes a JSON array, where a braced list of pairs could turn
// into an object.
std::string ListOf(const std::vector<json>& entries) {
  return json{{"status", 1000}, {"data", {{"flag", "f"}, {"list", entries}}}}.dump();
}

// The list with one entry nested `levels` deep, written as text.
std::string ListWithDeepEntry(size_t levels) {
  // Joined as text, so the test never holds the deep value itself and the loader is the one that
  // has to parse it, check it and destroy it. The good "/ok.log" comes first because the skipping
  // test expects to find it.
  std::string deep(levels, '[');
  deep.append(levels, ']');
  return R"({"status": 1000, "data": {"list": [{"file_name": "/ok.log", "reporter": "stdout"},
            {"file_name": "/deep.log", "reporter": "stdout", "x": )" +
         deep + "}]}}";
}

// A list with the good entry "/ok.log" and one bad entry. The same document is loaded under two
// policies: the strict one refuses it whole, the lenient one drops only the bad entry.
struct PoisonCase {
  const char* name;
  std::string document;
  // The order counts: the first part names the file and the second the key with its fault. The
  // second is also looked for alone in the message kept with the refused entry.
  const char* error_parts[2];
  const char* refused_file;
  const char* reason;  // the refusal's code
};

// Carries no state. Both tests below run for every case, so a new case must fit both: one good
// "/ok.log" and exactly one refused entry.
class PoisonedListTest : public ::testing::TestWithParam<PoisonCase> {};

// LoadFileListFromJson takes no policy and gives up the whole set for one bad entry. Its message
// must name both file and key, since the caller gets no list of problems with it.
TEST_P(PoisonedListTest, WholeListIsRefusedNamingTheFileAndTheKey) {
  Result<LogFileSet> set = LoadFileListFromJson(GetParam().document);
  ASSERT_FALSE(set.ok());
  for (const char* part : GetParam().error_parts) EXPECT_THAT(set.message(), HasSubstr(part));
}

TEST_P(PoisonedListTest, StoredListKeepsTheOtherEntries) {
  // kSkipEntry turns the failure of an entry into a partial success: the result is ok, the set
  // holds what passed, and the problems come back beside it, so a caller has to look at them to
  // learn that an entry is gone.
  Result<LoadedFileList> loaded =
      LoadFileList(GetParam().document, RefusedEntries::kSkipEntry, "stored log-file list");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_NE(loaded->set.Find("/ok.log"), nullptr);
  // The refused entry is not counted in size(); it is reached only through refused().
  EXPECT_EQ(loaded->set.size(), 1u);
  ASSERT_TRUE(HasErrors(loaded->problems));
  EXPECT_THAT(DescribeAll(loaded->problems), HasSubstr("stored log-file list: file \""));
  // The entry left out is kept aside with a short code and the problems in words.
  ASSERT_EQ(loaded->set.refused().size(), 1u);
  // A reference into loaded, valid as long as loaded is.
  const logfile::RefusedEntry& refused = loaded->set.refused()[0];
  EXPECT_EQ(refused.file_name, GetParam().refused_file);
  EXPECT_EQ(refused.reason, GetParam().reason);
  EXPECT_THAT(refused.message, HasSubstr(GetParam().error_parts[1]));
  // The kept message leaves out the source, which DescribeAll puts in front of each problem.
  EXPECT_THAT(refused.message, Not(HasSubstr("stored log-file list")));
}

// The code is "invalid_" and the key when the checks know the key; "x" is not such a key, so the
// deep entries get "invalid_setting". The deep cases put the nesting through the whole loader,
// from parsing to the wording of the message, and not only through NestsDeeperThan.
INSTANTIATE_TEST_SUITE_P(
    Lists, PoisonedListTest,
    ::testing::Values(
        PoisonCase{"queue_size",
                   ListOf({{{"file_name", "/ok.log"}, {"reporter", "stdout"}},
                           {{"file_name", "/big.log"}, {"reporter", "stdout"}, {"queue_size", 3000000000}}}),
                   {"file \"/big.log\"", "\"queue_size\": 3000000000 is above"}, "/big.log", "invalid_queue_size"},
        PoisonCase{"keepalive",
                   ListOf({{{"file_name", "/ok.log"}, {"reporter", "stdout"}},
                           {{"file_name", "/m.log"}, {"reporter", "metaq"}, {"keepalive", 1e17}}}),
                   {"file \"/m.log\"", "\"keepalive\""}, "/m.log", "invalid_keepalive"},
        PoisonCase{"reporter",
                   ListOf({{{"file_name", "/ok.log"}, {"reporter", "stdout"}},
                           {{"file_name", "/r.log"}, {"reporter", "syslog"}}}),
                   {"file \"/r.log\"", "\"reporter\": \"syslog\" is not"}, "/r.log", "invalid_reporter"},
        PoisonCase{"deep_100000", ListWithDeepEntry(100'000),
                   {"file \"/deep.log\"", "\"x\": nests deeper than 32 levels"}, "/deep.log", "invalid_setting"},
        PoisonCase{"deep_1000000", ListWithDeepEntry(1'000'000),
                   {"file \"/deep.log\"", "nests deeper"}, "/deep.log", "invalid_setting"}),
    [](const auto& info) { return std::string(info.param.name); });

// The last entry of a name wins, for better or worse. "/a.log" is bad first and good later, so it
// is loaded and its earlier refusal is dropped. "/b.log" is good first and bad later, so it is
// refused, and the earlier good entry does not stand in for it.
TEST(LoadFileListTest, ALaterEntryOfTheSameNameDecidesWhetherItIsRefused) {
  const std::string document = ListOf({{{"file_name", "/a.log"}, {"reporter", "syslog"}},
                                       {{"file_name", "/a.log"}, {"reporter", "stdout"}},
                                       {{"file_name", "/b.log"}, {"reporter", "stdout"}},
                                       {{"file_name", "/b.log"}, {"reporter", "stdout"}, {"queue_size", 1e12}}});
  Result<LoadedFileList> loaded = LoadFileList(document, RefusedEntries::kSkipEntry, "list");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  EXPECT_NE(loaded->set.Find("/a.log"), nullptr);
  EXPECT_EQ(loaded->set.Find("/b.log"), nullptr);
  // One refusal and not two: a name ends up either in the set or among the refused entries, not in
  // both.
  ASSERT_EQ(loaded->set.refused().size(), 1u);
  EXPECT_EQ(loaded->set.refused()[0].file_name, "/b.log");
  EXPECT_EQ(loaded->set.refused()[0].reason, "invalid_queue_size");
}

// A key can be any text the list holds, so an unknown one is mapped to the fixed "invalid_setting"
// and none of its characters reach the code. The match is exact, which is why "Reporter" is
// unknown too. An empty key means the fault belongs to the entry as a whole.
TEST(RefusalReasonTest, OnlyKeysTheChecksKnowBecomeCodes) {
  const std::pair<const char*, const char*> cases[] = {
      {"reporter", "invalid_reporter"},   {"brokers", "invalid_brokers"},
      {"queue_size", "invalid_queue_size"}, {"multiline_pattern", "invalid_multiline_pattern"},
      {"delivery", "invalid_delivery"},   {"file_name", "invalid_file_name"},
      {"x\"} 1\nfake 2", "invalid_setting"}, {"Reporter", "invalid_setting"},
      {"", "invalid_entry"}};
  for (const auto& [key, code] : cases) {
    // The braces fill a SettingProblem in order: source, file, key, message, severity.
    EXPECT_EQ(RefusalReason({"list", "/a.log", key, "m", Severity::kError}), code) << key;
  }
}

TEST(DescribeTest, NamesFromTheListCannotForgeALine) {
  SettingProblem problem{"list", "/a\".log\n[EROR] fake", "k\"ey", "message", Severity::kError};
  // In the raw literal \" and \n are two characters each: the quote and the line feed of the names
  // come out escaped, so one problem stays on one line.
  EXPECT_EQ(Describe(problem), R"(list: file "/a\".log\n[EROR] fake": "k\"ey": message)");
  json entry = StdoutEntry();
  // Describe adds the message as it stands, quotes included, so a check that quotes a value from
  // the list has to escape it itself. This part tests that for the reporter.
  entry["reporter"] = "x\ny";
  ASSERT_EQ(Check(entry).size(), 1u);
  EXPECT_THAT(Check(entry)[0].message, HasSubstr(R"("x\ny" is not)"));
}

TEST(PoisonedListTest, ManyFaultsGiveABoundedMessage) {
  std::vector<json> entries;
  for (int i = 0; i < 1000; ++i) {
    // The names differ because a later entry of the same name would replace the earlier one, and
    // there would not be 1000 faults to count.
    entries.push_back({{"file_name", "/f" + std::to_string(i)}, {"reporter", "x"}});
  }
  Result<LogFileSet> set = LoadFileListFromJson(ListOf(entries));
  ASSERT_FALSE(set.ok());
  // Five problems are written out and the other 995 only counted, so the message does not grow
  // with the length of the list.
  EXPECT_THAT(set.message(), HasSubstr("and 995 more"));
  EXPECT_LT(set.message().size(), 2000u);
}

// Even kRefuseList, the strict policy, acts on errors alone. The entry is loaded and the warning
// comes back with the successful result.
TEST(LoadFileListTest, WarningsDoNotRefuseTheEntry) {
  Result<LoadedFileList> loaded = LoadFileList(
      ListOf({{{"file_name", "/a.log"}, {"reporter", "stdout"}, {"queue_size", "256"}}}),
      RefusedEntries::kRefuseList, "service");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  // Find returns null for an unknown name, and the next check reads through the pointer.
  ASSERT_NE(loaded->set.Find("/a.log"), nullptr);
  // The setting reads as missing, as it always has.
  EXPECT_EQ(loaded->set.Find("/a.log")->GetInt("queue_size"), 0);
  ASSERT_EQ(loaded->problems.size(), 1u);
  EXPECT_EQ(loaded->problems[0].severity, Severity::kWarning);
  EXPECT_EQ(Describe(loaded->problems[0]),
            "service: file \"/a.log\": \"queue_size\": must be a number, not string \"256\"; the "
            "default applies");
}

TEST(LoadFileListTest, DocumentLargerThanTheBoundIsRefused) {
  // The filler alone has the full size allowed, so the text around it takes the document over. It
  // is otherwise valid JSON with an empty list, which leaves its size as the only fault. 67108864
  // is 64 * 1024 * 1024.
  std::string document = R"({"status": 1000, "msg": ")" + std::string(kMaxListDocumentBytes, 'm') +
                         R"(", "data": {"list": []}})";
  Result<LogFileSet> set = LoadFileListFromJson(document);
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.message(), HasSubstr("larger than the 67108864 bytes allowed"));
  // The function that only reports must name the same fault, as a single problem, where the loader
  // returns a failure.
  EXPECT_THAT(FileListProblems(document, "service"),
              ::testing::ElementsAre(::testing::Field(&SettingProblem::message,
                                                      HasSubstr("larger than the"))));
}

class ReporterValidatorTest : public ::testing::Test {
 protected:
  // Added checks stay registered after the test that added them. The one below keeps a reference
  // to a local vector, so if it were left in place, a later test that loads a Kafka entry would
  // call it with a dangling reference. TearDown runs after a failed ASSERT as well.
  void TearDown() override { ClearReporterValidators(); }
};

TEST_F(ReporterValidatorTest, AddedCheckRunsOnlyForItsReporterAndCanRefuse) {
  std::vector<std::string> seen;
  AddReporterValidator("kafka", [&](const json& entry, ProblemList& problems) {
    seen.push_back(entry["file_name"]);
    // contains() has to come first: the entry is const, and reading a missing member of a const
    // object with [] is undefined.
    if (entry.contains("acks") && entry["acks"] != "all") problems.Error("acks", "must be \"all\"");
  });
  // Both entries have the "acks" value the added check refuses, so only the reporter decides which
  // of them it is run on.
  std::string document = ListOf({
      {{"file_name", "/k.log"}, {"reporter", "kafka"}, {"brokers", "b:9092"}, {"acks", "none"}},
      {{"file_name", "/s.log"}, {"reporter", "stdout"}, {"acks", "none"}},
  });
  Result<LogFileSet> set = LoadFileListFromJson(document);
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.message(), HasSubstr("file \"/k.log\": \"acks\": must be \"all\""));
  // Exactly one call: the stdout entry is not passed to the check, and the Kafka entry is passed
  // only once.
  EXPECT_THAT(seen, ::testing::ElementsAre("/k.log"));
}

// The counterpart of EntryCase for the configuration file. The text holds whole lines of "key =
// value", so one case can set several keys.
struct ConfigCase {
  const char* name;
  const char* text;
  const char* key;  // "" when the configuration has no problem
  Severity severity = Severity::kError;
  const char* message_part = "";
};

class ConfigurationCheckTest : public ::testing::TestWithParam<ConfigCase> {};

// Follows the path of a real configuration: parse the text, fill in the defaults, validate. A case
// names only the keys it is about and the defaults stand in for the rest.
TEST_P(ConfigurationCheckTest, FindsTheFaultOfTheKey) {
  config::Config conf;
  conf.ParseText(GetParam().text);
  // Must come after ParseText. A key that is present but empty keeps its empty value, which is why
  // "port =" is still reported and not covered by the default.
  FillDefaults(conf);
  std::vector<SettingProblem> problems = ValidateConfiguration(conf, "/etc/vorpel.conf");
  if (std::string(GetParam().key).empty()) {
    EXPECT_THAT(problems, IsEmpty()) << DescribeAll(problems);
    return;
  }
  ASSERT_EQ(problems.size(), 1u) << DescribeAll(problems);
  EXPECT_EQ(problems[0].source, "/etc/vorpel.conf");
  // Empty because the problem belongs to the configuration and not to a log file of the list.
  EXPECT_EQ(problems[0].file, "");
  EXPECT_EQ(problems[0].key, GetParam().key);
  EXPECT_EQ(problems[0].severity, GetParam().severity);
  EXPECT_THAT(problems[0].message, HasSubstr(GetParam().message_part));
}

// A bad port, delivery or stop_timeout is an error. A bad listen, log_level, log_rotate_size,
// log_rotate_keep, zkhost or max_watches is only a warning, and for some the message says what
// applies instead: 8192 for max_watches. That one is tested on both sides of both ends: 0 fails
// and 1 passes, 1048576 passes and 1048577 fails. The "defaults" case is empty text, so it shows
// that what FillDefaults sets passes the checks itself.
INSTANTIATE_TEST_SUITE_P(
    Keys, ConfigurationCheckTest,
    ::testing::Values(
        ConfigCase{"defaults", "", ""},
        ConfigCase{"full",
                   "port = 8080\nlisten = 0.0.0.0\nlog_level = debug\nlog_rotate_size = 64\n"
                   "log_rotate_keep = 0\nzkhost = zk1:2181,zk2:2181\n",
                   ""},
        ConfigCase{"port_not_a_number", "port = http", "port", Severity::kError,
                   "\"http\" is not a port number from 1 to 65535"},
        ConfigCase{"port_too_large", "port = 65536", "port", Severity::kError, "65536"},
        ConfigCase{"port_zero", "port = 0", "port", Severity::kError, "not a port number"},
        ConfigCase{"port_empty", "port =", "port", Severity::kError, "not a port number"},
        ConfigCase{"listen_empty", "listen =", "listen", Severity::kWarning, "binds every interface"},
        ConfigCase{"log_level_unknown", "log_level = verbose", "log_level", Severity::kWarning,
                   "info applies"},
        ConfigCase{"rotate_size_not_a_number", "log_rotate_size = 32M", "log_rotate_size",
                   Severity::kWarning, "\"32M\" is not a decimal number"},
        ConfigCase{"rotate_keep_negative", "log_rotate_keep = -1", "log_rotate_keep",
                   Severity::kWarning, "of 0 or more"},
        ConfigCase{"zkhost_without_port", "prod_type = p\nzkhost = zk1", "zkhost", Severity::kWarning,
                   "\"zk1\": no port"},
        ConfigCase{"zkhost_bad_port", "prod_type = p\nzkhost = zk1:2181,zk2:99999", "zkhost",
                   Severity::kWarning, "port \"99999\""},
        ConfigCase{"delivery_modes", "delivery = at_least_once\nstop_timeout = 45", ""},
        ConfigCase{"delivery_unknown", "delivery = exactly_once", "delivery", Severity::kError,
                   "\"exactly_once\" is not best_effort or at_least_once"},
        ConfigCase{"stop_timeout_zero", "stop_timeout = 0", "stop_timeout", Severity::kError,
                   "from 1 to 3600"},
        ConfigCase{"stop_timeout_not_a_number", "stop_timeout = 30s", "stop_timeout",
                   Severity::kError, "\"30s\" is not a number of seconds"},
        ConfigCase{"max_watches_within_bounds", "max_watches = 1\n", ""},
        ConfigCase{"max_watches_at_its_bound", "max_watches = 1048576\n", ""},
        ConfigCase{"max_watches_zero", "max_watches = 0", "max_watches", Severity::kWarning,
                   "\"0\" is not a number from 1 to 1048576; 8192 applies"},
        ConfigCase{"max_watches_above_its_bound", "max_watches = 1048577", "max_watches",
                   Severity::kWarning, "from 1 to 1048576"},
        ConfigCase{"max_watches_not_a_number", "max_watches = 8k", "max_watches",
                   Severity::kWarning, "\"8k\" is not a number"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ValidateSettingsTest, ReportsTheConfigurationAndTheListTogether) {
  config::Config conf;
  // FillDefaults is not called here, so every key but port is absent. Exactly two problems in the
  // end means that absent keys are not reported.
  conf.ParseText("port = x\n");
  SettingsToCheck input;
  // A plain pointer to the local above, which has to live until ValidateSettings returns.
  input.conf = &conf;
  input.conf_path = "/etc/vorpel.conf";
  input.list_document = ListOf({{{"file_name", "/a.log"}, {"reporter", "stdout"}, {"queue_size", 2e6}}});
  input.list_source = "/etc/list.json";
  std::vector<SettingProblem> problems = ValidateSettings(input);
  ASSERT_EQ(problems.size(), 2u) << DescribeAll(problems);
  // The configuration's problems come before those of the list, whatever their severity; the two
  // indexes rely on that order.
  EXPECT_EQ(Describe(problems[0]),
            "/etc/vorpel.conf: \"port\": \"x\" is not a port number from 1 to 65535");
  // 2e6 is stored as a floating-point number, so the message shows it as 2000000.0. An integer,
  // such as the 3000000000 of the cases above, is shown without the fraction.
  EXPECT_EQ(Describe(problems[1]),
            "/etc/list.json: file \"/a.log\": \"queue_size\": 2000000.0 is above the largest "
            "allowed value, 1000000 events");
}

// No configuration is given, so the list is checked alone. Text that cannot be parsed has no
// entries to go through and gives one problem for the whole document, with the JSON library's own
// words in it.
TEST(ValidateSettingsTest, ListThatIsNotJsonIsOneProblem) {
  SettingsToCheck input;
  input.list_document = "{not json";
  input.list_source = "/etc/list.json";
  std::vector<SettingProblem> problems = ValidateSettings(input);
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].source, "/etc/list.json");
  EXPECT_THAT(problems[0].message, HasSubstr("parse error"));
}

// ---------------------------------------------------------------------------
// Unknown keys

class UnknownKeyTest : public ::testing::Test {
 protected:
  // Keys added with AddReporterKeys outlive the test that added them, and a key left behind would
  // change which names count as known, and which are suggested, in later tests.
  void TearDown() override { ClearReporterValidators(); }
};

TEST_F(UnknownKeyTest, EntryKeyNoTableKnowsIsAWarningWithTheNearestName) {
  // Added for kafka while the entry below reports to stdout: known keys are pooled over all
  // reporters, so "compression" brings no warning and can still be suggested for "compresion".
  AddReporterKeys("kafka", {"compression", "kafka_options"});
  json entry = StdoutEntry();
  entry["compresion"] = "gzip";      // a reporter's key, misspelt
  entry["queue_sise"] = 10;          // a table's key, misspelt
  entry["owner_team"] = "payments";  // nothing like any key
  entry["compression"] = "gzip";     // known through its reporter, whatever the entry's reporter
  std::vector<std::string> described;
  for (const SettingProblem& problem : Check(entry)) {
    EXPECT_EQ(problem.severity, Severity::kWarning);
    described.push_back(Describe(problem));
  }
  // Three warnings for four added keys. Each misspelt name is one letter off a known one and gets
  // a suggestion; "owner_team" is close to none, so its message leaves the question out.
  EXPECT_THAT(described,
              ::testing::UnorderedElementsAre(
                  "list: file \"/var/log/app.log\": \"compresion\": is not a setting this agent "
                  "knows (did you mean \"compression\"?); it is ignored",
                  "list: file \"/var/log/app.log\": \"queue_sise\": is not a setting this agent "
                  "knows (did you mean \"queue_size\"?); it is ignored",
                  "list: file \"/var/log/app.log\": \"owner_team\": is not a setting this agent "
                  "knows; it is ignored"));
}

// A key that a check reads but the table of known keys lacks would be called unknown, and this
// entry would then have a warning. A setting newly added to the checks belongs in this entry as
// well.
TEST_F(UnknownKeyTest, EveryKeyTheChecksReadIsKnown) {
  // The reporter is metaq so that the empty "brokers" is no fault; under kafka it would be
  // reported as missing.
  json entry = {{"file_name", "/a.log"}, {"reporter", "metaq"}, {"type", "t"}, {"topic", "t"},
                {"zk_root", "/z"}, {"format", "%s"}, {"brokers", ""}, {"regex", ""},
                {"queue_size", 1}, {"send_queue_threshold", 1}, {"preread_threshold", 1},
                {"readlimit", 1}, {"keepalive", 1}, {"max_line_size", 1}, {"multiline_timeout", 1},
                {"rotate_wait", 1}, {"use_gzip", 0}, {"is_sync", false}, {"delivery", "best_effort"}};
  EXPECT_THAT(Check(entry), IsEmpty()) << DescribeAll(Check(entry));
}

TEST_F(UnknownKeyTest, ConfigurationKeyTheAgentDoesNotReadIsAWarning) {
  config::Config conf;
  // Only the first key is misspelt. The other two are there to show that they are known and that
  // these values are good.
  conf.ParseText("log_levle = debug\nconsole_log = stderr\nsecret_dir = /etc/vorpel/secrets\n");
  FillDefaults(conf);
  std::vector<SettingProblem> problems = ValidateConfiguration(conf, "/etc/vorpel.conf");
  // The misspelt line leaves log_level to its default, so there is no second problem about the
  // level itself.
  ASSERT_EQ(problems.size(), 1u) << DescribeAll(problems);
  EXPECT_EQ(problems[0].severity, Severity::kWarning);
  EXPECT_EQ(Describe(problems[0]),
            "/etc/vorpel.conf: \"log_levle\": is not a setting this agent knows (did you mean "
            "\"log_level\"?); it is ignored");
}

// Both keys are known, as the test above shows, so what is refused here is the value: "journal"
// where "stderr" passes, and "secrets" where "/etc/vorpel/secrets" passes. They are errors and not
// warnings.
TEST_F(UnknownKeyTest, ConsoleTargetAndSecretDirectoryMustBeUsable) {
  for (const auto& [text, key] : std::vector<std::pair<std::string, std::string>>{
           {"console_log = journal", "console_log"}, {"secret_dir = secrets", "secret_dir"}}) {
    config::Config conf;
    conf.ParseText(text);
    FillDefaults(conf);
    std::vector<SettingProblem> problems = ValidateConfiguration(conf, "/etc/vorpel.conf");
    ASSERT_EQ(problems.size(), 1u) << DescribeAll(problems);
    EXPECT_EQ(problems[0].key, key);
    EXPECT_EQ(problems[0].severity, Severity::kError);
  }
}

// With kReportAll a nameless element becomes a problem that gives its index in the list, and the
// walk goes on, so the fault of "/a.log" after it is found too.
TEST(LoadFileListTest, ElementWithoutANameHidesNoOtherProblem) {
  std::string document = ListOf({{{"reporter", "stdout"}},
                                 {{"file_name", "/a.log"}, {"reporter", "x"}},
                                 {{"file_name", "/b.log"}, {"reporter", "stdout"}}});
  Result<LoadedFileList> loaded = LoadFileList(document, RefusedEntries::kReportAll, "list");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  std::vector<std::string> described;
  for (const SettingProblem& problem : loaded->problems) described.push_back(Describe(problem));
  // ElementsAre also fixes the order, which is that of the elements in the document.
  EXPECT_THAT(described,
              ::testing::ElementsAre(
                  "list: json: \"data\".\"list\"[0] has no file name: \"file_name\" must be a "
                  "non-empty text",
                  "list: file \"/a.log\": \"reporter\": \"x\" is not \"kafka\", \"metaq\" or "
                  "\"stdout\""));
  // The set holds what passed: neither the nameless element nor the faulty "/a.log" is in it.
  EXPECT_EQ(loaded->set.size(), 1u);
  EXPECT_NE(loaded->set.Find("/b.log"), nullptr);
  // Loading for use, a nameless element refuses the document as it always has.
  for (RefusedEntries policy : {RefusedEntries::kSkipEntry, RefusedEntries::kRefuseList}) {
    Result<LoadedFileList> refused = LoadFileList(document, policy, "list");
    ASSERT_FALSE(refused.ok());
    // Compared in full: the failure has no "list: " in front, unlike the described problem above,
    // so a caller that wants the source in its log has to add it.
    EXPECT_EQ(refused.message(),
              "json: \"data\".\"list\"[0] has no file name: \"file_name\" must be a non-empty text");
  }
}

}  // namespace
}  // namespace vorpel::core
