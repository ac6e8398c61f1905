// The control plane wired to the running agent: its state store, log-file set
// and pipelines.
#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "config/config.h"
#include "core/config/config.h"
#include "core/http/client.h"
#include "core/http/control.h"
#include "core/leveldb/leveldb.h"
#include "core/logfile/logfile.h"

namespace vorpel::core::http {

// Connects the control and debug endpoints to the agent's store, log-file set and pipelines. A new
// list is parsed first and only then swapped in by MakeCurrent, which keeps the replaced one so
// that RestorePreviousList can bring it back. Stopping or replacing the pipelines drops that copy,
// so a restore has to come before either. The document and refused entries shown to callers are
// guarded by shown_mu_, while set_ is changed outside that lock. ControlPlane registers its routes
// in one table, which both listeners serve.
RunningAgent::RunningAgent(DatabaseStruct& store, LogFileSet& set, logfile::LogFiles& pipelines,
                           std::string list_document)
    : store_(store),
      set_(set),
      pipelines_(pipelines),
      list_document_(std::move(list_document)),
      refused_(set.refused()) {}

RunningAgent::~RunningAgent() = default;

std::string RunningAgent::StoredDocument() {
  // With a list file configured the document is answered from memory, under the lock because a
  // reload may be swapping it; otherwise the state store holds it.
  if (!ListFilePath().empty()) {
    std::lock_guard lock(shown_mu_);
    return list_document_;
  }
  return store_.GetBytes(kLogfilesConfigKey);
}

std::string RunningAgent::StoredChecksum() { return store_.Get(kLogfileGlobalSumKey); }

Result<std::string> RunningAgent::FetchList() {
  const auto& conf = config::Conf();
  return GetConfigFromServer(conf.Get("config_api"), Process().hostname, conf.Get("tavi_auth_user"),
                             conf.Get("tavi_auth_token"));
}

Status RunningAgent::LoadList(const std::string& document) {
  // A refused document yields no set, so the current one simply stays. The
  // reader's complaint may quote the service's answer, which may echo the
  // request and its token.
  Result<LogFileSet> loaded = LoadFileListFromJson(document);
  if (!loaded.ok()) {
    return Status::Error(HideToken(loaded.message(), config::Conf().Get("tavi_auth_token")));
  }
  // The empty text stands in for the document, which StoredDocument reads from the store when no
  // list file is set.
  MakeCurrent(std::move(loaded).value(), "");
  return Status::OK();
}

// Works once per swap: the exchange empties previous_, so a second call returns at the check. The
// state store is not touched.
void RunningAgent::RestorePreviousList() {
  if (!previous_) return;
  set_ = std::move(*std::exchange(previous_, nullptr));
  std::lock_guard lock(shown_mu_);
  list_document_ = std::move(previous_document_);
  refused_ = set_.refused();
}

void RunningAgent::MakeCurrent(LogFileSet set, std::string document) {
  // The inner exchange puts the new set in place and hands back the old one. Only one generation
  // is kept: after loading A, B and C in turn, a restore gives B.
  previous_ = std::make_unique<LogFileSet>(std::exchange(set_, std::move(set)));
  std::lock_guard lock(shown_mu_);
  previous_document_ = std::exchange(list_document_, std::move(document));
  refused_ = set_.refused();
}

std::string RunningAgent::ListFilePath() { return config::Conf().Get("logfiles_config_file"); }

Result<ListChanges> RunningAgent::LoadListFile() {
  Result<std::string> document = ReadFileListFile(ListFilePath());
  if (!document.ok()) return document.status();
  Result<LogFileSet> loaded = LoadFileListFromJson(*document);
  if (!loaded.ok()) return loaded.status();
  // Compared before MakeCurrent, which overwrites set_ and moves the loaded set away.
  ListChanges changes = CompareLists(set_, *loaded);
  MakeCurrent(std::move(loaded).value(), std::move(document).value());
  return changes;
}

Status RunningAgent::StoreList(const std::string& document, const std::string& checksum) {
  store_.PutBytes(kLogfilesConfigKey, document);
  // Written after the document, so a stop between the two writes cannot leave the new checksum
  // beside the old document.
  store_.Put(kLogfileGlobalSumKey, checksum);
  return Status::OK();
}

Status RunningAgent::ForgetChecksum() {
  store_.Put(kLogfileGlobalSumKey, "");
  return Status::OK();
}

void RunningAgent::StopPipelines() {
  previous_.reset();
  previous_document_.clear();
  pipelines_.StopAll();
}

Status RunningAgent::StartPipelines() {
  Status created = pipelines_.Create(set_);
  // Runs even when Create reports an error, so that one failure does not hold back the other
  // pipelines; the error is still returned.
  pipelines_.StartAll();
  return created;
}

Status RunningAgent::ReplacePipelines() {
  previous_.reset();
  previous_document_.clear();
  return pipelines_.Replace(set_);
}

std::vector<PipelineStats> RunningAgent::Stats() { return pipelines_.Stats(); }

// The list's refused entries, then those whose pipeline could not start.
std::vector<RefusedEntry> RunningAgent::Refused() {
  // Fetched before shown_mu_ is taken, so the lock is not held during the call into the pipelines.
  std::vector<RefusedEntry> refused = pipelines_.NotStarted();
  std::lock_guard lock(shown_mu_);
  refused.insert(refused.begin(), refused_.begin(), refused_.end());
  // Stability keeps a list refusal ahead of a start failure for the same file: list {b} and not
  // started {a, b} give a, b (list), b (start).
  std::stable_sort(refused.begin(), refused.end(),
                   [](const RefusedEntry& a, const RefusedEntry& b) { return a.file_name < b.file_name; });
  return refused;
}

std::vector<PatternStats> RunningAgent::Patterns() { return pipelines_.Patterns(); }

ControlPlane::ControlPlane(DatabaseStruct& store, LogFileSet& set, logfile::LogFiles& pipelines,
                           std::string list_document)
    : agent_(store, set, pipelines, std::move(list_document)),
      control_(agent_, [this] { debug_pages_.ExpirePages(); }),
      debug_pages_([this] { return agent_.Stats(); }, AgentVersion(), engine::RealClock(),
                   [this] { return agent_.Refused(); }, [this] { return agent_.Patterns(); }) {
  control_.Register(table_);
  debug_pages_.Register(table_);
}

ControlPlane::~ControlPlane() { Stop(); }

Status ControlPlane::ListenHttp(std::function<void(const Status&)> on_failure) {
  const auto& conf = config::Conf();
  auto listener = std::make_unique<Listener>(table_);
  if (Status bound = listener->Bind(conf.Get("listen") + ":" + conf.Get("port")); !bound.ok()) {
    return bound;
  }
  listener->Start(std::move(on_failure));
  // Kept only once bound and started; after a failed bind the local listener is destroyed and the
  // member stays as it was.
  control_listener_ = std::move(listener);
  return Status::OK();
}

void ControlPlane::ServeDebugPort() {
  std::string address = config::Conf().Get("debug_listen");
  if (address.empty()) address = kDefaultDebugAddress;
  // The qualifier is needed because this method's own name hides the free function.
  debug_listener_ = http::ServeDebugPort(table_, address);
}

void ControlPlane::BlockReloads() { control_.BlockReloads(); }

void ControlPlane::ReloadOnSignal() { control_.ReloadOnSignal(); }

// The destructor calls this again after an explicit stop, so each part may be stopped twice.
// Either listener may be null if it was never opened.
void ControlPlane::Stop() {
  debug_pages_.Stop();
  if (control_listener_) control_listener_->Stop();
  if (debug_listener_) debug_listener_->Stop();
}

}  // namespace vorpel::core::http
