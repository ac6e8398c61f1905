/*
 * Builds the metrics page as one string from the counters the caller passes in, keeping nothing
 * between calls. Two tables pair each family's name, type and help with a function that picks its
 * figure, so one loop in Render serves each table and a new row is enough for a new family.
 * Per-destination figures are folded from the per-file ones on each call. A negative figure means
 * unknown: the /proc readers return -1 when they fail, and Render drops the sample instead of
 * printing it.
 */
#include "metrics/metrics.h"

#include <dirent.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <map>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "utils/escape.h"

namespace vorpel::metrics {
namespace {

using core::logfile::LogFileStats;

// Render writes one series per entry for each file, so a state missing here would show as 0 in all
// the others.
constexpr std::array<const char*, 4> kStates = {
    core::logfile::kStateFollowing, core::logfile::kStateWaiting, core::logfile::kStatePolling,
    core::logfile::kStateFailed};

// Must come once per family, before its samples. The help text is written as it stands, while the
// format wants backslashes and line feeds escaped there, so help strings must contain neither.
void AppendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// The labels come already escaped and joined by commas, without braces; an empty string leaves the
// braces out. With labels file="a" and value 5 the line is name{file="a"} 5, and without labels it
// is name 5. The value may be anything fmt can print, including a number already formatted as
// text.
template <typename Number>
void AppendSample(std::string& out, std::string_view name, std::string_view labels, Number value) {
  out.append(name);
  if (!labels.empty()) {
    out.push_back('{');
    out.append(labels);
    out.push_back('}');
  }
  out.push_back(' ');
  fmt::format_to(std::back_inserter(out), "{}\n", value);
}

// Only the value is escaped; the name must already be a valid label name. Callers join several
// results with commas.
std::string Label(std::string_view name, std::string_view value) {
  std::string label(name);
  label.append("=\"");
  AppendLabelValue(label, value);
  label.push_back('"');
  return label;
}

// One per-file family: a name, its type and help, and the figure it shows.
// A figure below zero is unknown and is left out.
struct FileFamily {
  const char* name;
  const char* type;
  const char* help;
  // A plain function pointer, which a lambda without captures converts to, so the table can be
  // constexpr.
  int64_t (*value)(const LogFileStats&);
};

// Gives counters the signed type the tables share with figures that can be unknown. A zero counter
// stays zero and is therefore still shown.
int64_t Signed(uint64_t value) { return static_cast<int64_t>(value); }

constexpr FileFamily kFileFamilies[] = {
    {"vorpel_file_lines_read_total", "counter", "Lines read from the file.",
     [](const LogFileStats& s) { return Signed(s.lines_read); }},
    {"vorpel_file_read_bytes_total", "counter", "Bytes read from the file, line feeds included.",
     [](const LogFileStats& s) { return Signed(s.bytes_read); }},
    {"vorpel_file_events_delivered_total", "counter", "Events of the file its destination accepted.",
     [](const LogFileStats& s) { return Signed(s.events_delivered); }},
    {"vorpel_file_events_failed_total", "counter", "Events of the file in batches that failed.",
     [](const LogFileStats& s) { return Signed(s.events_failed); }},
    {"vorpel_file_batches_delivered_total", "counter", "Batches of the file its destination accepted.",
     [](const LogFileStats& s) { return Signed(s.batches_written); }},
    {"vorpel_file_batches_failed_total", "counter", "Batches of the file that failed.",
     [](const LogFileStats& s) { return Signed(s.batches_failed); }},
    {"vorpel_file_offset_saves_failed_total", "counter", "Writes of the file's resume offset that failed.",
     [](const LogFileStats& s) { return Signed(s.offset_saves_failed); }},
    {"vorpel_file_offset_bytes", "gauge", "Offset up to which the file has been read and delivered.",
     [](const LogFileStats& s) { return s.offset; }},
    {"vorpel_file_size_bytes", "gauge", "Size of the file; the lag is this minus the offset.",
     [](const LogFileStats& s) { return s.file_size; }},
};

// Per destination: the files' counters summed by reporter and topic.
struct Destination {
  uint64_t batches_sent = 0;
  uint64_t batches_failed = 0;
  uint64_t batches_retried = 0;
  uint64_t events_sent = 0;
  uint64_t events_failed = 0;
  uint64_t events_retried = 0;
  int64_t in_flight_bytes = 0;
  // Starts at -1 so that the maximum over files without a count stays -1 and the series is left
  // out; starting at 0 would claim that no broker is connected.
  int64_t connected_brokers = -1;
};

struct DestinationFamily {
  const char* name;
  const char* type;
  const char* help;
  int64_t (*value)(const Destination&);
};

constexpr DestinationFamily kDestinationFamilies[] = {
    {"vorpel_destination_batches_sent_total", "counter", "Batches the destination accepted.",
     [](const Destination& d) { return Signed(d.batches_sent); }},
    {"vorpel_destination_batches_failed_total", "counter", "Batches that failed.",
     [](const Destination& d) { return Signed(d.batches_failed); }},
    {"vorpel_destination_batches_retried_total", "counter", "Extra attempts to send a batch.",
     [](const Destination& d) { return Signed(d.batches_retried); }},
    {"vorpel_destination_events_sent_total", "counter", "Events the destination accepted.",
     [](const Destination& d) { return Signed(d.events_sent); }},
    {"vorpel_destination_events_failed_total", "counter", "Events in batches that failed.",
     [](const Destination& d) { return Signed(d.events_failed); }},
    {"vorpel_destination_events_retried_total", "counter", "Events in extra attempts to send a batch.",
     [](const Destination& d) { return Signed(d.events_retried); }},
    {"vorpel_destination_in_flight_bytes", "gauge", "Bytes read and not yet acknowledged by the destination.",
     [](const Destination& d) { return d.in_flight_bytes; }},
    {"vorpel_destination_connected_brokers", "gauge", "Brokers the destination holds a connection to.",
     [](const Destination& d) { return d.connected_brokers; }},
};

// Groups by the pair of reporter and topic. Two files of one pair with 3 and 4 batches written
// give batches_sent 7, while broker counts of 2 and -1 give 2. The map is sorted, so destinations
// come out in the same order on every walk, which Render relies on to match labels with figures.
std::map<std::pair<std::string, std::string>, Destination> Destinations(
    const std::vector<LogFileStats>& files) {
  std::map<std::pair<std::string, std::string>, Destination> destinations;
  for (const LogFileStats& s : files) {
    Destination& d = destinations[{s.reporter, s.topic}];
    d.batches_sent += s.batches_written;
    d.batches_failed += s.batches_failed;
    d.batches_retried += s.batches_retried;
    d.events_sent += s.events_delivered;
    d.events_failed += s.events_failed;
    d.events_retried += s.events_retried;
    d.in_flight_bytes += s.bytes_queued;
    // Files of one topic share its connections (MetaQ) or, with the same
    // brokers and properties, one producer (Kafka): each sees the same count.
    d.connected_brokers = std::max(d.connected_brokers, s.connected_brokers);
  }
  return destinations;
}

// The first decimal number on the line of `text` that begins with `name`.
int64_t FieldOf(std::string_view text, std::string_view name) {
  // Matches the name only at the start of the text or just after a line feed, so the same word
  // inside another line is not taken.
  size_t at = text.rfind(name, 0) == 0 ? 0 : text.find(fmt::format("\n{}", name));
  if (at == std::string_view::npos) return -1;
  at = text.find_first_of("0123456789", at);
  int64_t value = -1;
  // Parsing stops at the first character that is not a digit, so "VmRSS: 2048 kB" gives 2048. A
  // number too large for int64_t leaves the value at -1.
  if (at != std::string_view::npos) std::from_chars(text.data() + at, text.data() + text.size(), value);
  return value;
}

// Returns an empty string when the file cannot be opened, which FieldOf then turns into -1. It
// reads until fread returns nothing because files under /proc report no useful size in advance.
std::string ReadSmallFile(const char* path) {
  std::string content;
  if (std::FILE* file = std::fopen(path, "re")) {
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, got);
    std::fclose(file);
  }
  return content;
}

int64_t CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    // Skips "." and ".."; the other entries are named by descriptor number. With 0, 1 and 2 open,
    // the listing adds its own, so the count reaches 4 and 3 is returned.
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count - 1;  // the descriptor of the listing itself
}

}  // namespace

// A file name need not be UTF-8 and may hold control characters, and a page
// with either is refused whole by its scrapers: the value is escaped first,
// then written in the exposition format's own escapes.
void AppendLabelValue(std::string& out, std::string_view value) {
  // There is no case for a line feed, which the format also wants escaped, because EscapeText
  // leaves no control characters. Any backslash in its result is doubled here, so a scraper reads
  // back exactly the text EscapeText produced.
  for (const char c : utils::EscapeText(value)) {
    switch (c) {
      case '\\': out.append("\\\\"); break;
      case '"': out.append("\\\""); break;
      default: out.push_back(c);
    }
  }
}

ProcessFigures ReadProcessFigures(std::string version, double start_time_seconds) {
  ProcessFigures figures;
  figures.version = std::move(version);
  figures.start_time_seconds = start_time_seconds;
  figures.open_fds = CountOpenDescriptors();
  const std::string status = ReadSmallFile("/proc/self/status");
  figures.threads = FieldOf(status, "Threads:");
  const int64_t resident_kib = FieldOf(status, "VmRSS:");
  // The kernel gives this field in units of 1024 bytes, so 2048 becomes 2097152. The unknown mark
  // is passed on as -1 and not multiplied.
  figures.resident_bytes = resident_kib < 0 ? -1 : resident_kib * 1024;
  return figures;
}

std::string Render(const std::vector<LogFileStats>& files, const ProcessFigures& process,
                   const std::vector<core::logfile::RefusedEntry>& refused,
                   const std::vector<core::logfile::PatternStats>& patterns) {
  std::string out;
  // About 90 bytes a sample, twelve samples a file.
  out.reserve(4096 + files.size() * 12 * 90);

  AppendFamily(out, "vorpel_build_info", "gauge", "Always 1; the labels describe the build.");
  AppendSample(out, "vorpel_build_info", Label("version", process.version), 1);
  AppendFamily(out, "vorpel_process_start_time_seconds", "gauge",
               "When the process started, in seconds since the Unix epoch.");
  // Formatted beforehand to fix three decimals: 1700000000.5 is written as 1700000000.500.
  AppendSample(out, "vorpel_process_start_time_seconds", "", fmt::format("{:.3f}", process.start_time_seconds));
  AppendFamily(out, "vorpel_pipelines", "gauge", "Followed files with a running pipeline.");
  AppendSample(out, "vorpel_pipelines", "", files.size());
  const std::pair<const char*, int64_t> process_gauges[] = {
      {"vorpel_process_open_fds", process.open_fds},
      {"vorpel_process_threads", process.threads},
      {"vorpel_process_resident_memory_bytes", process.resident_bytes},
  };
  // Matched to process_gauges by index, so both arrays must keep the same order and length.
  const char* process_help[] = {"Open file descriptors.", "Threads of the process.",
                                "Resident memory size in bytes."};
  for (size_t i = 0; i < std::size(process_gauges); ++i) {
    // An unknown process figure loses its HELP and TYPE lines too, whereas the file and
    // destination families keep theirs even with no samples.
    if (process_gauges[i].second < 0) continue;
    AppendFamily(out, process_gauges[i].first, "gauge", process_help[i]);
    AppendSample(out, process_gauges[i].first, "", process_gauges[i].second);
  }

  // Each file's label is escaped once and reused by every family.
  std::vector<std::string> file_labels;
  file_labels.reserve(files.size());
  // Entry i belongs to files[i], and the loops below depend on that. The pattern label is added
  // only when the file has one, so other files carry no empty label.
  for (const LogFileStats& s : files) {
    file_labels.push_back(Label("file", s.file_name));
    if (!s.pattern.empty()) file_labels.back() += "," + Label("pattern", s.pattern);
  }

  // Families are the outer loop because the format wants all samples of one family in a single
  // group; looping over files first would scatter them.
  for (const FileFamily& family : kFileFamilies) {
    AppendFamily(out, family.name, family.type, family.help);
    for (size_t i = 0; i < files.size(); ++i) {
      const int64_t value = family.value(files[i]);
      if (value >= 0) AppendSample(out, family.name, file_labels[i], value);
    }
  }
  AppendFamily(out, "vorpel_file_state", "gauge",
               "1 for the state the file is in (following, waiting, polling, failed), 0 for the others.");
  for (size_t i = 0; i < files.size(); ++i) {
    // Each file gets a series per state, so a change of state moves the 1 and leaves no stale
    // series behind. A file in kStateWaiting gives 0, 1, 0, 0. The state names are constants and
    // are added without escaping.
    for (const char* state : kStates) {
      AppendSample(out, "vorpel_file_state", file_labels[i] + ",state=\"" + state + "\"",
                   files[i].state == state ? 1 : 0);
    }
  }

  AppendFamily(
      out, "vorpel_list_entries_refused", "gauge",
      "1 for each list entry left out because its settings cannot be used; the reason is a "
      "short code.");
  for (const core::logfile::RefusedEntry& entry : refused) {
    AppendSample(out, "vorpel_list_entries_refused",
                 Label("file", entry.file_name) + "," + Label("reason", entry.reason), 1);
  }

  // One series a pattern entry, however many files it matches.
  AppendFamily(out, "vorpel_pattern_matches_not_followed", "gauge",
               "Matches of a pattern entry left without a pipeline because the entry follows "
               "max_files files already.");
  // Zero is written as well, so the series remains when every match is followed.
  for (const core::logfile::PatternStats& pattern : patterns) {
    AppendSample(out, "vorpel_pattern_matches_not_followed", Label("pattern", pattern.pattern),
                 pattern.matches_not_followed);
  }

  // Labels are built in map order, once per destination, and reused by each family below.
  const auto destinations = Destinations(files);
  std::vector<std::string> destination_labels;
  for (const auto& [key, destination] : destinations) {
    destination_labels.push_back(Label("reporter", key.first) + "," + Label("topic", key.second));
  }
  for (const DestinationFamily& family : kDestinationFamilies) {
    AppendFamily(out, family.name, family.type, family.help);
    size_t i = 0;
    for (const auto& [key, destination] : destinations) {
      const int64_t value = family.value(destination);
      if (value >= 0) AppendSample(out, family.name, destination_labels[i], value);
      // Advances even when the sample was left out; otherwise the next destination would get the
      // wrong labels.
      ++i;
    }
  }
  return out;
}

}  // namespace vorpel::metrics
