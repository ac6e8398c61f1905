// References in setting values, so that secrets need not sit in the
// configuration file or the log-file list in clear: "${NAME}" stands for the
// agent's environment variable NAME, "${file:/path}" for the first line of a
// file, and "$${" for a literal "${". The configuration file's values and every
// text value of a list entry are expanded before they are checked and used.
// Plain functions; no threads. The environment is read with getenv: nothing
// in the agent changes it once started.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/config/settings.h"
#include "utils/status.h"

namespace vorpel::config {
class Config;
}

namespace vorpel::core {

// The longest first line a "${file:...}" reference takes.
inline constexpr size_t kMaxReferencedLineBytes = 64 * 1024;

// Where "${file:...}" may read. The configuration file is root's own and may
// name any file; a log-file list may arrive over the network, so it may only
// name files directly inside `directory` ("secret_dir"), and only when that
// directory and the file belong to root (or to the agent's own user) and
// neither is writable by group or others.
struct FileReferences {
  enum class Scope { kNone, kAnywhere, kDirectory };
  Scope scope = Scope::kNone;
  std::string directory;  // kDirectory: an absolute path
};

struct ExpansionRules {
  FileReferences files;
  // The environment variable's value; nullopt when it is not set.
  std::function<std::optional<std::string>(const std::string& name)> environment;
};

// The environment of the process.
std::optional<std::string> EnvironmentVariable(const std::string& name);
// Rules for the configuration file: files anywhere, the process environment.
ExpansionRules ConfigurationRules();
// Rules for log-file lists: files only inside `secret_dir` (none when it is
// empty), the process environment.
ExpansionRules ListRules(const std::string& secret_dir);

// Whether the value holds anything to expand ("${" or "$${").
bool HasReferences(std::string_view value);
// The value with every reference replaced; expanded text is not looked at
// again. The error names the reference and why it cannot be expanded, and
// never holds any part of a value.
Result<std::string> ExpandReferences(std::string_view value, const ExpansionRules& rules);

// Expands every value of the configuration file in place, keeping what was
// written for the messages about it (Config::Written). A value that cannot be
// expanded is left as it is and reported as an error.
std::vector<SettingProblem> ExpandConfiguration(config::Config& conf, std::string_view conf_path,
                                                const ExpansionRules& rules);

// Expands every text inside one list entry in place, at any depth, except its
// "file_name", which names the entry (and its offsets) as written. Each text
// that cannot be expanded is an error under the entry's top-level key; each
// one expanded is added to problems.references(), so that the checks that
// follow name it by what was written.
void ExpandListEntry(nlohmann::json& entry, const ExpansionRules& rules, ProblemList& problems);

}  // namespace vorpel::core
