// The Prometheus exposition, read back by the Prometheus Python client's own
// parser and by promtool: every family parses, label values with awkward
// characters come back as they were or escaped, destinations sum their files,
// and unknown figures are left out.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "metrics/metrics.h"
#include "support/promtool.h"

namespace vorpel::metrics {
namespace {

using core::logfile::LogFileStats;
using ::testing::HasSubstr;

// Builds file statistics and process figures by hand, renders them to exposition text and compares
// what an outside parser reads back with the figures put in. Parse hands the text to a script in a
// child process and returns its JSON, an array of families whose samples are [name, labels, value]
// triples; Sample and CountSamples search that array. File and Figures give the starting values
// that a test changes before it calls Render. Check `ok` before using `families`: after a failed
// run `families` is null and `error` holds what the script printed, if it ran.
struct Parsed {
  bool ok = false;
  std::string error;
  nlohmann::json families;
};

// Runs the parser script over `text`.
Parsed Parse(const std::string& text) {
  const std::string script = VORPEL_PARSE_METRICS_SCRIPT;
  // mkstemp overwrites the six X's in place, so these must be writable arrays; afterwards they
  // hold the real paths that go into the command.
  char in_path[] = "/tmp/vorpel-metrics-in-XXXXXX";
  char out_path[] = "/tmp/vorpel-metrics-out-XXXXXX";
  const int in_fd = ::mkstemp(in_path);
  // Only the unique name is wanted here: the shell opens the file again through the redirection,
  // so the descriptor is closed at once.
  const int out_fd = ::mkstemp(out_path);
  ::close(out_fd);
  // The default result has `ok` false and an empty `error`, so the caller's ASSERT_TRUE stops the
  // test.
  if (in_fd < 0) return {};
  (void)!::write(in_fd, text.data(), text.size());
  ::close(in_fd);
  // Debian's interpreter, which python3-prometheus-client installs into.
  const std::string command =
      "/usr/bin/python3 " + script + " < " + in_path + " > " + out_path + " 2>&1";
  // Blocks until the script ends, so the output file is complete when it is read. Standard error
  // goes to the same file: it becomes the error text after a failure, and after a success it must
  // be empty or the JSON would not parse.
  const int status = std::system(command.c_str());
  std::ifstream out(out_path);
  std::stringstream content;
  content << out.rdbuf();
  ::unlink(in_path);
  ::unlink(out_path);
  Parsed parsed;
  // std::system returns a wait status, not an exit code; a child ended by a signal has no exit
  // code and counts as a failure.
  parsed.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!parsed.ok) {
    parsed.error = content.str();
    return parsed;
  }
  parsed.families = nlohmann::json::parse(content.str());
  return parsed;
}

// The value of the sample `name` whose labels are exactly `labels`; NaN when absent.
double Sample(const nlohmann::json& families, const std::string& name, const nlohmann::json& labels) {
  for (const auto& family : families) {
    for (const auto& sample : family["samples"]) {
      // Labels are compared as whole JSON objects: their order does not matter, but one label too
      // many or too few is no match. The first match wins.
      if (sample[0] == name && sample[1] == labels) return sample[2];
    }
  }
  // NaN equals nothing, so EXPECT_EQ fails for an absent sample even where 0 is expected;
  // returning 0 would hide the absence.
  return std::nan("");
}

// Counts samples over all label sets, so a test can show that no series exists beyond those it
// looked up.
int CountSamples(const nlohmann::json& families, const std::string& name) {
  int count = 0;
  for (const auto& family : families) {
    for (const auto& sample : family["samples"]) count += sample[0] == name;
  }
  return count;
}

// Figures not set here keep their defaults, and the tests lean on that: an unset `file_size` or
// `connected_brokers` counts as unknown, and an unset `state` is shown as following.
LogFileStats File(std::string name, std::string reporter, std::string topic) {
  LogFileStats s;
  s.file_name = std::move(name);
  s.reporter = std::move(reporter);
  s.topic = std::move(topic);
  return s;
}

ProcessFigures Figures() {
  ProcessFigures figures;
  figures.version = "1.2.3";
  // The fraction .25 is exact in a double, so EXPECT_EQ can compare it directly, and a page that
  // rounds to whole seconds or to a few digits fails.
  figures.start_time_seconds = 1765800000.25;
  figures.open_fds = 12;
  figures.threads = 7;
  figures.resident_bytes = 4096000;
  return figures;
}

TEST(MetricsTest, TheParserReadsBackEveryFigure) {
  LogFileStats a = File("/var/log/a.log", "kafka", "logs");
  // No two figures of this file are equal, so a field rendered under another field's name gives a
  // wrong value.
  a.lines_read = 10;
  a.bytes_read = 1200;
  a.events_delivered = 8;
  a.events_failed = 2;
  a.batches_written = 3;
  a.batches_failed = 1;
  a.batches_retried = 4;
  a.events_retried = 5;
  a.offset = 1000;
  a.file_size = 1500;
  a.bytes_queued = 200;
  a.offset_saves_failed = 6;
  // Same reporter and topic as `a`, so the two share one destination: batches 3 + 2 = 5, events 8
  // + 6 = 14, bytes in flight 200 + 50 = 250.
  LogFileStats b = File("/var/log/b.log", "kafka", "logs");
  b.batches_written = 2;
  b.events_delivered = 6;
  b.bytes_queued = 50;
  b.state = core::logfile::kStateWaiting;
  // A destination of its own, and the only file here with a known broker count.
  LogFileStats c = File("/var/log/c.log", "metaq", "mq");
  c.connected_brokers = 3;
  c.state = core::logfile::kStateFailed;

  const Parsed parsed = Parse(Render({a, b, c}, Figures()));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  const auto& f = parsed.families;
  const nlohmann::json file_a = {{"file", "/var/log/a.log"}};
  const struct {
    std::string name;
    nlohmann::json labels;
    double value;
  } cases[] = {
      {"vorpel_build_info", {{"version", "1.2.3"}}, 1},
      {"vorpel_process_start_time_seconds", nlohmann::json::object(), 1765800000.25},
      {"vorpel_pipelines", nlohmann::json::object(), 3},
      {"vorpel_process_open_fds", nlohmann::json::object(), 12},
      {"vorpel_process_threads", nlohmann::json::object(), 7},
      {"vorpel_process_resident_memory_bytes", nlohmann::json::object(), 4096000},
      {"vorpel_file_lines_read_total", file_a, 10},
      {"vorpel_file_read_bytes_total", file_a, 1200},
      {"vorpel_file_events_delivered_total", file_a, 8},
      {"vorpel_file_events_failed_total", file_a, 2},
      {"vorpel_file_batches_delivered_total", file_a, 3},
      {"vorpel_file_batches_failed_total", file_a, 1},
      {"vorpel_file_offset_saves_failed_total", file_a, 6},
      {"vorpel_file_offset_bytes", file_a, 1000},
      {"vorpel_file_size_bytes", file_a, 1500},
      {"vorpel_file_state", {{"file", "/var/log/a.log"}, {"state", "following"}}, 1},
      {"vorpel_file_state", {{"file", "/var/log/a.log"}, {"state", "waiting"}}, 0},
      {"vorpel_file_state", {{"file", "/var/log/b.log"}, {"state", "waiting"}}, 1},
      {"vorpel_file_state", {{"file", "/var/log/c.log"}, {"state", "failed"}}, 1},
      {"vorpel_file_state", {{"file", "/var/log/c.log"}, {"state", "polling"}}, 0},
      {"vorpel_destination_batches_sent_total", {{"reporter", "kafka"}, {"topic", "logs"}}, 5},
      {"vorpel_destination_batches_failed_total", {{"reporter", "kafka"}, {"topic", "logs"}}, 1},
      {"vorpel_destination_batches_retried_total", {{"reporter", "kafka"}, {"topic", "logs"}}, 4},
      {"vorpel_destination_events_sent_total", {{"reporter", "kafka"}, {"topic", "logs"}}, 14},
      {"vorpel_destination_events_failed_total", {{"reporter", "kafka"}, {"topic", "logs"}}, 2},
      {"vorpel_destination_events_retried_total", {{"reporter", "kafka"}, {"topic", "logs"}}, 5},
      {"vorpel_destination_in_flight_bytes", {{"reporter", "kafka"}, {"topic", "logs"}}, 250},
      {"vorpel_destination_connected_brokers", {{"reporter", "metaq"}, {"topic", "mq"}}, 3},
  };
  // Inside this loop `c` is a table row and hides the file `c` above.
  for (const auto& c : cases) {
    // The labels are part of the trace because rows such as those of vorpel_file_state share a
    // name.
    SCOPED_TRACE(c.name + c.labels.dump());
    EXPECT_EQ(Sample(f, c.name, c.labels), c.value);
  }
  // Unknown figures are left out rather than shown as -1.
  EXPECT_EQ(CountSamples(f, "vorpel_file_size_bytes"), 1);
  // Two destinations are rendered, but the kafka one has no known broker count.
  EXPECT_EQ(CountSamples(f, "vorpel_destination_connected_brokers"), 1);
  // A file has one sample for each state, 1 for its current state and 0 for the rest: 3 files
  // times 4 states make 12. A new state changes this number.
  EXPECT_EQ(CountSamples(f, "vorpel_file_state"), 12);
  for (const auto& family : f) {
    SCOPED_TRACE(family["name"].get<std::string>());
    EXPECT_FALSE(family["help"].get<std::string>().empty());
    // The extra parentheses keep the macro from splitting its arguments at the comma inside the
    // braces.
    EXPECT_THAT((std::vector<std::string>{"counter", "gauge"}), ::testing::Contains(family["type"]));
  }
}

// Printable UTF-8 comes back as it was; control characters and bytes that
// are not UTF-8 come back as "\xNN", and a backslash before "x" as "\x5c".
TEST(MetricsTest, LabelValuesComeBackAsTheyWereOrEscaped) {
  // `name` is what Render gets; `shown` is the label after the parser has undone the format's own
  // escaping, so any escape left in it was put there by Render.
  struct Name {
    std::string name;
    std::string shown;
  };
  // In the third row one line feed byte goes in and the four characters \x0a come out. The last
  // row holds those four characters as plain text, so its backslash turns into \x5c; without that
  // the two cases could not be told apart.
  const Name names[] = {
      {"/var/log/\"quoted\".log", "/var/log/\"quoted\".log"},
      {"C:\\logs\\app.log", "C:\\logs\\app.log"},
      {"/var/log/line\nfeed.log", "/var/log/line\\x0afeed.log"},
      {"/var/log/\\\"mixed\\n.log", "/var/log/\\\"mixed\\n.log"},
      {"/var/log/ünï cödé {braces}, commas=.log", "/var/log/ünï cödé {braces}, commas=.log"},
      {"/var/log/\x1b[2Jclear.log", "/var/log/\\x1b[2Jclear.log"},
      {"/var/log/caf\xe9-\xff.log", "/var/log/caf\\xe9-\\xff.log"},
      {"/var/log/\\x0a.log", "/var/log/\\x5cx0a.log"},
  };
  std::vector<LogFileStats> files;
  for (const Name& name : names) {
    // All files share one topic with quotes, a backslash and a line feed, so they add up to a
    // single destination, looked up at the end.
    files.push_back(File(name.name, "stdout", "t\"o\\p\ni\"c"));
    // The size is taken after the push, so file i gets i + 1. Were two names shown alike, Sample
    // would return the first one's number for both and the later check would fail.
    files.back().lines_read = files.size();
  }
  const Parsed parsed = Parse(Render(files, Figures()));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Sample(parsed.families, "vorpel_file_lines_read_total", {{"file", names[i].shown}}),
              i + 1);
  }
  // No file wrote a batch, so the sum is 0, yet the series must exist: a topic escaped in another
  // way would give NaN.
  EXPECT_EQ(Sample(parsed.families, "vorpel_destination_batches_sent_total",
                   {{"reporter", "stdout"}, {"topic", "t\"o\\p\\x0ai\"c"}}),
            0);
}

// Whatever bytes a file name, a topic or a refused entry holds, Prometheus's
// own checker takes the page; the same page with one name written raw is
// refused, so the check has teeth.
TEST(MetricsTest, PromtoolTakesAPageOfAnyNames) {
  if (!vorpel::testing::PromtoolInstalled()) GTEST_SKIP() << "promtool is not installed";
  // The names mix control characters with bytes that UTF-8 does not allow. The last one needs its
  // length spelled out, as a string built from a plain literal would end at the NUL: 6 characters,
  // the NUL and 4 more make 11.
  const std::string odd[] = {"/l/line\nfeed.log",
                             "/l/\x1b[2J.log",
                             "/l/\xff\xfe.log",
                             "/l/\xc0\xaf.log",
                             "/l/\xed\xa0\x80.log",
                             "/l/\xc2\x9b.log",
                             std::string("/l/nul\0.log", 11)};
  std::vector<LogFileStats> files;
  std::vector<core::logfile::RefusedEntry> refused;
  for (const std::string& name : odd) {
    // The name is repeated in the topic, and below in a refused entry, so the odd bytes pass
    // through several labels. Differing topics also give each file its own destination.
    files.push_back(File(name, "kafka", "topic\n" + name));
    files.back().pattern = "/l/*\xfe";
    refused.push_back({name + ".refused", "invalid_setting", "message"});
  }
  const std::string page = Render(files, Figures(), refused);
  const vorpel::testing::PromtoolVerdict verdict = vorpel::testing::CheckWithPromtool(page);
  EXPECT_TRUE(verdict.ok) << verdict.output << page;

  const std::string raw = page + "vorpel_pipelines{file=\"\xff\"} 1\n";
  EXPECT_FALSE(vorpel::testing::CheckWithPromtool(raw).ok) << "a raw byte that is not UTF-8";
}

TEST(MetricsTest, RefusedEntriesAreOneSampleEachWithTheirCode) {
  // A quote, which comes back unchanged, and a line feed, which comes back as \x0a.
  const std::string odd = "/var/log/\"refused\"\nentry.log";
  const std::vector<core::logfile::RefusedEntry> refused = {
      {"/var/log/a.log", "invalid_reporter", "\"reporter\": \"x\" is not \"kafka\""},
      {odd, "invalid_queue_size", "too big"}};
  const std::string text = Render({File("/var/log/b.log", "stdout", "t")}, Figures(), refused);
  const Parsed parsed = Parse(text);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(Sample(parsed.families, "vorpel_list_entries_refused",
                   {{"file", "/var/log/a.log"}, {"reason", "invalid_reporter"}}),
            1);
  EXPECT_EQ(
      Sample(parsed.families, "vorpel_list_entries_refused",
             {{"file", "/var/log/\"refused\"\\x0aentry.log"}, {"reason", "invalid_queue_size"}}),
      1);
  EXPECT_EQ(CountSamples(parsed.families, "vorpel_list_entries_refused"), 2);
  EXPECT_EQ(Sample(parsed.families, "vorpel_pipelines", nlohmann::json::object()), 1)
      << "refused entries run nothing";
  // The first entry's message holds "is not", so finding it anywhere in the raw page would mean
  // that a message was rendered.
  EXPECT_THAT(text, Not(HasSubstr("is not"))) << "the message stays out of the labels";

  const Parsed none = Parse(Render({}, Figures()));
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(CountSamples(none.families, "vorpel_list_entries_refused"), 0);
}

TEST(MetricsTest, WithoutFilesOnlyTheProcessIsShownAndStillParses) {
  ProcessFigures figures = Figures();
  // -1 stands for a figure that could not be read.
  figures.open_fds = -1;
  const std::string text = Render({}, figures);
  const Parsed parsed = Parse(text);
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(Sample(parsed.families, "vorpel_pipelines", nlohmann::json::object()), 0);
  // Searching the text and not the samples also rules out a HELP or TYPE line left behind without
  // a sample.
  EXPECT_THAT(text, Not(HasSubstr("vorpel_process_open_fds")));
}

TEST(MetricsTest, TheParserRefusesABrokenExposition) {
  // The check above is only worth something if the parser refuses bad text.
  const Parsed parsed = Parse("vorpel_pipelines{file=\"unterminated} 1\n");
  EXPECT_FALSE(parsed.ok);
  // `ok` is also false when the interpreter or the script cannot run; the message shows that the
  // parser ran and rejected the text.
  EXPECT_THAT(parsed.error, HasSubstr("parse error: ")) << "the parser itself refused it";
}

TEST(MetricsTest, ProcessFiguresComeFromThisProcess) {
  // The version and the start time are passed through as given; the other figures are read from
  // the running process, so only lower bounds can be checked.
  const ProcessFigures figures = ReadProcessFigures("v", 5);
  EXPECT_EQ(figures.version, "v");
  EXPECT_EQ(figures.start_time_seconds, 5);
  EXPECT_GE(figures.open_fds, 3) << "standard input, output and error at least";
  EXPECT_GE(figures.threads, 1);
  EXPECT_GT(figures.resident_bytes, 0);
}

// One series a pattern entry, whatever it matches: a degraded entry shows
// how many matches wait, the others show 0.
TEST(MetricsTest, EachPatternEntryShowsTheMatchesItLeavesOut) {
  // The last number of an entry is the one the series shows: 19000 for the first pattern and 0 for
  // the second, which must still have its sample.
  const std::vector<core::logfile::PatternStats> patterns = {
      {"/var/log/app/*.log", 1000, 1000, 19000}, {"/var/log/other/**/*.log", 3, 10000, 0}};
  const Parsed parsed =
      Parse(Render({File("/var/log/app/a.log", "stdout", "t")}, Figures(), {}, patterns));
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(Sample(parsed.families, "vorpel_pattern_matches_not_followed",
                   {{"pattern", "/var/log/app/*.log"}}),
            19000);
  EXPECT_EQ(Sample(parsed.families, "vorpel_pattern_matches_not_followed",
                   {{"pattern", "/var/log/other/**/*.log"}}),
            0);
  EXPECT_EQ(CountSamples(parsed.families, "vorpel_pattern_matches_not_followed"), 2);

  // Without pattern entries there is no sample at all, not even one of 0.
  const Parsed none = Parse(Render({}, Figures()));
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(CountSamples(none.families, "vorpel_pattern_matches_not_followed"), 0);
}

}  // namespace
}  // namespace vorpel::metrics
