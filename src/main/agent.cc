#include "main/agent.h"

#include <sched.h>
#include <sys/resource.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "config/config.h"
#include "core/config/expand.h"
#include "core/config/settings.h"
#include "core/http/control.h"
#include "core/leveldb/leveldb.h"
#include "core/logfile/reporter_factory.h"
#include "log/log.h"
#include "reporters/kafka/settings.h"
#include "tail/descriptors.h"
#include "utils/console.h"
#include "utils/hashtable.h"
#include "utils/references.h"
#include "utils/interruptible_output.h"

namespace vorpel::agent {
namespace {

using config::Conf;
using core::Process;

void PrintLine(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fputc('\n', stream);
  std::fflush(stream);
}

// Why the start failed, once the configuration has said where the console
// is: standard output as ever, else standard error, even with the console
// off, since a start that fails in silence cannot be mended.
void PrintStartFailure(std::string_view text) {
  PrintLine(utils::CurrentConsoleTarget() == utils::ConsoleTarget::kStdout ? stdout : stderr, text);
}

// The control listener stopped serving on its own: nothing could reload the
// agent any more, so it ends as it would had the port not been available.
[[noreturn]] void ControlListenerFailed(const Status& s) {
  log::Log().Criticalc([&] { return fmt::format("failed to listen http port: {}", s.message()); });
  log::Close();
  std::_Exit(kExitFailure);
}

// Each entry refused at start-up says why; a list of many faulty entries
// logs a bounded number of lines.
void LogListProblems(const std::vector<core::SettingProblem>& problems) {
  constexpr size_t kLoggedProblems = 100;
  for (size_t i = 0; i < problems.size() && i < kLoggedProblems; ++i) {
    const core::SettingProblem& problem = problems[i];
    if (problem.severity == core::Severity::kError) {
      log::Log().Errorc([&] { return "list entry refused: " + core::Describe(problem); });
    } else {
      log::Log().Warningc([&] { return core::Describe(problem); });
    }
  }
  if (problems.size() > kLoggedProblems) {
    log::Log().Errorc([&] {
      return fmt::format("{} more problems in the log-file list not shown",
                         problems.size() - kLoggedProblems);
    });
  }
}

log::Settings LogSettings() {
  log::Settings settings;
  settings.log_level = Conf().Get("log_level");
  settings.log_file = Conf().Get("log_file");
  settings.enable_log_rotate = Conf().Get("enable_log_rotate");
  settings.log_rotate_size = Conf().Get("log_rotate_size");
  settings.log_rotate_keep = Conf().Get("log_rotate_keep");
  return settings;
}

// The checks only a reporter knows, for the list loader, a reload and the
// configuration check alike.
void AddReporterChecks() {
  core::AddReporterValidator("kafka", [](const nlohmann::json& entry, core::ProblemList& problems) {
    const std::string file = entry.value("file_name", "");
    const std::string prefix = "file '" + file + "': ";
    for (std::string problem :
         reporters::KafkaSettingsProblems(file, utils::HashTable(entry, problems.references()))) {
      if (problem.starts_with(prefix)) problem.erase(0, prefix.size());
      problems.Error("", std::move(problem));
    }
  });
  core::AddReporterKeys("kafka", reporters::KafkaEntryKeys());
}

// Every followed file holds a descriptor; a service's default soft limit
// (often 1,024) would refuse files that the hard limit allows. What the
// limit allows beyond the agent's own needs is the followed files' budget.
void RaiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  if (limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::getrlimit(RLIMIT_NOFILE, &limit);
  }
  if (limit.rlim_cur != RLIM_INFINITY) {
    tail::Descriptors().SetLimit(tail::FollowerShare(static_cast<size_t>(limit.rlim_cur)));
  }
}

}  // namespace

cpu_set_t FirstProcessors(const cpu_set_t& allowed, int count) {
  cpu_set_t chosen;
  CPU_ZERO(&chosen);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &chosen);
      ++taken;
    }
  }
  return chosen;
}

void LimitProcessors(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t chosen = FirstProcessors(allowed, count);
  ::sched_setaffinity(0, sizeof chosen, &chosen);
}

Agent::Agent() = default;
Agent::~Agent() = default;

int Agent::Run(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and only
  // the signal watcher receives these signals.
  BlockWatchedSignals();
  if (std::optional<int> exit = InitProcess(argc > 0 ? argv[0] : "")) return *exit;

  // At most two of the agent's threads run on processors at the same moment.
  // Set before any thread starts, so that every thread inherits it.
  LimitProcessors(2);
  RaiseDescriptorLimit();
  AddReporterChecks();
  Result<CommandLine> command_line =
      ParseCommandLine(std::vector<std::string>(argv + std::min(argc, 1), argv + argc));
  std::string program = std::filesystem::path(argc > 0 ? argv[0] : "vorpel").filename();
  if (!command_line.ok()) {
    PrintLine(stderr, command_line.message());
    std::fputs(Usage(program).c_str(), stderr);
    return kExitStop;
  }
  if (command_line->help) {
    std::fputs(Usage(program).c_str(), stderr);
    return kExitOk;
  }
  if (command_line->version) {
    PrintLine(stdout, VersionLine());
    return kExitOk;
  }
  if (command_line->check_config) {
    return CheckConfig({command_line->conf_path, command_line->strict}, Process().home_path,
                       stdout);
  }
  if (std::optional<int> exit = LoadGlobalConfig(command_line->conf_path)) return *exit;
  if (std::optional<int> exit = OpenStore()) return *exit;
  log::Init(LogSettings());
  log::Log().Info("start vorpel.");
  LogConfigurationWarnings();
  LogStoreLosses();
  if (std::optional<int> exit = LoadLogFileSet()) return *exit;
  StartPipelines();

  control_ = std::make_unique<core::http::ControlPlane>(*store_, log_files_config_, *log_files_,
                                                        std::move(list_document_));
  if (Status s = control_->ListenHttp(ControlListenerFailed); !s.ok()) {
    log::Log().Criticalc([&] { return fmt::format("failed to listen http port: {}", s.message()); });
    log::Close();
    return kExitFailure;
  }
  if (Status s = signal_watcher_.Start(); !s.ok()) {
    log::Log().Criticalc([&] { return fmt::format("cannot watch signals: {}", s.message()); });
    log::Close();
    return kExitFailure;
  }
  control_->ServeDebugPort();
  // The main thread runs the reloads a hangup asks for, as a request's
  // thread runs those of POST /reload.
  while (signal_watcher_.WaitForRequest() == SignalRequest::kReload) control_->ReloadOnSignal();
  signal_watcher_.Stop();
  return OrderlyStop();
}

std::optional<int> Agent::InitProcess(const char* argv0) {
  Process().hostname = core::LookUpHostname();
  Result<std::string> executable = LookPath(argv0);
  if (!executable.ok()) {
    PrintLine(stdout, fmt::format("can't look path: {}", executable.message()));
    return kExitFailure;
  }
  Result<std::string> absolute = AbsolutePath(*executable);
  if (!absolute.ok()) {
    PrintLine(stdout, fmt::format("can't look abs path: {}", absolute.message()));
    return kExitFailure;
  }
  Process().home_path = std::filesystem::path(*absolute).parent_path().string();
  return std::nullopt;
}

std::optional<int> Agent::LoadGlobalConfig(const std::string& conf_path) {
  std::string path = core::ConfigFilePath(conf_path, Process().home_path);
  if (Status s = Conf().Parse(path); !s.ok()) {
    PrintLine(stdout, "FATAL ERROR: load config failed." + s.message());
    return kExitFailure;
  }
  std::vector<core::SettingProblem> problems =
      core::ExpandConfiguration(Conf(), path, core::ConfigurationRules());
  core::FillDefaults(Conf());
  for (core::SettingProblem& problem : core::ValidateConfiguration(Conf(), path)) {
    problems.push_back(std::move(problem));
  }
  // Set before anything is printed and before any thread starts; a value
  // that is not a target stops the start below.
  utils::SetConsoleTarget(
      utils::ParseConsoleTarget(Conf().Get("console_log")).value_or(utils::ConsoleTarget::kStdout));
  Process().secret_dir = Conf().Get("secret_dir");
  // A value that cannot be used stops the start here, before it could size
  // or time anything; values that are only read as missing are logged later.
  for (core::SettingProblem& problem : problems) {
    if (problem.severity == core::Severity::kError) {
      PrintStartFailure("FATAL ERROR: invalid setting: " + core::Describe(problem));
      return kExitFailure;
    }
    config_warnings_.push_back(std::move(problem));
  }
  Process().zarn_ip = core::ZarnIP();
  if (Status s = core::GetZKHostAndProdType(Conf(), Process()); !s.ok()) {
    StopWithMessage(s.message());
  }
  return std::nullopt;
}

std::optional<int> Agent::OpenStore() {
  std::optional<std::string> data_store_path;
  if (Conf().Has("data_store_path")) data_store_path = Conf().Get("data_store_path");
  auto store = core::LoadLevelDB(data_store_path, Process().home_path);
  if (!store.ok()) {
    // The diagnostic log does not exist yet: the store's own text goes to the console.
    PrintStartFailure(store.message());
    return kExitStore;
  }
  store_ = std::move(*store);
  return std::nullopt;
}

void Agent::LogConfigurationWarnings() {
  for (const core::SettingProblem& problem : config_warnings_) {
    log::Log().Warningc([&] { return core::Describe(problem); });
  }
  config_warnings_.clear();
}

void Agent::LogStoreLosses() {
  for (const std::string& loss : store_->TakeRecoveryLosses()) {
    log::Log().Errorc([&] {
      return fmt::format(
          "state store recovered with loss: {}; offsets saved there are lost (their files resume "
          "from an earlier saved offset, or from their end when there is none)",
          loss);
    });
  }
}

std::optional<int> Agent::LoadLogFileSet() {
  // An operator may keep the list in a file of its own instead of the one the
  // configuration service last sent; offsets stay in the store either way.
  std::string list_file = Conf().Get("logfiles_config_file");
  Result<std::string> document =
      list_file.empty() ? Result<std::string>(store_->GetBytes(core::kLogfilesConfigKey))
                        : core::ReadFileListFile(list_file);
  // A list stored by an earlier version may hold entries that are refused
  // now: those are left out, so that one of them cannot stop every start.
  Result<core::LoadedFileList> loaded =
      document.ok() ? core::LoadFileList(*document, core::RefusedEntries::kSkipEntry,
                                         list_file.empty() ? "stored log-file list" : list_file)
                    : Result<core::LoadedFileList>(document.status());
  if (!loaded.ok()) {
    if (list_file.empty()) {
      log::Log().Errorc(
          [&] { return fmt::format("load config from levedb failed: {}", loaded.message()); });
    } else {
      log::Log().Errorc([&] {
        return fmt::format("load log file list from {} failed: {}", list_file, loaded.message());
      });
    }
    log::Close();
    return kExitFailure;
  }
  LogListProblems(loaded->problems);
  log_files_config_ = std::move(loaded->set);
  // "/get_info" shows the list followed; the store's is not the one in use.
  if (!list_file.empty()) list_document_ = std::move(document).value();
  return std::nullopt;
}

// A number, or 0 (no cap of the agent's own) when missing or not one.
size_t Agent::InotifyMaxWatches() {
  const std::string value = Conf().Get("inotify_max_watches");
  size_t watches = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), watches);
  if (error != std::errc() || end != value.data() + value.size()) {
    if (!value.empty()) {
      const std::optional<std::string> written = Conf().Written("inotify_max_watches");
      static_cast<void>(log::Log().Warn(
          fmt::format("inotify_max_watches: not a number: {}; no cap is set",
                      written ? utils::ReferenceShown(*written) : "'" + value + "'")));
    }
    return 0;
  }
  return watches;
}

// Every pipeline of the loaded set is created before the first one starts;
// one that cannot be created stops the agent.
void Agent::StartPipelines() {
  core::logfile::PipelineContext context;
  context.host = Process().hostname;
  context.zarn_ip = Process().zarn_ip;
  context.prod_type = Process().prod_type;
  context.store = store_.get();
  context.engine_options.max_watches = InotifyMaxWatches();
  // A bad value was reported when the configuration was read.
  context.engine_options.max_listened_directories =
      static_cast<size_t>(core::MaxWatches(Conf()).value_or(core::kDefaultMaxWatches));
  // Both were checked when the configuration was read.
  if (Conf().Has("delivery")) {
    context.delivery = core::logfile::ParseDeliveryMode(Conf().Get("delivery"))
                           .value_or(core::logfile::DeliveryMode::kBestEffort);
  }
  context.stop_timeout = std::chrono::seconds(
      core::StopTimeoutSeconds(Conf()).value_or(core::kDefaultStopTimeoutSeconds));
  context.abandon_shared_outputs = [] { utils::StandardOutput().Abandon(); };
  stdout_writer_ = std::make_unique<reporters::StdoutWriter>();
  context.make_reporter = [shared = core::logfile::ReporterContext{
                               Process().zk_host, reporters_stop_.get_token(),
                               stdout_writer_.get()}](const std::string& file,
                                                      const core::FileSettings& settings,
                                                      reporters::Environment environment) {
    return core::logfile::NewReporter(file, settings, shared, std::move(environment));
  };
  log_files_ = std::make_unique<core::logfile::LogFiles>(std::move(context));
  if (Status s = log_files_->Create(log_files_config_); !s.ok()) {
    StopWithMessage(fmt::format("can't connect to: {}", s.message()));
  }
  log_files_->StartAll();
}

int Agent::OrderlyStop() {
  // Every pipeline is closed and waited for here, before the store closes, so
  // that each one's last batch is delivered and its final offset saved.
  // A reload in progress finishes first; later ones are refused, so nothing
  // replaces the pipelines while they are stopped here.
  control_->BlockReloads();
  reporters_stop_.request_stop();
  log_files_->StopAll();
  stdout_writer_->Stop();
  control_->Stop();
  if (Status s = store_->Close(); !s.ok()) {
    log::Log().Errorc([&] { return fmt::format("close the state store: {}", s.message()); });
  }
  log::Log().Info("shut down vorpel.");
  // The process ends no sooner than one second after the last pipeline finished.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  log::Close();
  return kExitOk;
}

}  // namespace vorpel::agent
