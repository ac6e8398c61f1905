// The debug pages: a CPU profile taken with gperftools, the live counters of
// every followed file, and a few process figures.
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <gperftools/profiler.h>
#include <nlohmann/json.hpp>

#include "core/http/control.h"
#include "metrics/metrics.h"

namespace vorpel::core::http {
namespace {

// Answers the debug and metrics requests of the agent. The pipelines and metrics pages share one
// path: a handler asks its SharedPage, which returns the rendering it holds while that is young
// enough, or has PageRenderer run the stats callbacks on its own thread, and SendShared then
// streams the text without copying it per request. The CPU profile instead keeps its request
// waiting for the whole sampling time, and a flag under mu_ admits one at a time. Stop ends that
// wait early and joins the rendering thread; pages asked for afterwards are rendered on the asking
// thread.
constexpr char kIndexPage[] = R"(<html>
<head><title>vorpel debug pages</title></head>
<body>
<h1>vorpel debug pages</h1>
<dl>
<dt><a href="/debug/pprof/profile?seconds=30">/debug/pprof/profile?seconds=N</a></dt>
<dd>CPU profile of the whole process over N seconds (default 30, at most 300), in the format the pprof
tools read: <code>curl -o cpu.prof 'http://ADDRESS/debug/pprof/profile?seconds=30'</code>, then
<code>google-pprof --text /path/to/vorpel cpu.prof</code>. One profile at a time.</dd>
<dt><a href="/debug/pipelines">/debug/pipelines</a></dt>
<dd>JSON: per followed file, lines and bytes read, batches written and failed, the resume offset and
the queue depths, the destination, the age of the oldest line not confirmed and the last error;
list entries whose settings were refused, with the state "refused" and the reason.</dd>
<dt><a href="/debug/vars">/debug/vars</a></dt>
<dd>JSON: process id, uptime, resident memory, thread count.</dd>
<dt><a href="/metrics">/metrics</a></dt>
<dd>The counters per file and per destination and the process figures, in the Prometheus text format.</dd>
<dt><a href="/health">/health</a>, <a href="/ready">/ready</a></dt>
<dd>200 while the agent runs; 200 once every file is followed or waited for in a directory that exists
and no list entry is refused, else 503 with the files and why.</dd>
<dt><a href="/get_info">/get_info</a></dt>
<dd>The stored log-file list and its checksum.</dd>
</dl>
</body>
</html>
)";

// "seconds" as a whole number from 1 to kMaxProfileSeconds; kDefaultProfileSeconds when absent.
bool ProfileSeconds(const httplib::Request& req, int& seconds) {
  seconds = kDefaultProfileSeconds;
  if (!req.has_param("seconds")) return true;
  const std::string text = req.get_param_value("seconds");
  const char* end = text.data() + text.size();
  // from_chars takes no leading space or plus sign and stops at the first character it can't use.
  // So "30" gives 30, "30s" fails because parsed.ptr is short of end, "-5" parses but fails the
  // range check, and a number too big for int fails through parsed.ec.
  const auto parsed = std::from_chars(text.data(), end, seconds);
  return !text.empty() && parsed.ec == std::errc() && parsed.ptr == end && seconds >= 1 &&
         seconds <= kMaxProfileSeconds;
}

std::string TempDirectory() {
  const char* dir = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the profile's path would start at the root
  // directory.
  return dir != nullptr && *dir != '\0' ? dir : "/tmp";
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The value of a "Name:  value kB" line of /proc/self/status, or 0.
uint64_t ProcStatusField(const std::string& status, std::string_view name) {
  // The leading newline ties the match to the start of a line, so the caller must put one before
  // the text for its first line to be found. The name must hold no digit, since the number is
  // searched for from the match onwards: "\nThreads:\t12" gives 12.
  const size_t at = status.find(fmt::format("\n{}:", name));
  if (at == std::string::npos) return 0;
  size_t pos = status.find_first_of("0123456789", at);
  uint64_t value = 0;
  if (pos != std::string::npos) std::from_chars(status.data() + pos, status.data() + status.size(), value);
  return value;
}

// A row of the pipelines page for an entry that runs no pipeline: its
// counters read as nothing done.
nlohmann::ordered_json RowWithoutPipeline(const std::string& file_name, const std::string& pattern,
                                          std::string_view state, const std::string& reason) {
  // The keys and their order match the rows RenderPipelines builds for running files, so a key
  // added there belongs here too. Sizes and ages are -1 where 0 could pass for a real reading.
  return {{"file_name", file_name},
          {"pattern", pattern},
          {"lines_read", 0},
          {"bytes_read", 0},
          {"batches_written", 0},
          {"batches_failed", 0},
          {"offset", 0},
          {"events_queued", 0},
          {"file_size", -1},
          {"state", state},
          {"state_reason", reason},
          {"directory_missing", false},
          {"reporter", ""},
          {"topic", ""},
          {"oldest_unconfirmed_ms", -1},
          {"offset_saves_failed", 0},
          {"last_error", ""},
          {"last_error_age_ms", -1}};
}

}  // namespace

std::string AgentVersion() {
#ifdef VORPEL_VERSION
  // The build has to define the macro as something that converts to a string, such as a quoted
  // literal.
  return VORPEL_VERSION;
#else
  return "unknown";
#endif
}

// Asks glibc to hand free heap memory back to the system; 0 means that no spare room is kept at
// the top of the heap.
void GiveBackFreedMemory() { ::malloc_trim(0); }

// The thread may enter Run before this constructor returns, so the mutex, condition variable,
// flag, job_ and done_ must be declared ahead of thread_ to be initialized first.
PageRenderer::PageRenderer() : thread_([this] { Run(); }) {}

PageRenderer::~PageRenderer() { Stop(); }

std::string PageRenderer::Render(const std::function<std::string()>& render) {
  // Held for the whole call, so one job_ and one done_ are enough: a second caller waits here
  // until the first has taken its page. The order is call_mu_ before mu_.
  std::lock_guard call(call_mu_);
  std::unique_lock lock(mu_);
  if (stopping_) {
    // The thread may be gone by now, so the caller renders the page itself, without mu_.
    lock.unlock();
    return render();
  }
  // Only a pointer is handed over. It stays valid because this call doesn't return before done_ is
  // filled.
  job_ = &render;
  changed_.notify_all();
  changed_.wait(lock, [this] { return done_.has_value(); });
  std::string page = std::move(*done_);
  // Without the reset the next call would find done_ filled and return this moved-from page at
  // once.
  done_.reset();
  return page;
}

void PageRenderer::Stop() {
  {
    // mu_ is released before call_mu_ is taken. Holding both in this order could deadlock with a
    // Render that has call_mu_ and needs mu_ to finish.
    std::lock_guard lock(mu_);
    stopping_ = true;
    changed_.notify_all();
  }
  // Stop may be called again, and from the destructor.
  std::lock_guard call(call_mu_);
  // Under call_mu_ no rendering is in flight, and two calls of Stop can't both join the thread.
  if (thread_.joinable()) thread_.join();
}

void PageRenderer::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || job_ != nullptr; });
    // A rendering asked for before the stop is still made.
    if (job_ == nullptr) return;
    // Clearing job_ as it is taken keeps the next round from running the same job again.
    const std::function<std::string()>& render = *std::exchange(job_, nullptr);
    // The rendering runs unlocked, so Stop can set its flag meanwhile without waiting for the
    // page.
    lock.unlock();
    std::string page = render();
    lock.lock();
    done_ = std::move(page);
    changed_.notify_all();
  }
}

SharedPage::SharedPage(engine::Clock& clock, engine::Clock::duration max_age,
                       std::function<std::string()> render, std::function<void()> give_back)
    : clock_(clock),
      max_age_(max_age),
      render_(std::move(render)),
      give_back_(std::move(give_back)) {}

std::shared_ptr<const std::string> SharedPage::Get() {
  // Held through the rendering, so requests that arrive together wait and then share one result.
  // Both render_ and give_back_ thus run with mu_ held.
  std::lock_guard lock(mu_);
  // With a max_age of 5 s, a page 4.9 s old is reused and one of exactly 5 s is made anew.
  if (page_ && clock_.Now() - rendered_at_ < max_age_) return page_;
  // The previous rendering goes before the next one is made, so a scrape
  // holds at most one more copy than the answers still being sent.
  page_.reset();
  std::string rendered = render_();
  // What the rendering used on its way is free now.
  give_back_();
  // The last answer to let go of the rendering, or the next one, frees it;
  // the deleter may outlive this page, so it holds its own copy.
  page_ = std::shared_ptr<const std::string>(new std::string(std::move(rendered)),
                                             [give_back = give_back_](const std::string* page) {
                                               delete page;
                                               give_back();
                                             });
  // Taken after the rendering, so a slow one doesn't use up the page's age.
  rendered_at_ = clock_.Now();
  return page_;
}

void SharedPage::Expire() {
  // Waits for a rendering in progress and then drops its result too. Answers being sent keep their
  // own reference to the text.
  std::lock_guard lock(mu_);
  page_.reset();
}

void SendShared(httplib::Response& res, std::shared_ptr<const std::string> page, const char* content_type) {
  // Read before page is moved into the provider below, which leaves this pointer empty.
  const size_t size = page->size();
  res.set_content_provider(size, content_type,
                           [page = std::move(page)](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Keeps the write within the page: with 1000 bytes, offset 900 and
                             // length 4096, 100 bytes are sent. The captured pointer keeps the
                             // text alive until the provider is destroyed, even after Expire.
                             const size_t left = page->size() - std::min(offset, page->size());
                             return sink.write(page->data() + offset, std::min(length, left));
                           });
}

DebugPages::DebugPages(std::function<std::vector<PipelineStats>()> stats, std::string version,
                       engine::Clock& clock, std::function<std::vector<RefusedEntry>()> refused,
                       std::function<std::vector<PatternStats>()> patterns)
    : stats_(std::move(stats)),
      refused_(std::move(refused)),
      patterns_(std::move(patterns)),
      version_(std::move(version)),
      start_time_seconds_(
          std::chrono::duration<double>(clock.WallNow().time_since_epoch()).count()),
      clock_(clock),
      started_(clock.Now()),
      pipelines_page_(clock, kSharedPageAge,
                      [this] { return renderer_.Render([this] { return RenderPipelines(); }); }),
      metrics_page_(clock, kSharedPageAge, [this] {
        // The inner function, and with it the three callbacks, runs on the renderer's thread until
        // Stop, then on the thread of the request.
        return renderer_.Render([this] {
          return metrics::Render(stats_(),
                                 metrics::ReadProcessFigures(version_, start_time_seconds_),
                                 refused_(), patterns_());
        });
      }) {}

DebugPages::~DebugPages() { Stop(); }

void DebugPages::Register(HandlerTable& table) {
  // The handlers keep a bare pointer to this object, so it must outlive their use by the table.
  const auto route = [this](void (DebugPages::*page)(const httplib::Request&, httplib::Response&)) {
    return [this, page](const httplib::Request& req, httplib::Response& res) { (this->*page)(req, res); };
  };
  table.Handle("GET", "/debug/pprof/", route(&DebugPages::Index));
  table.Handle("GET", "/debug/pprof/profile", route(&DebugPages::Profile));
  table.Handle("GET", "/debug/pipelines", route(&DebugPages::Pipelines));
  table.Handle("GET", "/debug/vars", route(&DebugPages::Vars));
  table.Handle("GET", "/metrics", route(&DebugPages::Metrics));
}

void DebugPages::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    stopped_.notify_all();
  }
  // Called without mu_, since it may wait for a rendering and Profile needs mu_ to end its own
  // wait.
  renderer_.Stop();
}

void DebugPages::ExpirePages() {
  pipelines_page_.Expire();
  metrics_page_.Expire();
}

void DebugPages::Index(const httplib::Request&, httplib::Response& res) {
  res.set_content(kIndexPage, "text/html; charset=utf-8");
}

void DebugPages::Profile(const httplib::Request& req, httplib::Response& res) {
  int seconds = 0;
  if (!ProfileSeconds(req, seconds)) {
    ReturnErr(res, 400, fmt::format("seconds must be a whole number from 1 to {}", kMaxProfileSeconds));
    return;
  }
  {
    // The flags are tested and set under one lock, so of two requests at the same moment one gets
    // the 409.
    std::lock_guard lock(mu_);
    if (stopping_) {
      ReturnErr(res, 503, "agent is stopping.");
      return;
    }
    if (profiling_) {
      ReturnErr(res, 409, "a CPU profile is already being taken.");
      return;
    }
    profiling_ = true;
  }
  std::string path = TempDirectory() + "/vorpel-cpu-XXXXXX";
  // mkstemp replaces the six X in place, so path names the created file from here on.
  const int fd = ::mkstemp(path.data());
  // Starts as the failure of mkstemp, whose errno must be read before another call changes it.
  // Once the file exists, both branches below overwrite it.
  Result<std::string> profile = Status::Error(fmt::format("create {}: {}", path, std::strerror(errno)));
  if (fd >= 0) {
    ::close(fd);
    // The profiler opens the file by its name, so the descriptor from mkstemp isn't needed.
    if (ProfilerStart(path.c_str())) {
      std::unique_lock lock(mu_);
      // The wait gives up mu_, so Stop can set the flag and cut the sampling short; what was
      // sampled until then is still sent.
      stopped_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopping_; });
      lock.unlock();
      // Must come before the read, because stopping writes the samples still buffered to the file.
      ProfilerStop();
      profile = ReadWholeFile(path);
    } else {
      profile = Status::Error("the CPU profiler could not start");
    }
    ::unlink(path.c_str());
  }
  {
    // Reached after failures as well; a flag left set would answer 409 to every later profile.
    std::lock_guard lock(mu_);
    profiling_ = false;
  }
  if (!profile.ok()) {
    ReturnErr(res, 500, profile.message());
    return;
  }
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(std::move(profile).value(), "application/octet-stream");
}

std::string DebugPages::RenderPipelines() {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const PipelineStats& s : stats_()) {
    files.push_back({{"file_name", s.file_name},
                     {"pattern", s.pattern},
                     {"lines_read", s.lines_read},
                     {"bytes_read", s.bytes_read},
                     {"batches_written", s.batches_written},
                     {"batches_failed", s.batches_failed},
                     {"offset", s.offset},
                     {"events_queued", s.events_queued},
                     {"file_size", s.file_size},
                     {"state", s.state},
                     {"state_reason", s.state_reason},
                     {"directory_missing", s.directory_missing},
                     {"reporter", s.reporter},
                     {"topic", s.topic},
                     {"oldest_unconfirmed_ms", s.oldest_unconfirmed_ms},
                     {"offset_saves_failed", s.offset_saves_failed},
                     {"last_error", s.last_error},
                     {"last_error_age_ms", s.last_error_age_ms}});
  }
  // An entry refused has no pipeline, so no counters: they show as nothing
  // read, and its reason as the state's.
  for (const RefusedEntry& refused : refused_()) {
    // The row starts with the common keys and adds "refusal", which rows of running files don't
    // have.
    nlohmann::ordered_json row =
        RowWithoutPipeline(refused.file_name, "", logfile::kStateRefused, refused.message);
    row["refusal"] = refused.reason;
    files.push_back(std::move(row));
  }
  // A pattern entry that leaves matches out has a line of its own, under its
  // pattern, so that `vorpel status` shows it with the files.
  for (const PatternStats& pattern : patterns_()) {
    if (!pattern.Degraded()) continue;
    // The pattern stands in for the file name too, as the row covers no single file.
    nlohmann::ordered_json row =
        RowWithoutPipeline(pattern.pattern, pattern.pattern, logfile::kStateDegraded,
                           logfile::DegradedReason(pattern));
    row["files_followed"] = pattern.files_followed;
    row["matches_not_followed"] = pattern.matches_not_followed;
    files.push_back(std::move(row));
  }
  // File names need not be UTF-8: replace rather than fail.
  return files.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void DebugPages::Pipelines(const httplib::Request&, httplib::Response& res) {
  SendShared(res, pipelines_page_.Get(), "application/json");
}

void DebugPages::Vars(const httplib::Request&, httplib::Response& res) {
  const auto status = ReadWholeFile("/proc/self/status");
  // The added newline lets ProcStatusField match the first line as well. If the file can't be
  // read, the text is empty and both figures show 0.
  const std::string text = status.ok() ? "\n" + *status : "";
  const auto uptime = std::chrono::duration<double>(clock_.Now() - started_);
  // VmRSS is given in kB, hence the factor: 2048 kB shows as 2097152 bytes.
  const nlohmann::ordered_json vars = {
      {"pid", ::getpid()},
      {"uptime_seconds", uptime.count()},
      {"rss_bytes", ProcStatusField(text, "VmRSS") * 1024},
      {"threads", ProcStatusField(text, "Threads")},
  };
  res.set_content(vars.dump(2) + "\n", "application/json");
}

void DebugPages::Metrics(const httplib::Request&, httplib::Response& res) {
  SendShared(res, metrics_page_.Get(), metrics::kContentType);
}

}  // namespace vorpel::core::http
