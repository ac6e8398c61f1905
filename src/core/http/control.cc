// The control routes: "/get_info" and "/config_update_check" with the reload.
#include "core/http/control.h"

#include <algorithm>
#include <cctype>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config/config.h"
#include "log/log.h"

namespace vorpel::core::http {
namespace {

// True when the body is an "application/x-www-form-urlencoded" form; the
// media type is compared without its parameters and without regard to case.
bool IsUrlEncodedForm(const httplib::Request& req) {
  std::string type = req.get_header_value("Content-Type");
  type = type.substr(0, type.find(';'));
  type.erase(std::remove_if(type.begin(), type.end(), [](unsigned char c) { return std::isspace(c); }),
             type.end());
  std::transform(type.begin(), type.end(), type.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return type == "application/x-www-form-urlencoded";
}

bool FindParam(const std::string& text, const std::string& name, std::string& value) {
  httplib::Params params;
  httplib::detail::parse_query_text(text, params);
  const auto it = params.find(name);
  if (it == params.end()) return false;
  value = it->second;
  return true;
}

// 200 with the outcome of a reload of the standalone list and what it changed.
void ReturnChanges(httplib::Response& res, std::string_view message, const ListChanges& changes) {
  const nlohmann::ordered_json body = {{"status", "ok"},
                                       {"msg", message},
                                       {"added", changes.added},
                                       {"removed", changes.removed},
                                       {"changed", changes.changed}};
  res.status = 200;
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                  kJsonContentType);
}

}  // namespace

ListChanges CompareLists(const LogFileSet& before, const LogFileSet& after) {
  ListChanges changes;
  auto old_entry = before.entries().begin();
  auto new_entry = after.entries().begin();
  // Both are ordered by file name: one merge pass.
  while (old_entry != before.entries().end() || new_entry != after.entries().end()) {
    if (new_entry == after.entries().end() ||
        (old_entry != before.entries().end() && old_entry->first < new_entry->first)) {
      changes.removed.push_back(old_entry->first);
      ++old_entry;
    } else if (old_entry == before.entries().end() || new_entry->first < old_entry->first) {
      changes.added.push_back(new_entry->first);
      ++new_entry;
    } else {
      if (old_entry->second->Snapshot() != new_entry->second->Snapshot()) {
        changes.changed.push_back(new_entry->first);
      }
      ++old_entry;
      ++new_entry;
    }
  }
  // A refused entry ran nothing, but the list named it: one taken out of the
  // list is a change, so that the refusal goes too.
  for (const RefusedEntry& refused : before.refused()) {
    const bool named =
        after.Find(refused.file_name) != nullptr ||
        std::any_of(after.refused().begin(), after.refused().end(),
                    [&](const RefusedEntry& e) { return e.file_name == refused.file_name; });
    if (!named) changes.removed.push_back(refused.file_name);
  }
  std::sort(changes.removed.begin(), changes.removed.end());
  return changes;
}

std::string FormValue(const httplib::Request& req, const std::string& name) {
  std::string value;
  if (IsUrlEncodedForm(req) && FindParam(req.body, name, value)) return value;
  // cpp-httplib merges the query and the body into req.params with the
  // query first; the body must win, so the query is read from the target.
  const size_t query = req.target.find('?');
  if (query != std::string::npos && FindParam(req.target.substr(query + 1), name, value)) {
    return value;
  }
  const auto [first, last] = req.files.equal_range(name);
  for (auto part = first; part != last; ++part) {
    if (part->second.filename.empty()) return part->second.content;
  }
  return "";
}

Result<std::map<std::string, std::string>> ParseParams(std::string_view text) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Status::Error(e.what());
  }
  std::map<std::string, std::string> params;
  if (parsed.is_null()) return params;
  if (!parsed.is_object()) {
    return Status::Error(fmt::format("params is a JSON {}, not an object", parsed.type_name()));
  }
  for (const auto& [name, value] : parsed.items()) {
    // A null member reads as empty text, as null reads as an empty object.
    if (value.is_null()) {
      params[name] = "";
      continue;
    }
    if (!value.is_string()) {
      return Status::Error(
          fmt::format("member \"{}\" is a JSON {}, not a text", name, value.type_name()));
    }
    params[name] = value.get<std::string>();
  }
  return params;
}

void Control::Register(HandlerTable& table) {
  table.Handle("GET", "/get_info",
               [this](const httplib::Request& req, httplib::Response& res) { GetInfo(req, res); });
  table.Handle("POST", "/config_update_check",
               [this](const httplib::Request& req, httplib::Response& res) {
                 ConfigUpdateCheck(req, res);
               });
  table.Handle("POST", "/reload",
               [this](const httplib::Request& req, httplib::Response& res) { ReloadListFile(req, res); });
  table.Handle("GET", "/health",
               [this](const httplib::Request& req, httplib::Response& res) { Health(req, res); });
  table.Handle("GET", "/ready",
               [this](const httplib::Request& req, httplib::Response& res) { Ready(req, res); });
}

void Control::GetInfo(const httplib::Request&, httplib::Response& res) {
  // No lock: a reload in progress may show the old document with the new
  // checksum or the reverse.
  res.status = 200;
  res.set_content(EncodeInfo(agent_.StoredDocument(), agent_.StoredChecksum()), kTextContentType);
}

void Control::ConfigUpdateCheck(const httplib::Request& req, httplib::Response& res) {
  // A standalone agent never asks the service for its list: anyone on the
  // host could otherwise serve one on the service's port and have the agent,
  // as root, read and ship whatever that list names.
  if (!agent_.ListFilePath().empty()) {
    ReturnErr(res, 409, kStandaloneRefusal);
    return;
  }
  std::lock_guard lock(update_lock_);
  if (reloads_blocked_) {
    ReturnErr(res, 503, "agent is stopping.");
    return;
  }
  const auto params = ParseParams(FormValue(req, "params"));
  if (!params.ok()) {
    const Status invalid = log::Log().Error(fmt::format("info msg invalid: {}", params.message()));
    ReturnErr(res, 400, invalid.message());
    return;
  }
  const auto announced = params->find("logfile_global_sum");
  const std::string checksum = announced == params->end() ? "" : announced->second;
  if (checksum == agent_.StoredChecksum()) {
    ReturnOk(res, "nothing to do.");
    return;
  }
  log::Log().Debugc([] { return std::string("logfile_global_sum not matched. will update config."); });
  Reload(checksum, res);
}

void Control::Reload(const std::string& checksum, httplib::Response& res) {
  const ReloadOutcome outcome = ReloadFromService(checksum);
  if (outcome.status == 200) {
    ReturnOk(res, outcome.message);
  } else {
    ReturnErr(res, outcome.status, outcome.message);
  }
}

Control::ReloadOutcome Control::ReloadFromService(const std::string& checksum) {
  // Until the new set is loaded nothing has changed; a failure up to the
  // store leaves the set, the store and the pipelines as they were.
  const auto document = agent_.FetchList();
  if (!document.ok()) return {500, document.message()};
  if (Status loaded = agent_.LoadList(*document); !loaded.ok()) return {500, loaded.message()};
  if (Status stored = agent_.StoreList(*document, checksum); !stored.ok()) {
    agent_.RestorePreviousList();
    log::Log().Errorc([&] { return fmt::format("store log-file list failed: {}", stored.message()); });
    return {500, stored.message()};
  }

  agent_.StopPipelines();
  Status started = agent_.StartPipelines();
  pipelines_changed_();
  if (!started.ok()) {
    // The files that could be created run; forgetting the checksum makes the
    // next announcement retry the rest instead of answering "nothing to do.".
    const Status failed = log::Log().Error(fmt::format("can't connect to: {}", started.message()));
    if (Status forgot = agent_.ForgetChecksum(); !forgot.ok()) {
      log::Log().Errorc(
          [&] { return fmt::format("forget logfile_global_sum failed: {}", forgot.message()); });
    }
    return {500, failed.message()};
  }
  return {200, "update succeed."};
}

void Control::ReloadListFile(const httplib::Request&, httplib::Response& res) {
  std::lock_guard lock(update_lock_);
  if (reloads_blocked_) {
    ReturnErr(res, 503, "agent is stopping.", kJsonContentType);
    return;
  }
  if (agent_.ListFilePath().empty()) {
    ReturnErr(res, 400,
              "logfiles_config_file is not set: the list comes from the configuration service.",
              kJsonContentType);
    return;
  }
  const ReloadOutcome outcome = ReloadFromFile();
  if (outcome.status == 200) {
    ReturnChanges(res, outcome.message, outcome.changes);
  } else {
    ReturnErr(res, outcome.status, outcome.message, kJsonContentType);
  }
}

Control::ReloadOutcome Control::ReloadFromFile() {
  const std::string path = agent_.ListFilePath();
  const auto changes = agent_.LoadListFile();
  if (!changes.ok()) {
    // The set loaded at the last start or reload stays, and so do its pipelines.
    const Status failed =
        log::Log().Error(fmt::format("reload log file list from {} failed: {}", path, changes.message()));
    return {500, failed.message()};
  }
  // Entries that could not start are tried again even when the list is the
  // same: what kept them from starting may have been put right.
  const auto could_not_start = [this] {
    const auto refused = agent_.Refused();
    return std::any_of(refused.begin(), refused.end(),
                       [](const RefusedEntry& e) { return e.reason == logfile::kStartFailed; });
  };
  if (changes->empty() && !could_not_start()) {
    agent_.RestorePreviousList();
    return {200, "nothing to do.", *changes};
  }
  log::Log().Infoc([&] {
    return fmt::format("reload log file list from {}: {} added, {} removed, {} changed", path,
                       changes->added.size(), changes->removed.size(), changes->changed.size());
  });
  // Unchanged files go on being read without a gap.
  Status started = agent_.ReplacePipelines();
  pipelines_changed_();
  if (!started.ok()) {
    // As after a service reload: the files that could be created run, and
    // the next reload tries the rest again.
    const Status failed = log::Log().Error(fmt::format("can't connect to: {}", started.message()));
    return {500, failed.message(), *changes};
  }
  return {200, "reload succeed.", *changes};
}

void Control::ReloadOnSignal() {
  std::lock_guard lock(update_lock_);
  // The stop that blocked reloads is under way: it outranks the reload.
  if (reloads_blocked_) return;
  const bool standalone = !agent_.ListFilePath().empty();
  // The service's checksum of what it sends is not known here; the stored one
  // is forgotten, so that its next announcement, whatever it is, reloads.
  const ReloadOutcome outcome = standalone ? ReloadFromFile() : ReloadFromService("");
  const std::string line =
      fmt::format("reload on hangup of the {}: {}",
                  standalone ? "log-file list file" : "configuration service's list",
                  outcome.message);
  if (outcome.status == 200) {
    log::Log().Info(line);
  } else {
    static_cast<void>(log::Log().Error(line));
  }
}

void Control::Health(const httplib::Request&, httplib::Response& res) {
  if (stopping_) {
    ReturnErr(res, 503, "agent is stopping.", kJsonContentType);
    return;
  }
  ReturnOk(res, "alive.", kJsonContentType);
}

void Control::Ready(const httplib::Request&, httplib::Response& res) {
  if (stopping_) {
    ReturnErr(res, 503, "agent is stopping.", kJsonContentType);
    return;
  }
  nlohmann::ordered_json not_ready = nlohmann::ordered_json::array();
  for (const PipelineStats& s : agent_.Stats()) {
    // A missing file is expected to appear, unless its directory is missing too.
    const bool ready = s.state == logfile::kStateFollowing ||
                       (s.state == logfile::kStateWaiting && !s.directory_missing);
    if (ready) continue;
    not_ready.push_back({{"file_name", s.file_name}, {"state", s.state}, {"reason", s.state_reason}});
    if (!s.pattern.empty()) not_ready.back()["pattern"] = s.pattern;
  }
  for (const RefusedEntry& refused : agent_.Refused()) {
    not_ready.push_back({{"file_name", refused.file_name},
                         {"state", logfile::kStateRefused},
                         {"reason", refused.message},
                         {"code", refused.reason}});
  }
  for (const PatternStats& pattern : agent_.Patterns()) {
    if (!pattern.Degraded()) continue;
    not_ready.push_back({{"file_name", pattern.pattern},
                         {"state", logfile::kStateDegraded},
                         {"reason", logfile::DegradedReason(pattern)},
                         {"code", logfile::kMaxFilesReached},
                         {"pattern", pattern.pattern},
                         {"files_followed", pattern.files_followed},
                         {"matches_not_followed", pattern.matches_not_followed}});
  }
  if (not_ready.empty()) {
    ReturnOk(res, "ready.", kJsonContentType);
    return;
  }
  nlohmann::ordered_json body = {{"status", "err"}, {"msg", "not ready."}, {"files", std::move(not_ready)}};
  res.status = 503;
  res.set_header("X-Content-Type-Options", "nosniff");
  // File names need not be UTF-8: replace rather than fail.
  res.set_content(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                  kJsonContentType);
}

void Control::BlockReloads() {
  // Health and readiness show the stop at once, before a reload in progress ends.
  stopping_ = true;
  std::lock_guard lock(update_lock_);
  reloads_blocked_ = true;
}

}  // namespace vorpel::core::http
