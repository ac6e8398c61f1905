// The configuration check of the command line: the same checks the agent
// applies when it starts and reloads, run without starting anything.
#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>

#include "config/config.h"
#include "core/config/config.h"
#include "core/config/expand.h"
#include "core/leveldb/leveldb.h"
#include "main/agent.h"
#include "reporters/kafka/settings.h"
#include "reporters/kafka/shared_producer.h"
#include "utils/hashtable.h"

namespace vorpel::agent {
namespace {

struct ListToCheck {
  std::optional<std::string> document;  // nullopt: there is no list to check
  std::string source;
  std::optional<core::SettingProblem> fault;  // the list could not be read
  std::string note;                           // said when there is no list
};

// The store of a running agent is locked by it; a copy of its files is read
// instead, so that the check neither waits for nor disturbs the agent.
ListToCheck StoredList(const config::Config& conf, const std::string& home_path) {
  std::optional<std::string> data_store_path;
  if (conf.Has("data_store_path")) data_store_path = conf.Get("data_store_path");
  std::string directory = core::StoreDirectory(data_store_path, home_path);
  ListToCheck list;
  list.source = fmt::format("state store {}", directory);
  std::error_code ec;
  if (!directory.empty() && !std::filesystem::exists(directory, ec) && !ec) {
    list.note =
        fmt::format("no state store at {} yet: no stored log-file list to check", directory);
    return list;
  }
  auto store = core::DatabaseStruct::OpenCopy(directory);
  if (!store.ok()) {
    list.fault = core::SettingProblem{list.source, "", "", store.message(), core::Severity::kError};
    return list;
  }
  list.document = (*store)->GetBytes(core::kLogfilesConfigKey);
  static_cast<void>((*store)->Close());
  return list;
}

ListToCheck StandaloneList(const std::string& path) {
  ListToCheck list;
  list.source = path;
  Result<std::string> content = core::ReadFileListFile(path);
  if (!content.ok()) {
    list.fault = core::SettingProblem{path, "", "", content.message(), core::Severity::kError};
  } else {
    list.document = std::move(content).value();
  }
  return list;
}

// Some combinations of producer properties are refused by the client only
// when a producer is created (idempotence with acks 1, a CA file it cannot
// read). Each distinct producer of the list is created here and destroyed at
// once, as the agent would create it, naming no broker.
void AddProducerCreationCheck() {
  auto check = std::make_shared<reporters::ProducerCreationCheck>();
  core::AddReporterValidator("kafka", [check](const nlohmann::json& entry,
                                              core::ProblemList& problems) {
    const std::string file = entry.value("file_name", "");
    auto settings =
        reporters::ReadKafkaSettings(file, utils::HashTable(entry, problems.references()));
    // Settings that fail their checks were reported by the settings check.
    if (!settings.ok()) return;
    // The client's reason may quote a value: one that came from a reference
    // is named by what was written, any other secret masked.
    const std::vector<std::string> referenced = settings->references.Values();
    std::vector<std::string> secrets;
    for (const std::string& secret : settings->secrets) {
      if (std::find(referenced.begin(), referenced.end(), secret) == referenced.end()) {
        secrets.push_back(secret);
      }
    }
    if (Status created = check->Check(settings->properties, secrets); !created.ok()) {
      problems.Error("", fmt::format("the Kafka producer cannot be created: {}",
                                     settings->references.Scrub(created.message())));
    }
  });
}

void Print(std::FILE* out, const std::string& line) {
  std::fputs(line.c_str(), out);
  std::fputc('\n', out);
}

}  // namespace

int CheckConfig(const CheckOptions& options, const std::string& home_path, std::FILE* out) {
  std::string path = core::ConfigFilePath(options.conf_path, home_path);
  config::Config conf;
  if (Status s = conf.Parse(path); !s.ok()) {
    Print(out, fmt::format("error: {}: cannot read the configuration file: {}", path, s.message()));
    return kExitFailure;
  }
  std::vector<core::SettingProblem> problems =
      core::ExpandConfiguration(conf, path, core::ConfigurationRules());
  core::FillDefaults(conf);
  core::Process().secret_dir = conf.Get("secret_dir");
  std::string list_file = conf.Get("logfiles_config_file");
  ListToCheck list = list_file.empty() ? StoredList(conf, home_path) : StandaloneList(list_file);

  AddProducerCreationCheck();
  core::SettingsToCheck input;
  input.conf = &conf;
  input.conf_path = path;
  input.list_document = list.document;
  input.list_source = list.source;
  for (core::SettingProblem& problem : core::ValidateSettings(input)) {
    problems.push_back(std::move(problem));
  }
  if (list.fault) problems.push_back(*list.fault);

  size_t warnings = 0;
  for (const core::SettingProblem& problem : problems) {
    const bool error = problem.severity == core::Severity::kError;
    if (!error) ++warnings;
    Print(out, fmt::format("{}: {}", error ? "error" : "warning", core::Describe(problem)));
  }
  if (!list.note.empty()) Print(out, list.note);
  if (core::HasErrors(problems) || (options.strict && warnings > 0)) {
    Print(out, fmt::format("{} problem{} found", problems.size(), problems.size() == 1 ? "" : "s"));
    return kExitFailure;
  }
  std::string verdict = list.document
                            ? fmt::format("OK: {} and the log-file list of {}", path, list.source)
                            : fmt::format("OK: {}", path);
  if (warnings > 0) verdict += fmt::format(", {} warning{}", warnings, warnings == 1 ? "" : "s");
  Print(out, verdict);
  return kExitOk;
}

}  // namespace vorpel::agent
