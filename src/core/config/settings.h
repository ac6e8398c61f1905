// Checking of every setting the agent takes from outside before anything is
// sized or timed from it: the keys of the configuration file and the settings
// of each log-file list entry. The list loader, the reload (through the
// loader) and the configuration check of the command line all use the same
// checks, so that what the check accepts is what the agent runs.
// Plain functions over values; no threads. The table of reporter checks is
// filled at start-up, before any thread starts, and only read afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/references.h"

namespace vorpel::config {
class Config;
}

namespace vorpel::core {

// Bounds of the numbers a list entry may carry. Values below 1 keep their
// meaning of "use the default" (for "readlimit", "no limit"; for
// "multiline_timeout", "hold the record until the next start line").
inline constexpr int64_t kMaxQueueSize = 1'000'000;                  // events per batch
inline constexpr int64_t kMaxSendQueueThreshold = int64_t{1} << 30;  // bytes per batch
inline constexpr int64_t kMaxPrereadThreshold = int64_t{1} << 30;    // bytes handed on, unread
inline constexpr int64_t kMaxReadLimit = 2'147'483'647;              // bytes per second
inline constexpr int64_t kMaxKeepaliveSeconds = 86'400;
// A line is held whole up to "max_line_size" bytes before it is shipped in pieces.
inline constexpr int64_t kMaxLineSizeBound = int64_t{64} << 20;
// The longest a multi-line record waits for its next line (one day).
inline constexpr int64_t kMaxMultilineTimeoutMs = 86'400'000;
// The longest a file rotated away is read on after its last change (an hour).
inline constexpr int64_t kMaxRotateWaitSeconds = 3600;
// The longest a pattern waits between two looks for new files (an hour),
// and the longest the stored offset of a file no longer followed is kept
// (a year).
inline constexpr int64_t kMaxScanIntervalSeconds = 3600;
inline constexpr int64_t kMaxFileAgeSeconds = 366 * 86'400;
// The most files one pattern entry may follow ("max_files").
inline constexpr int64_t kMaxFilesPerPattern = 1'000'000;
// The most excludes one entry may carry.
inline constexpr size_t kMaxExcludes = 256;
// How long an orderly stop or a reload waits for its pipelines.
inline constexpr int64_t kDefaultStopTimeoutSeconds = 30;
inline constexpr int64_t kMaxStopTimeoutSeconds = 3600;
// The directories watched for every pattern together ("max_watches"): each
// watch costs the kernel's memory and counts against the host's
// fs.inotify.max_user_watches, which other programs need too.
inline constexpr int64_t kDefaultMaxWatches = 8192;
inline constexpr int64_t kMaxMaxWatches = 1 << 20;
// Longest "file_name" (the system's own limit on a path).
inline constexpr size_t kMaxFileNameBytes = 4096;

// Bounds of the JSON documents the agent reads: a log-file list (from the
// configuration service, the state store or the standalone list file) and
// the global settings answer. The nesting bound counts the entry object of a
// list as level 1; deeper values are refused, so that nothing that walks a
// stored setting recursively can exhaust the stack.
inline constexpr size_t kMaxListDocumentBytes = size_t{64} << 20;
inline constexpr size_t kMaxGlobalSettingsBytes = size_t{1} << 20;
inline constexpr size_t kMaxEntryDepth = 32;

enum class Severity {
  // The value cannot be used: a list entry that carries it is refused, a
  // configuration file that carries it stops the start.
  kError,
  // The value is not what its key expects; the agent reads it as missing and
  // applies the key's default.
  kWarning,
};

struct SettingProblem {
  std::string source;  // the configuration file, or where the list came from
  std::string file;    // the list entry's "file_name"; empty for the configuration file
  std::string key;     // the setting concerned; empty when it is the whole document
  std::string message;
  Severity severity = Severity::kError;
};

// "<source>: file \"<file>\": \"<key>\": <message>", leaving out empty parts.
std::string Describe(const SettingProblem& problem);
// The problems as one bounded text: the first few described, then how many more.
std::string DescribeAll(const std::vector<SettingProblem>& problems);
bool HasErrors(const std::vector<SettingProblem>& problems);
// The short code of an error that refuses a list entry, for labels and
// machines: "invalid_<key>" for a key the checks know, "invalid_setting" for
// any other (the key came from outside and is not repeated in a code), and
// "invalid_entry" when the problem concerns no one key.
std::string RefusalReason(const SettingProblem& problem);

// Collects the problems of one list entry or one configuration file; the
// source and the file name are filled in by whoever made the collector.
// Beside them it keeps which of the entry's texts came from references, so
// that every check that describes a value names those by what was written.
class ProblemList {
 public:
  ProblemList(std::string source, std::string file)
      : source_(std::move(source)), file_(std::move(file)) {}
  void Error(std::string key, std::string message);
  void Warning(std::string key, std::string message);
  const std::vector<SettingProblem>& problems() const { return problems_; }
  std::vector<SettingProblem> Take() { return std::move(problems_); }
  utils::ReferencedTexts& references() { return references_; }
  const utils::ReferencedTexts& references() const { return references_; }

 private:
  std::string source_;
  std::string file_;
  std::vector<SettingProblem> problems_;
  utils::ReferencedTexts references_;
};

// A check of the settings that only one reporter reads (for example the
// options of its producer client). It sees the whole entry object.
using ReporterValidator = std::function<void(const nlohmann::json& entry, ProblemList& problems)>;
// Adds a check for every entry whose "reporter" is `reporter`. Called at
// start-up before any list is loaded; checks for one reporter run in the
// order they were added.
void AddReporterValidator(std::string reporter, ReporterValidator validator);
// Declares the entry keys that only `reporter` reads, so that they are not
// reported as unknown. Called at start-up like AddReporterValidator.
void AddReporterKeys(std::string reporter, std::vector<std::string> keys);
// Removes every added check and declared key (tests).
void ClearReporterValidators();

// The checks of one list entry, an object whose "file_name" is a text: the
// reporter name, every number's type and range, the nesting depth, the
// "regex" (URL-safe base64 of a pattern that compiles), the Kafka "brokers"
// list, the types of the text and boolean settings, the added checks of the
// entry's reporter, and a warning for each key that neither the tables of
// these checks nor any reporter knows.
void ValidateListEntry(const nlohmann::json& entry, ProblemList& problems);

// The checks of the configuration file's keys: a warning for each key the
// agent does not know, the control port, an empty listen address (every
// interface), the log level, the rotation numbers, the console target, the
// secret directory and the ZooKeeper host list.
// "best_effort" or "at_least_once", the values of "delivery".
bool IsDeliveryMode(std::string_view text);
// The configuration file's "stop_timeout" in seconds, the default when it is
// missing, nothing when it is not a number within bounds.
std::optional<int64_t> StopTimeoutSeconds(const config::Config& conf);
// The configuration file's "max_watches", the default when it is missing,
// nothing when it is not a number from 1 to kMaxMaxWatches.
std::optional<int64_t> MaxWatches(const config::Config& conf);

std::vector<SettingProblem> ValidateConfiguration(const config::Config& conf,
                                                  std::string_view conf_path);

// What the configuration check looks at: a configuration file already read,
// and the log-file list document with where it came from.
struct SettingsToCheck {
  const config::Config* conf = nullptr;
  std::string conf_path;
  std::optional<std::string> list_document;
  std::string list_source;
};

// Every problem of the configuration and of the list, the document's own
// faults (not JSON, wrong shape, too large) included, in file order.
std::vector<SettingProblem> ValidateSettings(const SettingsToCheck& input);

// "host:port" with a port from 1 to 65535; with `port_optional` a bare host
// is accepted too. The host is a name or an address (HostFault, hosts.h).
// Blanks around the entry are allowed. The error says why not.
std::optional<std::string> HostPortFault(std::string_view entry, bool port_optional);

// Whether `value`, counted as level `depth`, nests containers deeper than `limit`.
// Walks with a stack of its own, so any depth is safe to look at.
bool NestsDeeperThan(const nlohmann::json& value, size_t depth, size_t limit);

}  // namespace vorpel::core
