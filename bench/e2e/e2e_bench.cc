// End-to-end benchmark of the built agent, with the floor it is measured
// against. Modes:
//   floor INPUT
//       one thread reads INPUT line by line and writes every line JSON-escaped
//       inside a fixed object to /dev/null: the least this work can cost.
//   throughput AGENT SCRATCH INPUT
//       the agent follows INPUT from offset 0 with the stdout reporter; its
//       standard output is a pipe that this program drains and discards,
//       watching for the last line's marker. Measured from the moment the file
//       appears until the last event is out; CPU and peak RSS of the agent
//       come from wait4 after its orderly stop.
//   scale AGENT SCRATCH FILES RATE SECONDS [pattern]
//       the agent follows FILES files; after one probe line per file (the time
//       until every probe is out is reported) each file receives RATE lines
//       per second for SECONDS seconds, while the agent's CPU and RSS are read
//       from /proc. The files are named one by one in the list, or with
//       "pattern" found by one entry "logs/*.log". Either way they are made
//       once the agent is up, and the time from the first one made until
//       every probe is out is reported too.
// Every mode prints "name: value" lines.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double CpuSeconds(const rusage& usage) {
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec +
         usage.ru_stime.tv_usec / 1e6;
}

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "e2e_bench: %s\n", message.c_str());
  std::exit(1);
}

// ---------------------------------------------------------------------------
// floor

constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  for (int b = 0; b < 256; ++b) {
    table[b] = b < 0x20 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&';
  }
  return table;
}();

void Escape(std::string& out, const char* data, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  size_t run = 0;
  for (size_t i = 0; i < size; ++i) {
    const auto c = static_cast<unsigned char>(data[i]);
    if (!kSpecial[c]) continue;
    out.append(data + run, i - run);
    run = i + 1;
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out += "\\u00";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  out.append(data + run, size - run);
}

int Floor(const char* input) {
  FILE* in = std::fopen(input, "r");
  FILE* out = std::fopen("/dev/null", "w");
  if (!in || !out) Fail("cannot open the input or /dev/null");
  char* line = nullptr;
  size_t capacity = 0;
  ssize_t length;
  std::string object;
  uint64_t lines = 0, bytes = 0;
  rusage before{}, after{};
  getrusage(RUSAGE_SELF, &before);
  const auto start = Clock::now();
  while ((length = getline(&line, &capacity, in)) > 0) {
    ++lines;
    bytes += static_cast<uint64_t>(length);
    if (line[length - 1] == '\n') --length;
    object.assign(R"({"host":"bench","file":"access.log","message":")");
    Escape(object, line, static_cast<size_t>(length));
    object += "\"}\n";
    std::fwrite(object.data(), 1, object.size(), out);
  }
  std::fflush(out);
  const double elapsed = Seconds(Clock::now() - start);
  getrusage(RUSAGE_SELF, &after);
  std::free(line);
  std::fclose(in);
  std::fclose(out);
  fmt::print("floor_lines: {}\nfloor_seconds: {:.3f}\nfloor_lines_per_s: {:.0f}\n"
             "floor_mb_per_s: {:.1f}\nfloor_cpu_s_per_million_lines: {:.3f}\n",
             lines, elapsed, lines / elapsed, bytes / elapsed / 1e6,
             (CpuSeconds(after) - CpuSeconds(before)) / (lines / 1e6));
  return 0;
}

// ---------------------------------------------------------------------------
// running the agent

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) Fail("cannot write " + path);
}

int FreePortGuess() { return 20000 + static_cast<int>(getpid() % 20000); }

// Writes the configuration and the standalone list for the given files.
// BENCH_QUEUE_SIZE, when set, gives every file that "queue_size" (default
// settings otherwise).
std::string WriteAgentConfig(const std::string& scratch, const std::vector<std::string>& files) {
  const char* queue_size = std::getenv("BENCH_QUEUE_SIZE");
  const std::string extra =
      queue_size ? fmt::format(R"(,"queue_size":{})", std::atoi(queue_size)) : std::string();
  std::string list = R"({"status":1000,"msg":"ok","data":{"flag":"bench","list":[)";
  for (size_t i = 0; i < files.size(); ++i) {
    if (i > 0) list += ",";
    list += fmt::format(R"({{"file_name":"{}","reporter":"stdout","type":"access"{}}})", files[i],
                        extra);
  }
  list += "]}}";
  WriteText(scratch + "/list.json", list);
  const std::string conf = scratch + "/vorpel.conf";
  WriteText(conf, fmt::format("log_level = info\nlog_file = {0}/vorpel.log\n"
                              "data_store_path = {0}/datas\nlisten = 127.0.0.1\nport = {1}\n"
                              "prod_type = bench\nzkhost =\nlogfiles_config_file = {0}/list.json\n",
                              scratch, FreePortGuess()));
  return conf;
}

struct Agent {
  pid_t pid = -1;
  int stdout_fd = -1;  // read end of the agent's standard output
};

Agent SpawnAgent(const std::string& binary, const std::string& conf, const std::string& scratch) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) Fail("pipe");
  fcntl(out[0], F_SETPIPE_SZ, 1 << 20);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  const std::string err_path = scratch + "/agent.stderr";
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  std::vector<std::string> args = {binary, "-c", conf};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Agent agent;
  if (posix_spawn(&agent.pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    Fail("cannot start " + binary);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  agent.stdout_fd = out[0];
  return agent;
}

// Reads the agent's output on its own thread and discards it, counting
// occurrences of a marker (which may span two reads).
class OutputDrain {
 public:
  OutputDrain(int fd, std::string marker) : fd_(fd), marker_(std::move(marker)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~OutputDrain() {
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  uint64_t Count() const { return count_.load(); }
  // Records the moment the event count first reaches `events`.
  void MarkWhenEventsReach(uint64_t events) { mark_at_ = events; }
  Clock::time_point MarkSeen() const { return Clock::time_point(Clock::duration(mark_seen_.load())); }
  uint64_t Events() const { return events_.load(); }
  uint64_t Bytes() const { return bytes_.load(); }
  // The moment the count last grew.
  Clock::time_point LastSeen() const { return Clock::time_point(Clock::duration(last_seen_.load())); }

 private:
  void Run() {
    std::vector<char> buffer(1 << 20);
    std::string carry;
    static constexpr std::string_view kEvent = R"({"host":)";
    for (;;) {
      const ssize_t n = read(fd_, buffer.data(), buffer.size());
      if (n <= 0) return;
      bytes_ += static_cast<uint64_t>(n);
      // The carried bytes are kept for a pattern cut by the last read; one
      // that lies wholly inside them was counted then.
      const size_t carried = carry.size();
      carry.append(buffer.data(), static_cast<size_t>(n));
      const auto count_new = [&](std::string_view pattern) {
        uint64_t count = 0;
        for (size_t at = carry.find(pattern); at != std::string::npos;
             at = carry.find(pattern, at + pattern.size())) {
          if (at + pattern.size() > carried) ++count;
        }
        return count;
      };
      const uint64_t found = count_new(marker_);
      const uint64_t events = count_new(kEvent);
      events_ += events;
      if (mark_seen_.load() == 0 && mark_at_ > 0 && events_.load() >= mark_at_) {
        mark_seen_ = Clock::now().time_since_epoch().count();
      }
      if (found > 0) {
        count_ += found;
        last_seen_ = Clock::now().time_since_epoch().count();
      }
      const size_t keep = std::max(marker_.size(), kEvent.size()) - 1;
      if (carry.size() > keep) carry.erase(0, carry.size() - keep);
    }
  }

  int fd_;
  std::string marker_;
  std::atomic<uint64_t> count_{0};
  std::atomic<uint64_t> events_{0};
  std::atomic<uint64_t> bytes_{0};
  std::atomic<Clock::rep> last_seen_{0};
  std::atomic<uint64_t> mark_at_{0};
  std::atomic<Clock::rep> mark_seen_{0};
  std::thread thread_;
};

bool WaitUntil(const std::function<bool()>& condition, std::chrono::seconds deadline,
               std::chrono::milliseconds poll = std::chrono::milliseconds(2)) {
  const auto end = Clock::now() + deadline;
  while (!condition()) {
    if (Clock::now() > end) return false;
    std::this_thread::sleep_for(poll);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Stops the agent in order and returns its resource usage.
rusage StopAgent(const Agent& agent) {
  kill(agent.pid, SIGTERM);
  int status = 0;
  rusage usage{};
  if (wait4(agent.pid, &status, 0, &usage) < 0) Fail("wait4");
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    Fail(fmt::format("the agent ended with status {}", status));
  }
  return usage;
}

// utime + stime of a running process, in seconds.
double ProcCpuSeconds(pid_t pid) {
  std::istringstream stat(ReadFile(fmt::format("/proc/{}/stat", pid)));
  std::string field;
  // The command name may hold blanks; it ends at the last ')'.
  std::string text = stat.str();
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::vector<std::string> fields;
  while (rest >> field) fields.push_back(field);
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::stod(fields[11]) + std::stod(fields[12])) / ticks;  // utime, stime
}

long ProcStatusKb(pid_t pid, const std::string& key) {
  std::istringstream status(ReadFile(fmt::format("/proc/{}/status", pid)));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

int Throughput(const std::string& binary, const std::string& scratch, const std::string& input) {
  // The input's last line is a plain marker: when it is out, everything is.
  std::string marker;
  {
    std::ifstream in(input);
    std::string line;
    while (std::getline(in, line)) marker.swap(line);
  }
  struct stat info {};
  if (stat(input.c_str(), &info) != 0) Fail("no input " + input);
  uint64_t lines = 0;
  {
    std::ifstream in(input, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
      lines += static_cast<uint64_t>(std::count(buffer.data(), buffer.data() + in.gcount(), '\n'));
    }
  }

  const std::string followed = scratch + "/access.log";
  const std::string conf = WriteAgentConfig(scratch, {followed});
  Agent agent = SpawnAgent(binary, conf, scratch);
  {
    OutputDrain drain(agent.stdout_fd, marker);
    // The file appears once the tailer waits for it, so it is read from offset 0.
    if (!WaitUntil([&] { return ReadFile(scratch + "/agent.stderr").find("to appear") !=
                                std::string::npos; },
                   std::chrono::seconds(20))) {
      Fail("the agent did not start following " + followed);
    }
    // CPU is counted from here: the process start (with its login-shell
    // host address lookup) is not part of following the file.
    const double cpu_before = ProcCpuSeconds(agent.pid);
    // Up to one queue of events can wait for the one-second flush tick at
    // the very end; the rate is taken at the last batch flushed by size.
    drain.MarkWhenEventsReach(lines > 128 ? lines - 128 : lines);
    const auto start = Clock::now();
    if (link(input.c_str(), followed.c_str()) != 0) Fail("cannot link the input into place");
    if (!WaitUntil([&] { return drain.Count() > 0; }, std::chrono::seconds(600))) {
      Fail("the last line never came out");
    }
    const double last_out = Seconds(drain.LastSeen() - start);
    const double elapsed = Seconds(drain.MarkSeen() - start);
    const double cpu = ProcCpuSeconds(agent.pid) - cpu_before;
    const long hwm_kb = ProcStatusKb(agent.pid, "VmHWM");
    const rusage usage = StopAgent(agent);
    fmt::print("agent_lines: {}\nagent_events_out: {}\nagent_seconds: {:.3f}\n"
               "agent_last_event_out_s: {:.3f}\n"
               "agent_lines_per_s: {:.0f}\nagent_mb_per_s: {:.1f}\n"
               "agent_cpu_s: {:.3f}\nagent_cpu_s_per_million_lines: {:.3f}\n"
               "agent_cpu_s_whole_process: {:.3f}\nagent_peak_rss_mb: {:.1f}\n",
               lines, drain.Events(), elapsed, last_out, (lines - 128) / elapsed,
               info.st_size * ((lines - 128.0) / lines) / elapsed / 1e6, cpu, cpu / (lines / 1e6), CpuSeconds(usage),
               hwm_kb / 1024.0);
  }
  return 0;
}

int Scale(const std::string& binary, const std::string& scratch, int files, int rate,
          int seconds, bool by_pattern) {
  std::vector<std::string> paths;
  for (int i = 0; i < files; ++i) paths.push_back(fmt::format("{}/logs/f{:04}.log", scratch, i));
  std::system(fmt::format("mkdir -p {}/logs", scratch).c_str());
  const std::string conf =
      WriteAgentConfig(scratch, by_pattern ? std::vector<std::string>{scratch + "/logs/*.log"} : paths);

  const auto spawned = Clock::now();
  Agent agent = SpawnAgent(binary, conf, scratch);
  OutputDrain drain(agent.stdout_fd, "PROBE-");
  // The files do not exist yet, so every named file's tailer says it waits
  // for its file: once all have said so, every pipeline is up. A pattern's
  // first scan is done before the agent says it has started. Either way each
  // file made from then on is read from the first byte, so no probe is lost
  // to start-up timing.
  const auto waiting = [&] {
    if (by_pattern) return ReadFile(scratch + "/vorpel.log").find("start vorpel.") != std::string::npos;
    const std::string err = ReadFile(scratch + "/agent.stderr");
    size_t count = 0;
    for (size_t at = err.find("to appear..."); at != std::string::npos;
         at = err.find("to appear...", at + 1)) {
      ++count;
    }
    return count >= static_cast<size_t>(files);
  };
  if (!WaitUntil(waiting, std::chrono::seconds(60), std::chrono::milliseconds(20))) {
    Fail("not every pipeline came up");
  }
  const double all_up = Seconds(Clock::now() - spawned);
  const auto creating = Clock::now();
  for (int i = 0; i < files; ++i) {
    WriteText(paths[i], fmt::format("PROBE-{} first line of file {}\n", i, i));
  }
  if (!WaitUntil([&] { return drain.Count() >= static_cast<uint64_t>(files); },
                 std::chrono::seconds(60))) {
    Fail(fmt::format("only {} of {} probes came out", drain.Count(), files));
  }
  const double all_probes = Seconds(drain.LastSeen() - spawned);
  const double all_probes_after_create = Seconds(drain.LastSeen() - creating);

  std::vector<int> fds;
  for (const auto& path : paths) {
    fds.push_back(open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fds.back() < 0) Fail("cannot open " + path);
  }
  const double cpu_before = ProcCpuSeconds(agent.pid);
  const auto start = Clock::now();
  const auto period = std::chrono::microseconds(1000000 / rate);
  uint64_t written = 0;
  long peak_rss_kb = 0;
  for (int tick = 0; tick < seconds * rate; ++tick) {
    std::this_thread::sleep_until(start + period * tick);
    for (int i = 0; i < files; ++i) {
      const std::string line = fmt::format(
          "10.0.{}.{} - - [12/Mar/2024:10:00:00 +0000] \"GET /api/v1/item?id={} HTTP/1.1\" 200 "
          "{} \"-\" \"bench-client/1.0 (\\\"scale\\\")\"\n",
          i / 256, i % 256, tick, 512 + tick);
      if (write(fds[i], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
        Fail("short write");
      }
      ++written;
    }
    if (tick % rate == 0) peak_rss_kb = std::max(peak_rss_kb, ProcStatusKb(agent.pid, "VmRSS"));
  }
  const double window = Seconds(Clock::now() - start);
  const double cpu = ProcCpuSeconds(agent.pid) - cpu_before;
  const uint64_t expected = written + static_cast<uint64_t>(files);
  WaitUntil([&] { return drain.Events() >= expected; }, std::chrono::seconds(20));
  const long hwm_kb = ProcStatusKb(agent.pid, "VmHWM");
  for (int fd : fds) close(fd);
  StopAgent(agent);
  fmt::print("scale_listed_as: {}\n", by_pattern ? "one pattern" : "one entry per file");
  fmt::print("scale_files: {}\nscale_lines_per_s_per_file: {}\nscale_all_pipelines_up_s: {:.3f}\n"
             "scale_all_probes_out_s: {:.3f}\nscale_all_probes_out_after_first_made_s: {:.3f}\n"
             "scale_window_s: {:.1f}\nscale_lines_written: {}\nscale_events_out: {}\n"
             "scale_cpu_percent_of_one_core: {:.2f}\nscale_rss_mb: {:.1f}\n"
             "scale_peak_rss_mb: {:.1f}\n",
             files, rate, all_up, all_probes, all_probes_after_create, window, written, drain.Events() - files, 100.0 * cpu / window,
             peak_rss_kb / 1024.0, hwm_kb / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "floor" && argc == 3) return Floor(argv[2]);
  if (mode == "throughput" && argc == 5) return Throughput(argv[2], argv[3], argv[4]);
  const bool by_pattern = argc == 8 && std::string_view(argv[7]) == "pattern";
  if (mode == "scale" && (argc == 7 || by_pattern)) {
    return Scale(argv[2], argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                 by_pattern);
  }
  std::fprintf(stderr,
               "usage: e2e_bench floor INPUT\n"
               "       e2e_bench throughput AGENT SCRATCH INPUT\n"
               "       e2e_bench scale AGENT SCRATCH FILES RATE SECONDS [pattern]\n");
  return 2;
}
