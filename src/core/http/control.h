// The agent's control surface: one handler table served on two HTTP listeners
// (the control listener on "listen":"port" and the debug listener), the
// "/get_info", "/config_update_check" and "/reload" routes with the reloads
// they trigger, health and readiness, the Prometheus metrics, and the debug
// pages (CPU profile, live per-file counters).
//
// Threads: each Listener owns one accept thread and one thread per open
// connection (up to ListenerLimits::max_connections); Listener::Stop closes
// the listening socket, ends idle connections and joins them all, letting a
// request in progress finish first. Requests run on their connection's
// thread. A reload runs on the thread of its request and holds the update
// lock of its Control for its whole length; Control::BlockReloads lets the
// orderly stop wait for a running reload and keeps later ones from starting.
// DebugPages owns one more thread, its PageRenderer's, which renders the
// large pages; DebugPages::Stop (or its destructor) joins it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <httplib.h>

#include "core/logfile/stats.h"
#include "engine/clock.h"
#include "utils/status.h"

namespace vorpel::core {
class DatabaseStruct;
class LogFileSet;
namespace logfile {
class LogFiles;
}
}  // namespace vorpel::core

namespace vorpel::core::http {

// ---------------------------------------------------------------------------
// Answers

inline constexpr char kTextContentType[] = "text/plain; charset=utf-8";
// The JSON answers of the routes the agent adds ("/health", "/ready",
// "/reload", the debug pages); "/get_info" and "/config_update_check" keep
// kTextContentType, which the configuration service expects.
inline constexpr char kJsonContentType[] = "application/json";

// `{"status": "<status>", "msg": "<message>"}`: the message's quotation marks,
// reverse solidi and control characters are escaped, everything else stands.
std::string StatusBody(std::string_view status, std::string_view message);
// 200 with the success body, no line feed after it.
void ReturnOk(httplib::Response& res, std::string_view message,
              const char* content_type = kTextContentType);
// `code` with the failure body and a line feed, marked nosniff.
void ReturnErr(httplib::Response& res, int code, std::string_view message,
               const char* content_type = kTextContentType);
// 404 "404 page not found\n", marked nosniff.
void ReturnNotFound(httplib::Response& res);

// ---------------------------------------------------------------------------
// Handler table

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

// Routes by the exact method and the whole path (the query string is not part
// of it); anything else answers 404. Filled before the listeners start and
// only read afterwards, so serving needs no lock.
class HandlerTable {
 public:
  void Handle(std::string method, std::string path, Handler handler);
  void Serve(const httplib::Request& req, httplib::Response& res) const;

 private:
  std::map<std::pair<std::string, std::string>, Handler> routes_;
};

// Sends every request of `server` to `table`, and gives the requests the
// server refuses before routing a clear answer.
void MountTable(httplib::Server& server, const HandlerTable& table);

// ---------------------------------------------------------------------------
// Listeners

// What one listener gives a client. A local client may be hostile or broken;
// these bounds keep any one of them from taking the memory or the workers
// that a reload needs.
struct ListenerLimits {
  // Connections served at once, one thread each; the next is answered 503
  // and closed at once.
  size_t max_connections = 256;
  // The request line and the headers together, and how many lines they take.
  size_t max_head_bytes = 64 * 1024;
  size_t max_head_lines = 100;
  size_t max_body_bytes = 64 * 1024;
  // How long a connection may wait before its next request begins.
  std::chrono::milliseconds idle_timeout{5000};
  // How long a request may take to arrive once its first byte has, whatever
  // the pace of its bytes.
  std::chrono::milliseconds request_timeout{10000};
  // How long writing one answer may take.
  std::chrono::milliseconds write_timeout{5000};
  size_t keep_alive_requests = 100;
  // The clock the deadlines above are kept on.
  engine::Clock* clock = &engine::RealClock();
};

// One HTTP server on one address, serving a table on a thread of its own.
class Listener {
 public:
  explicit Listener(const HandlerTable& table, ListenerLimits limits = {});
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  ~Listener();

  // Takes "host:port" (split at the last colon); an empty host is every
  // interface, which is logged as a warning. The error names the address and
  // the system's reason.
  Status Bind(const std::string& address);
  // Serves until Stop. If the server ends by itself, `on_failure` runs on the
  // listener's thread with the reason.
  void Start(std::function<void(const Status&)> on_failure = {});
  // Stops serving and joins every thread; in-flight requests finish first.
  void Stop();
  int port() const { return port_; }
  // "host:port" as bound, with the port the system chose for port 0.
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int port_ = -1;
  std::string address_;
};

// The debug listener's address when "debug_listen" is absent: loopback only,
// because the table it serves can trigger reloads and show the file list.
inline constexpr char kDefaultDebugAddress[] = "127.0.0.1:6060";

// Starts serving `table` on `address` and then prints "listening debug:
// <host:port>" on standard output with the address actually bound. A listener
// that cannot be set up prints nothing, logs why at warning level, returns
// nullptr, and the agent runs on without it.
std::unique_ptr<Listener> ServeDebugPort(const HandlerTable& table, const std::string& address);

// ---------------------------------------------------------------------------
// Encoding

// Appends `text` as a JSON string the way "/get_info" writes texts: "<", ">",
// "&", U+2028 and U+2029 escaped as \uXXXX, invalid UTF-8 as \ufffd.
void AppendInfoString(std::string& out, std::string_view text);
// Appends a number in its shortest round-trip form: plain decimal for
// magnitudes from 1e-6 up to but excluding 1e21 (and zero), exponent form outside.
void AppendInfoNumber(std::string& out, double value);
// The information document for a stored log-file list and checksum:
// {"logfile_global_sum":...,"data":{"flag":...,"list":...}}, members of every
// object inside "list" in ascending byte order of their names.
std::string EncodeInfo(std::string_view stored_document, std::string_view stored_checksum);

// ---------------------------------------------------------------------------
// Requests

// The form field `name`: from a URL-encoded body, else the query string, else
// a multipart body (a part without a file name). Empty when absent.
std::string FormValue(const httplib::Request& req, const std::string& name);
// Reads "params": a JSON object whose members are all texts; null counts as
// an empty object and a null member as empty text. The error is the reason
// it is not.
Result<std::map<std::string, std::string>> ParseParams(std::string_view text);

// ---------------------------------------------------------------------------
// Reload

// Live counters of one followed file, for the debug pages.
using PipelineStats = logfile::LogFileStats;
using logfile::PatternStats;
using logfile::RefusedEntry;

// What a reload of the standalone list changes, by file name.
struct ListChanges {
  std::vector<std::string> added;
  std::vector<std::string> removed;
  std::vector<std::string> changed;  // same file, other settings
  bool empty() const { return added.empty() && removed.empty() && changed.empty(); }
};

// The difference between two log-file sets, each list in file-name order.
// An entry refused before that the new list no longer names is removed.
ListChanges CompareLists(const LogFileSet& before, const LogFileSet& after);

// What the control routes need from the running agent. Start-up implements it
// over the state store, the log-file set and the pipelines; every call but the
// Stored* readers and Stats is made under the update lock.
class AgentControl {
 public:
  virtual ~AgentControl() = default;

  // "logfiles_config" and "logfile_global_sum" from the store; empty when
  // missing. With a standalone list, the document of the list followed.
  virtual std::string StoredDocument() = 0;
  virtual std::string StoredChecksum() = 0;
  // Fetches the log-file list from the configuration service ("config_api").
  virtual Result<std::string> FetchList() = 0;
  // Makes the set read from `document` current and keeps the previous one
  // aside; on failure the previous set is current again.
  virtual Status LoadList(const std::string& document) = 0;
  // Makes the set that the last LoadList put aside current again.
  virtual void RestorePreviousList() = 0;
  // "logfiles_config_file": the standalone list; empty when the list comes
  // from the configuration service.
  virtual std::string ListFilePath() = 0;
  // Reads the standalone list and makes it current like LoadList, keeping the
  // previous set aside; says what differs from the previous set.
  virtual Result<ListChanges> LoadListFile() = 0;
  // Stores the document, then the checksum.
  virtual Status StoreList(const std::string& document, const std::string& checksum) = 0;
  // Removes the stored checksum, so the next announcement of any checksum reloads.
  virtual Status ForgetChecksum() = 0;
  // Stops every pipeline and waits until each has flushed and saved its offset.
  virtual void StopPipelines() = 0;
  // Creates a pipeline for every entry of the current set and starts them.
  // When one cannot be created, the ones created are started anyway and the
  // creation error is returned.
  virtual Status StartPipelines() = 0;
  // Brings the pipelines in line with the current set: those whose entry is
  // unchanged keep running; the removed and changed ones are stopped as
  // StopPipelines stops them; the added and changed ones are created and
  // started. The creation error is returned as by StartPipelines.
  virtual Status ReplacePipelines() = 0;
  // Counters of the running pipelines.
  virtual std::vector<PipelineStats> Stats() = 0;
  // The entries of the current list that were left out, in file-name order.
  virtual std::vector<RefusedEntry> Refused() = 0;
  // The running pattern entries with the matches they follow and leave out.
  virtual std::vector<PatternStats> Patterns() = 0;
};

// The answer to a configuration update announced to an agent that follows
// its standalone list.
inline constexpr char kStandaloneRefusal[] =
    "the log-file list comes from logfiles_config_file: configuration updates are not taken; edit the "
    "file and POST /reload.";

// The control routes: GET "/get_info", POST "/config_update_check", POST
// "/reload" (the standalone list), GET "/health" and GET "/ready".
class Control {
 public:
  // `pipelines_changed` runs after a reload has replaced pipelines, so pages
  // that show them can stop serving an earlier rendering.
  explicit Control(AgentControl& agent, std::function<void()> pipelines_changed = [] {})
      : agent_(agent), pipelines_changed_(std::move(pipelines_changed)) {}

  void Register(HandlerTable& table);

  void GetInfo(const httplib::Request& req, httplib::Response& res);
  void ConfigUpdateCheck(const httplib::Request& req, httplib::Response& res);
  // Re-reads "logfiles_config_file" and restarts the pipelines when it
  // changed; the answer lists the files added, removed and changed.
  void ReloadListFile(const httplib::Request& req, httplib::Response& res);
  // 200 while the agent runs: the answer itself shows that the listener's
  // loop serves. 503 once the orderly stop has begun. Takes no lock a reload
  // holds, so it answers during a reload too.
  void Health(const httplib::Request& req, httplib::Response& res);
  // 200 when every entry of the list has a pipeline that follows its file or
  // waits for it in a directory that exists, and every pattern follows all
  // its matches; else 503 with the files that do not and why, refused and
  // degraded entries included.
  void Ready(const httplib::Request& req, httplib::Response& res);

  // The reload a hangup asks for, run on the caller's thread: the standalone
  // list as POST "/reload" reloads it, else the configuration service's list
  // as an announced update reloads it (forgetting the stored checksum, which
  // the service did not send). Logs one line with the outcome; does nothing
  // once reloads are blocked.
  void ReloadOnSignal();

  // Waits for a reload in progress to finish; reloads asked for afterwards
  // answer 503 without touching anything. Called by the orderly stop before
  // it walks the pipelines.
  void BlockReloads();

 private:
  // What a reload came to: the status and message of its answer, and for the
  // standalone list what changed.
  struct ReloadOutcome {
    int status = 200;
    std::string message;
    ListChanges changes;
  };

  void Reload(const std::string& checksum, httplib::Response& res);
  // Both run under update_lock_.
  ReloadOutcome ReloadFromService(const std::string& checksum);
  ReloadOutcome ReloadFromFile();

  AgentControl& agent_;
  const std::function<void()> pipelines_changed_;
  std::mutex update_lock_;
  bool reloads_blocked_ = false;  // guarded by update_lock_
  std::atomic<bool> stopping_{false};  // set with reloads_blocked_, read without the lock
};

// ---------------------------------------------------------------------------
// Debug pages

// The agent's version, as vorpel_build_info shows it.
std::string AgentVersion();

// Gives the memory the allocator holds free back to the system (malloc_trim).
void GiveBackFreedMemory();

// Renders pages on a thread of its own. A rendering is large (12 MB of
// /metrics for 10,000 files), and the allocator keeps memory freed on a
// thread in that thread's arena, where only that thread's next allocations
// reuse it: renderings made on whichever connection thread asked would keep
// a rendering's worth in every arena (one per connection thread, up to eight
// per processor). Made here, each rendering reuses what the one before it
// freed. Owns its thread: the constructor starts it, Stop joins it.
class PageRenderer {
 public:
  PageRenderer();
  PageRenderer(const PageRenderer&) = delete;
  PageRenderer& operator=(const PageRenderer&) = delete;
  ~PageRenderer();

  // What `render` returns, made on the renderer's thread while the caller
  // waits; made on the caller's thread once the renderer has stopped. One
  // rendering at a time.
  std::string Render(const std::function<std::string()>& render);
  // Finishes the rendering in progress and joins the thread.
  void Stop();

 private:
  void Run();

  std::mutex call_mu_;  // held for a whole Render: one at a time
  std::mutex mu_;
  std::condition_variable changed_;
  const std::function<std::string()>* job_ = nullptr;  // guarded by mu_
  std::optional<std::string> done_;                    // guarded by mu_
  bool stopping_ = false;                              // guarded by mu_
  std::thread thread_;
};

// One page rendered for many requests: a request within `max_age` of the
// last rendering gets that rendering, and only one request renders at a time
// while the others wait for its result. Answers hold the rendering by a
// shared reference, so a crowd of clients that never read their answers
// costs one copy of the page, not one each. Safe from any thread.
// `give_back` runs after each rendering, when what it used on its way is
// free, and whenever a rendering is freed, by the page or by the last answer
// that held it, so that none of it stays with the allocator.
class SharedPage {
 public:
  SharedPage(engine::Clock& clock, engine::Clock::duration max_age,
             std::function<std::string()> render,
             std::function<void()> give_back = GiveBackFreedMemory);

  std::shared_ptr<const std::string> Get();
  // The next Get renders anew.
  void Expire();

 private:
  engine::Clock& clock_;
  const engine::Clock::duration max_age_;
  const std::function<std::string()> render_;
  const std::function<void()> give_back_;
  std::mutex mu_;  // held while rendering
  std::shared_ptr<const std::string> page_;     // guarded by mu_
  engine::Clock::time_point rendered_at_;       // guarded by mu_
};

// Answers with `page` as the body without copying it.
void SendShared(httplib::Response& res, std::shared_ptr<const std::string> page, const char* content_type);

// How long a rendering of "/metrics" or "/debug/pipelines" serves later requests.
inline constexpr std::chrono::seconds kSharedPageAge{1};

// GET "/debug/pprof/" (index), "/debug/pprof/profile?seconds=N" (CPU profile
// in the format the pprof tools read), "/debug/pipelines" (per-file counters),
// "/debug/vars" (process figures) and "/metrics" (the counters and figures in
// the Prometheus text format).
class DebugPages {
 public:
  // `refused` gives the list entries that have no pipeline, `patterns` the
  // pattern entries' counts; none by default.
  explicit DebugPages(
      std::function<std::vector<PipelineStats>()> stats, std::string version = AgentVersion(),
      engine::Clock& clock = engine::RealClock(),
      std::function<std::vector<RefusedEntry>()> refused =
          [] { return std::vector<RefusedEntry>(); },
      std::function<std::vector<PatternStats>()> patterns =
          [] { return std::vector<PatternStats>(); });
  ~DebugPages();

  void Register(HandlerTable& table);
  // Ends a profile in progress early, so the listeners can stop promptly,
  // and joins the renderer's thread; pages are rendered on the requests' own
  // threads from then on.
  void Stop();
  // The set of pipelines changed: the next request of a page renders it anew.
  void ExpirePages();

 private:
  void Index(const httplib::Request& req, httplib::Response& res);
  void Profile(const httplib::Request& req, httplib::Response& res);
  void Pipelines(const httplib::Request& req, httplib::Response& res);
  void Vars(const httplib::Request& req, httplib::Response& res);
  void Metrics(const httplib::Request& req, httplib::Response& res);
  std::string RenderPipelines();

  std::function<std::vector<PipelineStats>()> stats_;
  std::function<std::vector<RefusedEntry>()> refused_;
  std::function<std::vector<PatternStats>()> patterns_;
  const std::string version_;
  const double start_time_seconds_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;      // guarded by mu_
  bool profiling_ = false;     // guarded by mu_: gperftools runs one profile at a time
  engine::Clock& clock_;
  const engine::Clock::time_point started_;
  // Before the pages, which render through it.
  PageRenderer renderer_;
  SharedPage pipelines_page_;
  SharedPage metrics_page_;
};

// Profiles longer than this are refused: the request holds a worker meanwhile.
inline constexpr int kMaxProfileSeconds = 300;
inline constexpr int kDefaultProfileSeconds = 30;

// ---------------------------------------------------------------------------
// The agent's control plane

// AgentControl over the agent's own state store, log-file set (`LogFilesConfig`)
// and pipelines (`LogFiles`); the list is fetched from "config_api" with the
// configured user and token. `list_document` is the standalone list's
// document as start-up loaded it; empty when the list comes from the service.
class RunningAgent : public AgentControl {
 public:
  RunningAgent(DatabaseStruct& store, LogFileSet& set, logfile::LogFiles& pipelines,
               std::string list_document = "");
  ~RunningAgent() override;

  std::string StoredDocument() override;
  std::string StoredChecksum() override;
  Result<std::string> FetchList() override;
  Status LoadList(const std::string& document) override;
  void RestorePreviousList() override;
  std::string ListFilePath() override;
  Result<ListChanges> LoadListFile() override;
  Status StoreList(const std::string& document, const std::string& checksum) override;
  Status ForgetChecksum() override;
  void StopPipelines() override;
  Status StartPipelines() override;
  Status ReplacePipelines() override;
  std::vector<PipelineStats> Stats() override;
  std::vector<RefusedEntry> Refused() override;
  std::vector<PatternStats> Patterns() override;

 private:
  // Makes `set` current and keeps the previous set aside, with the standalone
  // document each was read from.
  void MakeCurrent(LogFileSet set, std::string document);

  DatabaseStruct& store_;
  LogFileSet& set_;
  logfile::LogFiles& pipelines_;
  std::unique_ptr<LogFileSet> previous_;
  std::string previous_document_;
  // What the pages show of the current set; the set itself is changed by
  // reloads while pages are served.
  std::mutex shown_mu_;
  std::string list_document_;          // guarded by shown_mu_
  std::vector<RefusedEntry> refused_;  // guarded by shown_mu_
};

// Everything start-up step 10 brings up: one handler table with the control
// routes and the debug pages, served by the control listener and the debug
// listener. Owns the listeners' threads; Stop joins them.
class ControlPlane {
 public:
  // `list_document` as for RunningAgent.
  ControlPlane(DatabaseStruct& store, LogFileSet& set, logfile::LogFiles& pipelines,
               std::string list_document = "");
  ~ControlPlane();

  // `ListenHttp`: serves the table on "listen" + ":" + "port". The error is
  // the reason the listener could not be set up; `on_failure` runs on the
  // listener's thread if it stops serving later.
  Status ListenHttp(std::function<void(const Status&)> on_failure);
  // Serves the table on "debug_listen" (kDefaultDebugAddress when absent or
  // empty); an address that cannot be taken is given up silently.
  void ServeDebugPort();
  // For the orderly stop, before it walks the pipelines: waits for a reload
  // in progress and refuses later ones.
  void BlockReloads();
  // A hangup's reload (Control::ReloadOnSignal), on the caller's thread.
  void ReloadOnSignal();
  // Ends a profile in progress, stops both listeners and joins their threads.
  void Stop();

 private:
  RunningAgent agent_;
  Control control_;
  DebugPages debug_pages_;
  HandlerTable table_;
  std::unique_ptr<Listener> control_listener_;
  std::unique_ptr<Listener> debug_listener_;
};

}  // namespace vorpel::core::http
