#include "core/config/settings.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>
#include <utility>

#include "config/config.h"
#include "core/config/config.h"
#include "core/config/hosts.h"
#include "core/logfile/regex_setting.h"
#include "discovery/pattern.h"
#include "utils/console.h"
#include "utils/utils.h"

namespace vorpel::core {
namespace {

using nlohmann::json;

// Problems described one by one in an error text; the rest are counted.
constexpr size_t kDescribedProblems = 5;

std::map<std::string, std::vector<ReporterValidator>, std::less<>>& ReporterValidators() {
  static std::map<std::string, std::vector<ReporterValidator>, std::less<>> validators;
  return validators;
}

struct NumberBound {
  const char* key;
  int64_t max;
  const char* unit;
};

// Every number of an entry that sizes a queue or a buffer, or sets a rate or
// a period. Values below 1 mean "the default" (or, for a wait, no wait) and
// are not bounded from below.
constexpr NumberBound kNumberBounds[] = {
    {"queue_size", kMaxQueueSize, "events"},
    {"send_queue_threshold", kMaxSendQueueThreshold, "bytes"},
    {"preread_threshold", kMaxPrereadThreshold, "bytes"},
    {"readlimit", kMaxReadLimit, "bytes per second"},
    {"keepalive", kMaxKeepaliveSeconds, "seconds"},
    {"max_line_size", kMaxLineSizeBound, "bytes"},
    {"multiline_timeout", kMaxMultilineTimeoutMs, "milliseconds"},
    {"rotate_wait", kMaxRotateWaitSeconds, "seconds"},
    {"rotate_wait_max", kMaxRotateWaitSeconds, "seconds"},
    {"scan_interval", kMaxScanIntervalSeconds, "seconds"},
    {"max_files", kMaxFilesPerPattern, "files"},
    {"clean_removed", kMaxFileAgeSeconds, "seconds"},
    {"ignore_older", kMaxFileAgeSeconds, "seconds"},
    {"close_inactive", kMaxFileAgeSeconds, "seconds"},
};

// Periods read as whole seconds, where 0 has a meaning of its own: a fraction
// is cut toward zero and a negative number reads as 0, so a value meant as a
// short period may turn the setting off, or keep something for ever. Accepted
// as ever, but said.
struct WholeSeconds {
  const char* key;
  const char* at_zero;  // what 0 means
};
constexpr WholeSeconds kWholeSeconds[] = {
    {"clean_removed", "the stored offset and identity of a gone file are kept for ever"},
    {"close_inactive", "off, an idle file keeps its descriptor"},
    {"ignore_older", "off, a file is followed however old it is"},
};

// Numbers that choose between off (0) and on (1).
constexpr const char* kSwitches[] = {"use_gzip"};
constexpr const char* kTexts[] = {"type",    "topic", "zk_root",          "format",
                                  "brokers", "regex", "multiline_pattern"};
constexpr const char* kBooleans[] = {"is_sync", "read_from_head"};
constexpr const char* kReporters[] = {"kafka", "metaq", "stdout"};
// Keys the checks below read one by one rather than through a table above.
constexpr const char* kEntryKeys[] = {"file_name", "reporter", "delivery", "exclude"};

std::map<std::string, std::vector<std::string>, std::less<>>& ReporterKeys() {
  static std::map<std::string, std::vector<std::string>, std::less<>> keys;
  return keys;
}

// Every key an entry may carry: those of the tables the checks read, and
// those each reporter declared.
std::vector<std::string> KnownEntryKeys() {
  std::vector<std::string> keys;
  for (const NumberBound& bound : kNumberBounds) keys.emplace_back(bound.key);
  auto add = [&keys](const auto& table) {
    for (const char* key : table) keys.emplace_back(key);
  };
  add(kSwitches);
  add(kTexts);
  add(kBooleans);
  add(kEntryKeys);
  for (const auto& [reporter, reporter_keys] : ReporterKeys()) {
    keys.insert(keys.end(), reporter_keys.begin(), reporter_keys.end());
  }
  return keys;
}

const json* Member(const json& object, std::string_view name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// The JSON text of a value for a message, escaped and cut short when it is
// long: the value came from outside and goes to the log and to answers.
std::string Shown(const json& value) {
  std::string text = value.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  if (text.size() > 64) text = text.substr(0, 61) + "...";
  return text;
}

// The setting's value for a message, as Shown, or, when it came from a
// reference, what was written: the value may be a secret.
std::string Shown(const ProblemList& problems, std::string_view key, const json& value) {
  const std::string* written = problems.references().Written(key);
  return written != nullptr ? utils::ReferenceShown(*written) : Shown(value);
}

// The value with its type for a message: string "10", or a text (the value
// of "${NAME}").
std::string Described(const ProblemList& problems, std::string_view key, const json& value) {
  const std::string* written = problems.references().Written(key);
  if (written != nullptr) return fmt::format("a text ({})", utils::ReferenceShown(*written));
  return fmt::format("{} {}", value.type_name(), Shown(value));
}

// A number the getters read as a 64-bit integer, truncated toward zero;
// nullopt when it lies outside that range.
std::optional<int64_t> AsInt64(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  double d = value.get<double>();
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(d) || d >= kLimit || d < -kLimit) return std::nullopt;
  return static_cast<int64_t>(d);
}

void CheckNumbers(const json& entry, ProblemList& problems) {
  for (const NumberBound& bound : kNumberBounds) {
    const json* value = Member(entry, bound.key);
    if (value == nullptr || value->is_null()) continue;
    if (!value->is_number()) {
      problems.Warning(bound.key, fmt::format("must be a number, not {}; the default applies",
                                              Described(problems, bound.key, *value)));
      continue;
    }
    std::optional<int64_t> number = AsInt64(*value);
    if (!number) {
      problems.Error(bound.key,
                     fmt::format("{} is outside the 64-bit integer range", Shown(*value)));
    } else if (*number > bound.max) {
      problems.Error(bound.key, fmt::format("{} is above the largest allowed value, {} {}",
                                            Shown(*value), bound.max, bound.unit));
    }
  }
  for (const char* key : kSwitches) {
    const json* value = Member(entry, key);
    if (value == nullptr || value->is_null()) continue;
    std::optional<int64_t> number = value->is_number() ? AsInt64(*value) : std::nullopt;
    if (!value->is_number()) {
      problems.Warning(key, fmt::format("must be a number, not {}; it reads as 0",
                                        Described(problems, key, *value)));
    } else if (!number) {
      problems.Error(key, fmt::format("{} is outside the 64-bit integer range", Shown(*value)));
    } else if (*number != 0 && *number != 1) {
      problems.Warning(key,
                       fmt::format("{} is not 0 (off) or 1 (on); it reads as 0", Shown(*value)));
    }
  }
}

void CheckWholeSeconds(const json& entry, ProblemList& problems) {
  for (const WholeSeconds& setting : kWholeSeconds) {
    const json* value = Member(entry, setting.key);
    if (value == nullptr || !value->is_number()) continue;
    std::optional<int64_t> whole = AsInt64(*value);
    // Out of range is refused by the number checks.
    if (!whole) continue;
    const bool fraction =
        value->is_number_float() && value->get<double>() != static_cast<double>(*whole);
    const bool negative = *whole < 0 || value->get<double>() < 0;
    if (!fraction && !negative) continue;
    const int64_t read = std::max<int64_t>(*whole, 0);
    const std::string reading = read == 0 ? fmt::format("it reads as 0: {}", setting.at_zero)
                                          : fmt::format("it reads as {}", read);
    problems.Warning(setting.key,
                     fmt::format("{} is {}; {}", Shown(*value),
                                 negative ? "below 0" : "not a whole number of seconds", reading));
  }
}

void CheckTypes(const json& entry, ProblemList& problems) {
  for (const char* key : kTexts) {
    const json* value = Member(entry, key);
    if (value != nullptr && !value->is_null() && !value->is_string()) {
      problems.Warning(key, fmt::format("must be a text, not {}; it reads as empty",
                                        Described(problems, key, *value)));
    }
  }
  for (const char* key : kBooleans) {
    const json* value = Member(entry, key);
    if (value != nullptr && !value->is_null() && !value->is_boolean()) {
      problems.Warning(key, fmt::format("must be true or false, not {}; it reads as false",
                                        Described(problems, key, *value)));
    }
  }
}

// A file meant to lose nothing must not quietly fall back to the mode that may.
void CheckDelivery(const json& entry, ProblemList& problems) {
  const json* value = Member(entry, "delivery");
  if (value == nullptr || value->is_null()) return;
  if (!value->is_string() || !IsDeliveryMode(value->get<std::string>())) {
    problems.Error("delivery", fmt::format("{} is not \"best_effort\" or \"at_least_once\"",
                                           Shown(problems, "delivery", *value)));
  }
}

// Without one of the known reporters no pipeline can be created for the entry.
std::string CheckReporter(const json& entry, ProblemList& problems) {
  const json* value = Member(entry, "reporter");
  std::string name = value != nullptr && value->is_string() ? value->get<std::string>() : "";
  for (const char* known : kReporters) {
    if (name == known) return name;
  }
  if (value == nullptr || value->is_null()) {
    problems.Error("reporter", "missing: must be \"kafka\", \"metaq\" or \"stdout\"");
  } else {
    problems.Error("reporter", fmt::format("{} is not \"kafka\", \"metaq\" or \"stdout\"",
                                           Shown(problems, "reporter", *value)));
  }
  return "";
}

// A non-empty text setting, or null.
const std::string* NonEmptyText(const json& entry, std::string_view key) {
  const json* value = Member(entry, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) {
    return nullptr;
  }
  return &value->get_ref<const std::string&>();
}

// The pattern library's complaint quotes the pattern, so a pattern that
// came from a reference is named by what was written, without it.
void CheckPatternCompiles(const std::string& key, const std::string& text, ProblemList& problems) {
  RE2::Options options;
  options.set_log_errors(false);
  RE2 pattern(text, options);
  if (pattern.ok()) return;
  if (const std::string* written = problems.references().Written(key)) {
    problems.Warning(key, fmt::format("the pattern, {}, does not compile; every line is a record",
                                      utils::ReferenceShown(*written)));
    return;
  }
  problems.Warning(key, fmt::format("pattern {} does not compile: {}; every line is a record",
                                    Shown(json(text)), pattern.error()));
}

// The start-line pattern comes as "regex" (URL-safe base64) or as
// "multiline_pattern" (the pattern itself). The pipeline falls back to the
// decoded prefix, or to one record per line, so a faulty pattern is reported
// and not refused; two patterns are refused, as neither can be said to win.
void CheckRegex(const json& entry, ProblemList& problems) {
  const std::string* encoded = NonEmptyText(entry, "regex");
  const std::string* plain = NonEmptyText(entry, "multiline_pattern");
  if (encoded != nullptr && plain != nullptr) {
    problems.Error(
        "multiline_pattern",
        "is set together with \"regex\": give the start-line pattern once, in one of them");
    return;
  }
  if (plain != nullptr) {
    CheckPatternCompiles("multiline_pattern", *plain, problems);
    return;
  }
  if (encoded == nullptr) return;
  logfile::DecodedRegex decoded = logfile::DecodeRegexSetting(*encoded);
  if (!decoded.status.ok()) {
    problems.Warning(
        "regex", fmt::format("is not URL-safe base64 with padding: {}", decoded.status.message()));
    return;
  }
  CheckPatternCompiles("regex", decoded.pattern, problems);
}

// Without one usable broker address a Kafka pipeline would read its file and
// deliver nothing.
void CheckBrokers(const json& entry, ProblemList& problems) {
  const json* value = Member(entry, "brokers");
  std::string list = value != nullptr && value->is_string() ? value->get<std::string>() : "";
  if (utils::TrimSpace(list).empty()) {
    problems.Error("brokers", "missing: a Kafka entry needs \"host:port\" broker addresses");
    return;
  }
  const std::string* written = problems.references().Written("brokers");
  for (const std::string& broker : SplitHosts(list)) {
    std::optional<std::string> fault =
        HostPortFault(WithoutKafkaProtocol(TrimBlanks(broker)), /*port_optional=*/true);
    if (!fault) continue;
    if (written != nullptr) {
      problems.Error("brokers", fmt::format("{} holds an address that is not \"host:port\" with a "
                                            "port from 1 to 65535",
                                            utils::ReferenceShown(*written)));
      return;
    }
    problems.Error("brokers", fmt::format("\"{}\": {}", broker, *fault));
  }
}

// A pattern must start below the root: one that walks the whole file
// system would also walk /proc and /sys.
void CheckPattern(const std::string& name, ProblemList& problems) {
  auto pattern = discovery::Pattern::Parse(name);
  if (!pattern.ok()) {
    problems.Error("file_name", fmt::format("is not a usable pattern: {}", pattern.status().message()));
  } else if (pattern->Root() == "/") {
    problems.Error("file_name",
                   "a pattern must start with a directory without pattern characters, such as "
                   "/var/log/*.log");
  }
}

void CheckFileName(const json& entry, ProblemList& problems) {
  const std::string& name = entry.at("file_name").get_ref<const std::string&>();
  if (name.find('\0') != std::string::npos) {
    problems.Error("file_name", "contains a NUL character");
  } else if (name.size() > kMaxFileNameBytes) {
    problems.Error("file_name", fmt::format("is {} bytes long; a path has at most {}", name.size(),
                                            kMaxFileNameBytes));
  } else if (discovery::IsPattern(name)) {
    CheckPattern(name, problems);
  }
}

// Excludes narrow what a pattern follows: one that cannot be used would
// follow files the operator meant to leave alone, so the entry is refused.
void CheckExcludes(const json& entry, ProblemList& problems) {
  const json* value = Member(entry, "exclude");
  if (value == nullptr || value->is_null()) return;
  if (!value->is_array()) {
    problems.Error("exclude", fmt::format("must be a list of patterns, not {}",
                                          Described(problems, "exclude", *value)));
    return;
  }
  if (value->size() > kMaxExcludes) {
    problems.Error("exclude", fmt::format("has {} patterns; at most {}", value->size(), kMaxExcludes));
    return;
  }
  std::vector<std::string> entries;
  for (const json& item : *value) {
    if (!item.is_string()) {
      problems.Error("exclude", fmt::format("{} is not a text", Shown(item)));
      return;
    }
    entries.push_back(item.get<std::string>());
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    auto parsed = discovery::Excludes::Parse({entries[i]});
    if (parsed.ok()) continue;
    // The complaint quotes the pattern, which may have come from a reference.
    const std::string position = fmt::format("[{}]", i);
    if (const std::string* written = problems.references().Written("exclude", position)) {
      problems.Error("exclude", fmt::format("{}: {} is not a usable pattern", position,
                                            utils::ReferenceShown(*written)));
    } else {
      problems.Error("exclude", std::string(parsed.status().message()));
    }
    return;
  }
}

void CheckDepth(const json& entry, ProblemList& problems) {
  for (const auto& [key, value] : entry.items()) {
    if (NestsDeeperThan(value, 2, kMaxEntryDepth)) {
      problems.Error(key, fmt::format("nests deeper than {} levels", kMaxEntryDepth));
    }
  }
}

// The number of single-character edits that turn one name into the other.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// A known name a slip of one or two characters away, to suggest.
std::optional<std::string> NearestName(std::string_view name, const std::vector<std::string>& known) {
  constexpr size_t kLongestSlip = 2;
  std::optional<std::string> nearest;
  size_t best = kLongestSlip + 1;
  for (const std::string& candidate : known) {
    size_t distance = EditDistance(name, candidate);
    if (distance < best) {
      best = distance;
      nearest = candidate;
    }
  }
  return nearest;
}

// A warning only: the service's lists, and a configuration file shared by
// several versions, may carry settings for versions other than this one.
void WarnUnknown(const std::string& key, const std::vector<std::string>& known,
                 ProblemList& problems) {
  if (std::find(known.begin(), known.end(), key) != known.end()) return;
  std::optional<std::string> nearest = NearestName(key, known);
  problems.Warning(key, nearest ? fmt::format("is not a setting this agent knows (did you mean "
                                              "\"{}\"?); it is ignored",
                                              *nearest)
                                : "is not a setting this agent knows; it is ignored");
}

// A configuration value for a message: quoted, or, when it came from a
// reference, what was written: the value may be a secret.
std::string Quoted(const config::Config& conf, std::string_view key) {
  if (std::optional<std::string> written = conf.Written(key)) {
    return utils::ReferenceShown(*written);
  }
  return fmt::format("\"{}\"", conf.Get(key));
}

bool IsDecimal(std::string_view text) {
  if (text.starts_with('+') || text.starts_with('-')) text.remove_prefix(1);
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

std::string Describe(const SettingProblem& problem) {
  std::string text = problem.source;
  auto add = [&text](std::string part) {
    if (!text.empty()) text += ": ";
    text += part;
  };
  // Names from a list are shown as JSON texts, so that no quotation mark or
  // line feed in them can make a line of the log look like another.
  auto quoted = [](const std::string& name) {
    return json(name).dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::replace);
  };
  if (!problem.file.empty()) add("file " + quoted(problem.file));
  if (!problem.key.empty()) add(quoted(problem.key));
  add(problem.message);
  return text;
}

std::string DescribeAll(const std::vector<SettingProblem>& problems) {
  std::string text;
  for (size_t i = 0; i < problems.size() && i < kDescribedProblems; ++i) {
    if (!text.empty()) text += "; ";
    text += Describe(problems[i]);
  }
  if (problems.size() > kDescribedProblems) {
    text += fmt::format("; and {} more", problems.size() - kDescribedProblems);
  }
  return text;
}

std::string RefusalReason(const SettingProblem& problem) {
  if (problem.key.empty()) return "invalid_entry";
  bool known = problem.key == "file_name" || problem.key == "reporter" || problem.key == "delivery";
  for (const NumberBound& bound : kNumberBounds) known = known || problem.key == bound.key;
  for (const char* key : kSwitches) known = known || problem.key == key;
  for (const char* key : kTexts) known = known || problem.key == key;
  for (const char* key : kBooleans) known = known || problem.key == key;
  return known ? "invalid_" + problem.key : "invalid_setting";
}

bool HasErrors(const std::vector<SettingProblem>& problems) {
  for (const SettingProblem& problem : problems) {
    if (problem.severity == Severity::kError) return true;
  }
  return false;
}

void ProblemList::Error(std::string key, std::string message) {
  problems_.push_back({source_, file_, std::move(key), std::move(message), Severity::kError});
}

void ProblemList::Warning(std::string key, std::string message) {
  problems_.push_back({source_, file_, std::move(key), std::move(message), Severity::kWarning});
}

void AddReporterValidator(std::string reporter, ReporterValidator validator) {
  ReporterValidators()[std::move(reporter)].push_back(std::move(validator));
}

void ClearReporterValidators() {
  ReporterValidators().clear();
  ReporterKeys().clear();
}

void AddReporterKeys(std::string reporter, std::vector<std::string> keys) {
  std::vector<std::string>& known = ReporterKeys()[std::move(reporter)];
  known.insert(known.end(), std::make_move_iterator(keys.begin()),
               std::make_move_iterator(keys.end()));
}

void WarnUnknownEntryKeys(const json& entry, ProblemList& problems) {
  const std::vector<std::string> known = KnownEntryKeys();
  for (const auto& [key, value] : entry.items()) WarnUnknown(key, known, problems);
}

void ValidateListEntry(const json& entry, ProblemList& problems) {
  CheckFileName(entry, problems);
  CheckExcludes(entry, problems);
  CheckDepth(entry, problems);
  std::string reporter = CheckReporter(entry, problems);
  CheckNumbers(entry, problems);
  CheckWholeSeconds(entry, problems);
  CheckTypes(entry, problems);
  CheckDelivery(entry, problems);
  CheckRegex(entry, problems);
  if (reporter == "kafka") CheckBrokers(entry, problems);
  auto validators = ReporterValidators().find(reporter);
  if (validators != ReporterValidators().end()) {
    for (const ReporterValidator& validator : validators->second) validator(entry, problems);
  }
  WarnUnknownEntryKeys(entry, problems);
}

std::vector<SettingProblem> ValidateConfiguration(const config::Config& conf,
                                                  std::string_view conf_path) {
  ProblemList problems(std::string(conf_path), "");
  const std::vector<std::string> known = ConfigurationKeys();
  for (const std::string& key : conf.Keys()) WarnUnknown(key, known, problems);
  std::string port = conf.Get("port");
  int64_t port_number = conf.GetInt("port");
  if (!IsDecimal(port) || port_number < 1 || port_number > 65535) {
    problems.Error("port",
                   fmt::format("{} is not a port number from 1 to 65535", Quoted(conf, "port")));
  }
  if (conf.Has("listen") && utils::TrimSpace(conf.Get("listen")).empty()) {
    problems.Warning("listen", "is empty: the control listener binds every interface");
  }
  if (conf.Has("log_level")) {
    static constexpr const char* kLevels[] = {"finest", "fine",    "debug", "trace",
                                              "info",   "warning", "error", "critical"};
    std::string level = conf.Get("log_level");
    bool known = false;
    for (const char* name : kLevels) known = known || level == name;
    if (!known) {
      problems.Warning("log_level",
                       fmt::format("{} is not finest, fine, debug, trace, info, warning, error "
                                   "or critical; info applies",
                                   Quoted(conf, "log_level")));
    }
  }
  for (const char* key : {"log_rotate_size", "log_rotate_keep"}) {
    if (!conf.Has(key)) continue;
    std::string value = conf.Get(key);
    if (!IsDecimal(value) || conf.GetInt(key) < 0) {
      problems.Warning(key, fmt::format("{} is not a decimal number of 0 or more; it reads as 0",
                                        Quoted(conf, key)));
    }
  }
  if (conf.Has("delivery") && !IsDeliveryMode(conf.Get("delivery"))) {
    problems.Error("delivery",
                   fmt::format("{} is not best_effort or at_least_once", Quoted(conf, "delivery")));
  }
  if (conf.Has("stop_timeout") && !StopTimeoutSeconds(conf)) {
    problems.Error("stop_timeout",
                   fmt::format("{} is not a number of seconds from 1 to {}",
                               Quoted(conf, "stop_timeout"), kMaxStopTimeoutSeconds));
  }
  if (!MaxWatches(conf)) {
    problems.Warning("max_watches",
                     fmt::format("\"{}\" is not a number from 1 to {}; {} applies",
                                 conf.Get("max_watches"), kMaxMaxWatches, kDefaultMaxWatches));
  }
  if (conf.Has("console_log") && !utils::ParseConsoleTarget(conf.Get("console_log"))) {
    problems.Error("console_log",
                   fmt::format("{} is not stdout, stderr or off", Quoted(conf, "console_log")));
  }
  if (conf.Has("secret_dir") && !conf.Get("secret_dir").empty() &&
      !conf.Get("secret_dir").starts_with('/')) {
    problems.Error("secret_dir",
                   fmt::format("{} is not an absolute path", Quoted(conf, "secret_dir")));
  }
  if (conf.Has("zkhost") && !conf.Get("zkhost").empty()) {
    const std::optional<std::string> written = conf.Written("zkhost");
    for (const std::string& host : SplitHosts(conf.Get("zkhost"))) {
      std::optional<std::string> fault = HostPortFault(host, /*port_optional=*/false);
      if (!fault) continue;
      if (written) {
        problems.Warning("zkhost", fmt::format("{} holds an address that is not \"host:port\" "
                                               "with a port from 1 to 65535",
                                               utils::ReferenceShown(*written)));
        break;
      }
      problems.Warning("zkhost", fmt::format("\"{}\": {}", host, *fault));
    }
  }
  return problems.Take();
}

bool IsDeliveryMode(std::string_view text) {
  return text == "best_effort" || text == "at_least_once";
}

std::optional<int64_t> StopTimeoutSeconds(const config::Config& conf) {
  if (!conf.Has("stop_timeout")) return kDefaultStopTimeoutSeconds;
  const std::string value = conf.Get("stop_timeout");
  const int64_t seconds = conf.GetInt("stop_timeout");
  if (!IsDecimal(value) || seconds < 1 || seconds > kMaxStopTimeoutSeconds) return std::nullopt;
  return seconds;
}

std::optional<int64_t> MaxWatches(const config::Config& conf) {
  if (!conf.Has("max_watches")) return kDefaultMaxWatches;
  const std::string value = conf.Get("max_watches");
  const int64_t watches = conf.GetInt("max_watches");
  if (!IsDecimal(value) || watches < 1 || watches > kMaxMaxWatches) return std::nullopt;
  return watches;
}

std::vector<SettingProblem> ValidateSettings(const SettingsToCheck& input) {
  std::vector<SettingProblem> problems;
  if (input.conf != nullptr) problems = ValidateConfiguration(*input.conf, input.conf_path);
  if (input.list_document) {
    std::vector<SettingProblem> list = FileListProblems(*input.list_document, input.list_source);
    problems.insert(problems.end(), std::make_move_iterator(list.begin()),
                    std::make_move_iterator(list.end()));
  }
  return problems;
}

std::optional<std::string> HostPortFault(std::string_view entry, bool port_optional) {
  std::string_view text = TrimBlanks(entry);
  if (text.empty()) return "empty address";
  size_t colon = text.rfind(':');
  // A bracketed IPv6 address keeps its own colons inside the brackets.
  if (colon != std::string_view::npos && text.front() == '[' && text.find(']') > colon) {
    colon = std::string_view::npos;
  }
  if (colon == std::string_view::npos) {
    if (port_optional) return HostFault(text);
    return "no port: must be host:port";
  }
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.empty()) return "no host before the port";
  if (std::optional<std::string> fault = HostFault(host)) return fault;
  int number = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || number < 1 ||
      number > 65535) {
    return fmt::format("port \"{}\" is not a number from 1 to 65535", port);
  }
  return std::nullopt;
}

bool NestsDeeperThan(const json& value, size_t depth, size_t limit) {
  std::vector<std::pair<const json*, size_t>> pending{{&value, depth}};
  while (!pending.empty()) {
    auto [node, level] = pending.back();
    pending.pop_back();
    if (!node->is_structured()) continue;
    if (level > limit) return true;
    for (const json& child : *node) pending.emplace_back(&child, level + 1);
  }
  return false;
}

}  // namespace vorpel::core
