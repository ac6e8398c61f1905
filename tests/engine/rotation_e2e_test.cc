// The built agent following a log that Debian's logrotate rotates while a
// writer appends 2,000 numbered lines a second, in both delivery modes. Every
// number is counted: the lines lost and repeated, and how soon the first line
// of each new file arrived, are printed with the seed of the rotations'
// timing, and each way of rotating is held to what it may lose: nothing, or
// for a copy and truncation only the lines written between the two.
// Threads: each LineWriter owns its writing thread and the OutputReader its
// reading thread; both are stopped and joined by their owners.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "support/agent_process.h"
#include "support/file_list.h"

namespace vorpel::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using vorpel::testing::AgentProcess;
using vorpel::testing::ScratchDir;
using vorpel::testing::Stream;

constexpr char kLogrotate[] = "/usr/sbin/logrotate";
// The longest a rotated file's first line may take to arrive.
constexpr auto kFirstLineBound = 1500ms;
// How long no new line may arrive before the wait for the rest gives up: more
// than the default rotate_wait, which may hold a new file back today.
constexpr auto kQuiet = 10s;
constexpr auto kWaitLimit = 120s;

// For a wait that expects every line.
constexpr auto kNone = [](int) { return false; };

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// "<prefix> <n>" split in its parts; nullopt for any other text.
std::optional<std::pair<std::string, int>> NumberedLine(std::string_view text) {
  const size_t blank = text.rfind(' ');
  if (blank == std::string_view::npos || blank + 1 == text.size()) return std::nullopt;
  int number = 0;
  const char* end = text.data() + text.size();
  auto [at, error] = std::from_chars(text.data() + blank + 1, end, number);
  // No test writes ten million lines: a larger number is a corrupted line.
  if (error != std::errc() || at != end || number < 0 || number >= 10'000'000) return std::nullopt;
  return std::pair{std::string(text.substr(0, blank)), number};
}

// Appends "<prefix> <n>" lines to a path, `per_write` lines in one write every
// `every`, and opens the path again whenever `reopen_flag` appears (the
// postrotate script creates it, where a signal would tell an application).
// Remembers when each write was made.
class LineWriter {
 public:
  LineWriter(fs::path path, std::string prefix, int per_write, milliseconds every,
             fs::path reopen_flag = {})
      : path_(std::move(path)),
        prefix_(std::move(prefix)),
        per_write_(per_write),
        every_(every),
        reopen_flag_(std::move(reopen_flag)) {}
  ~LineWriter() { Stop(); }
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;

  void Start() { thread_ = std::thread(&LineWriter::Run, this); }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  int written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  // When the line numbered `n` was handed to the kernel.
  Clock::time_point WrittenAt(int n) const {
    std::lock_guard lock(mu_);
    return writes_.at(static_cast<size_t>(n / per_write_));
  }
  // The first number of every write: the first line of each write is the one
  // whose delivery is timed.
  std::vector<int> WriteStarts() const {
    std::lock_guard lock(mu_);
    std::vector<int> starts;
    for (size_t i = 0; i < writes_.size(); ++i) starts.push_back(static_cast<int>(i) * per_write_);
    return starts;
  }
  // The first number written after each reopening.
  std::vector<int> Reopened() const {
    std::lock_guard lock(mu_);
    return reopened_;
  }
  // The first number written at or after `since`; -1 when none was.
  int FirstWrittenAfter(Clock::time_point since) const {
    std::lock_guard lock(mu_);
    auto it = std::lower_bound(writes_.begin(), writes_.end(), since);
    return it == writes_.end() ? -1 : static_cast<int>(it - writes_.begin()) * per_write_;
  }

 private:
  int Open() const {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) ADD_FAILURE() << "open " << path_ << ": " << std::strerror(errno);
    return fd;
  }
  // Removing the flag is how the writer both sees and takes it.
  bool ReopenAsked() const {
    std::error_code ignored;
    return !reopen_flag_.empty() && fs::remove(reopen_flag_, ignored);
  }
  void Run() {
    int fd = Open();
    auto next = Clock::now();
    std::unique_lock lock(mu_);
    while (!stopping_ && fd >= 0) {
      if (ReopenAsked()) {
        ::close(fd);
        fd = Open();
        reopened_.push_back(written_);
      }
      std::string text;
      for (int i = 0; i < per_write_; ++i) text += fmt::format("{} {}\n", prefix_, written_ + i);
      writes_.push_back(Clock::now());
      if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        ADD_FAILURE() << "write to " << path_ << ": " << std::strerror(errno);
        break;
      }
      written_ += per_write_;
      next += every_;
      wake_.wait_until(lock, next, [&] { return stopping_; });
    }
    if (fd >= 0) ::close(fd);
  }

  const fs::path path_;
  const std::string prefix_;
  const int per_write_;
  const milliseconds every_;
  const fs::path reopen_flag_;

  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  int written_ = 0;
  std::vector<Clock::time_point> writes_;  // one per write, in order
  std::vector<int> reopened_;
  std::thread thread_;
};

// The agent's standard output, through a FIFO that this reader holds open at
// both ends, so that one run of the agent after another writes to it and no
// run's exit ends it. Every numbered line delivered is noted: how many times,
// and when it first arrived. Pause stops the reading (the agent's writes then
// block once the pipe is full) until Resume.
class OutputReader {
 public:
  struct Arrival {
    int times = 0;
    Clock::time_point first{};
  };

  explicit OutputReader(fs::path fifo) : fifo_(std::move(fifo)) {
    if (::mkfifo(fifo_.c_str(), 0600) != 0) ADD_FAILURE() << "mkfifo: " << std::strerror(errno);
    read_fd_ = ::open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    write_fd_ = ::open(fifo_.c_str(), O_WRONLY | O_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (read_fd_ < 0 || write_fd_ < 0 || wake_fd_ < 0) {
      ADD_FAILURE() << "cannot open the output FIFO: " << std::strerror(errno);
      return;
    }
    thread_ = std::thread(&OutputReader::Run, this);
  }
  ~OutputReader() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    Wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : {read_fd_, write_fd_, wake_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }
  OutputReader(const OutputReader&) = delete;
  OutputReader& operator=(const OutputReader&) = delete;

  const fs::path& fifo() const { return fifo_; }

  void Pause() { SetPaused(true); }
  void Resume() { SetPaused(false); }

  // Reads everything an ended run left in the FIFO and drops the batch it
  // was cut off in, so that the next run's output starts on a line of its own.
  void EndOfRun() {
    std::unique_lock lock(mu_);
    end_of_run_ = true;
    Wake();
    changed_.wait(lock, [&] { return !end_of_run_ || !thread_.joinable(); });
  }

  // Waits until every number below `total` of `prefix` arrived (but those
  // `may_miss` holds), or none arrived for `quiet`, or `limit` passed; true
  // when all arrived.
  template <typename MayMiss>
  bool WaitForAll(const std::string& prefix, int total, MayMiss may_miss,
                  Clock::duration quiet = kQuiet, Clock::duration limit = kWaitLimit) {
    const auto start = Clock::now();
    std::unique_lock lock(mu_);
    for (;;) {
      if (MissingLocked(prefix, total, may_miss) == 0) return true;
      const auto until = std::min(start + limit, std::max(last_arrival_, start) + quiet);
      if (Clock::now() >= until) return false;
      changed_.wait_until(lock, until);
    }
  }

  Arrival Of(const std::string& prefix, int n) const {
    std::lock_guard lock(mu_);
    auto lines = lines_.find(prefix);
    if (lines == lines_.end() || n < 0 || n >= static_cast<int>(lines->second.size())) return {};
    return lines->second[static_cast<size_t>(n)];
  }
  // Messages that are no numbered line, and batch lines that are no JSON.
  std::vector<std::string> Strangers() const {
    std::lock_guard lock(mu_);
    return strangers_;
  }
  int cut_batches() const {
    std::lock_guard lock(mu_);
    return cut_batches_;
  }
  // The agent's own log lines on standard output.
  std::string Console() const {
    std::lock_guard lock(mu_);
    return console_;
  }

 private:
  void Wake() const {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
  void SetPaused(bool paused) {
    {
      std::lock_guard lock(mu_);
      paused_ = paused;
    }
    changed_.notify_all();
    Wake();
  }

  void Run() {
    std::array<pollfd, 2> fds{{{read_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}}};
    for (;;) {
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return stopping_ || end_of_run_ || !paused_; });
        if (stopping_) break;
        if (end_of_run_) {
          while (ReadLocked()) {
          }
          if (!pending_.empty()) ++cut_batches_;
          pending_.clear();
          end_of_run_ = false;
          changed_.notify_all();
          continue;
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[1].revents != 0) {
        uint64_t count = 0;
        [[maybe_unused]] ssize_t n = ::read(wake_fd_, &count, sizeof count);
      }
      if (fds[0].revents != 0) {
        std::lock_guard lock(mu_);
        ReadLocked();
      }
    }
    std::lock_guard lock(mu_);
    end_of_run_ = false;
    changed_.notify_all();
  }

  // Takes what the FIFO holds now; false when it held nothing.
  bool ReadLocked() {
    char buffer[65536];
    const ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
    if (n <= 0) return false;
    const auto now = Clock::now();
    pending_.append(buffer, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t end; (end = pending_.find('\n', start)) != std::string::npos; start = end + 1) {
      TakeLocked(std::string_view(pending_).substr(start, end - start), now);
    }
    pending_.erase(0, start);
    changed_.notify_all();
    return true;
  }

  void TakeLocked(std::string_view line, Clock::time_point now) {
    if (!line.starts_with("[{")) {
      console_.append(line).append("\n");
      return;
    }
    const auto events = nlohmann::json::parse(line, nullptr, false);
    if (events.is_discarded() || !events.is_array()) {
      strangers_.push_back("a batch line that is no JSON array: " +
                           std::string(line.substr(0, 200)));
      return;
    }
    for (const auto& event : events) {
      const auto message = event.value("message", std::string());
      const auto numbered = NumberedLine(message);
      if (!numbered) {
        strangers_.push_back(message);
        continue;
      }
      auto& lines = lines_[numbered->first];
      const auto number = static_cast<size_t>(numbered->second);
      if (lines.size() <= number) lines.resize(number + 1);
      Arrival& arrival = lines[number];
      if (arrival.times++ == 0) arrival.first = now;
      last_arrival_ = now;
    }
  }

  template <typename MayMiss>
  int MissingLocked(const std::string& prefix, int total, MayMiss may_miss) const {
    auto lines = lines_.find(prefix);
    int missing = 0;
    for (int n = 0; n < total; ++n) {
      if ((lines == lines_.end() || n >= static_cast<int>(lines->second.size()) ||
           lines->second[static_cast<size_t>(n)].times == 0) &&
          !may_miss(n)) {
        ++missing;
      }
    }
    return missing;
  }

  const fs::path fifo_;
  int read_fd_ = -1;
  int write_fd_ = -1;  // held so that the FIFO never reads as ended between runs
  int wake_fd_ = -1;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool paused_ = false;
  bool end_of_run_ = false;
  std::string pending_;  // the start of a line still being written
  std::map<std::string, std::vector<Arrival>> lines_;
  Clock::time_point last_arrival_{};
  std::vector<std::string> strangers_;
  int cut_batches_ = 0;
  std::string console_;
  std::thread thread_;
};

// The lines a copy-and-truncate rotation may lose: those written after the
// copy was taken and before the file was truncated. Each copy's last line
// and the next generation's first line (read from the next copy, or at the
// end from the log itself) bound them.
class CopyWindows {
 public:
  // Called right after logrotate made `copy`.
  void AfterCopy(const fs::path& copy) {
    const auto [first, last] = FirstAndLast(copy);
    if (!last_.empty()) windows_.push_back({last_.back() + 1, first});
    last_.push_back(last);
  }
  // Called once the writer stopped, with the log and the number of lines written.
  void AtEnd(const fs::path& log, int written) {
    const auto [first, last] = FirstAndLast(log);
    if (!last_.empty()) windows_.push_back({last_.back() + 1, first < 0 ? written : first});
  }
  bool Holds(int n) const {
    return std::any_of(windows_.begin(), windows_.end(),
                       [&](const auto& w) { return n >= w.first && n < w.second; });
  }
  int lines() const {
    int total = 0;
    for (const auto& [from, to] : windows_) total += std::max(0, to - from);
    return total;
  }

 private:
  // The numbers of a file's first and last whole line; -1 for none.
  static std::pair<int, int> FirstAndLast(const fs::path& path) {
    const std::string text = vorpel::testing::ReadFile(path);
    std::istringstream lines(text.substr(0, text.rfind('\n') + 1));
    int first = -1, last = -1;
    for (std::string line; std::getline(lines, line);) {
      const auto numbered = NumberedLine(line);
      if (!numbered) continue;
      if (first < 0) first = numbered->second;
      last = numbered->second;
    }
    return {first, last};
  }

  std::vector<int> last_;
  std::vector<std::pair<int, int>> windows_;  // [from, to)
};

// The lost and repeated numbers among those below `total` of `prefix`.
struct Tally {
  int lost = 0;
  int lost_outside_windows = 0;
  int repeated = 0;
  std::vector<int> first_lost;  // a few, for the failure message
};

Tally Count(const OutputReader& output, const std::string& prefix, int total,
            const CopyWindows& windows = {}) {
  Tally tally;
  for (int n = 0; n < total; ++n) {
    const int times = output.Of(prefix, n).times;
    if (times > 1) tally.repeated += times - 1;
    if (times > 0) continue;
    ++tally.lost;
    if (windows.Holds(n)) continue;
    ++tally.lost_outside_windows;
    if (tally.first_lost.size() < 10) tally.first_lost.push_back(n);
  }
  return tally;
}

// How long the given lines took from their write to their arrival.
struct Latency {
  Clock::duration max{};
  int measured = 0;
  int never = 0;  // lines that did not arrive
};

Latency Measure(const OutputReader& output, const LineWriter& writer, const std::string& prefix,
                const std::vector<int>& numbers) {
  Latency latency;
  for (int n : numbers) {
    const auto arrival = output.Of(prefix, n);
    if (n < 0 || arrival.times == 0) {
      ++latency.never;
      continue;
    }
    ++latency.measured;
    latency.max = std::max(latency.max, arrival.first - writer.WrittenAt(n));
  }
  return latency;
}

unsigned Seed() {
  if (const char* fixed = std::getenv("VORPEL_ROTATION_SEED")) {
    return static_cast<unsigned>(std::strtoul(fixed, nullptr, 10));
  }
  return std::random_device{}();
}

class RotationEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kLogrotate)) GTEST_SKIP() << kLogrotate << " is not installed";
    logs_ = dir_ / "logs";
    log_ = logs_ / "app.log";
    reopen_flag_ = dir_ / "reopen";
    fs::create_directories(logs_);
    config_ = vorpel::testing::DefaultConfig(dir_.path());
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
    output_ = std::make_unique<OutputReader>(dir_ / "stdout.fifo");
    seed_ = Seed();
    random_.seed(seed_);
    std::cout << "seed " << seed_ << " (VORPEL_ROTATION_SEED=" << seed_ << " repeats it)\n";
    RecordProperty("seed", std::to_string(seed_));
  }

  // The list of one entry for the log, or with `pattern` for every name that
  // begins with the log's, rotated copies included.
  void UseList(const std::string& delivery, bool pattern = false) {
    config_["delivery"] = delivery;
    pattern_ = pattern;
    const fs::path name = pattern ? logs_ / "app.log*" : log_;
    vorpel::testing::WriteFile(dir_ / "list.json",
                               vorpel::testing::ListDocument({vorpel::testing::StdoutEntry(name)}));
  }
  // logrotate's entry for the log; with `signal`, its postrotate script tells
  // the writer to open the log again.
  void UseLogrotate(const std::string& directives, bool signal) {
    std::string conf = fmt::format("\"{}\" {{\n    missingok\n", log_.string());
    std::istringstream lines(directives);
    for (std::string line; std::getline(lines, line);) conf += "    " + line + "\n";
    if (signal) {
      conf += fmt::format("    postrotate\n        touch \"{}\"\n    endscript\n",
                          reopen_flag_.string());
    }
    conf += "}\n";
    vorpel::testing::WriteFile(dir_ / "logrotate.conf", conf);
  }

  // Starts the agent with its standard output on the reader's FIFO.
  std::unique_ptr<AgentProcess> StartAgent() {
    vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
    auto agent = std::make_unique<AgentProcess>();
    const Status started = agent->Start(
        {.args = {"-c", "exec \"$0\" -c \"$1\" > \"$2\"", vorpel::testing::AgentBinary().string(),
                  (dir_ / "vorpel.conf").string(), output_->fifo().string()},
         .program = "/bin/sh"});
    EXPECT_TRUE(started.ok()) << started.message();
    return agent;
  }
  // The first run: the log does not exist yet, so the agent reads it from
  // its first line once it appears, whenever that is.
  std::unique_ptr<AgentProcess> StartFirstAgent() {
    auto agent = StartAgent();
    if (pattern_) {
      EXPECT_TRUE(ControlPortAnswers()) << agent->Output(Stream::kStderr);
    } else {
      EXPECT_TRUE(
          agent->WaitForOutput("Waiting for " + log_.string() + " to appear...", Stream::kStderr))
          << agent->Output(Stream::kStderr);
    }
    return agent;
  }
  bool ControlPortAnswers() const {
    httplib::Client client("127.0.0.1", std::stoi(config_.at("port")));
    client.set_read_timeout(2, 0);
    const auto deadline = Clock::now() + 20s;
    while (Clock::now() < deadline) {
      const auto res = client.Get("/debug/pipelines");
      if (res && res->status == 200) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // SIGTERM, an exit of 0, and whatever the run printed taken in.
  void StopAgent(AgentProcess& agent) {
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(20s), 0) << "the stop did not end in time or failed";
    output_->EndOfRun();
  }

  // Runs logrotate once, forcing the rotation.
  void Rotate() {
    AgentProcess run;
    const Status started = run.Start({.args = {"-f", "-s", (dir_ / "logrotate.state").string(),
                                               (dir_ / "logrotate.conf").string()},
                                      .program = kLogrotate});
    ASSERT_TRUE(started.ok()) << started.message();
    ASSERT_EQ(run.WaitForExit(30s), 0) << run.Output(Stream::kStderr);
    ++rotations_;
  }
  milliseconds Gap(milliseconds shortest, milliseconds longest) {
    return milliseconds(
        std::uniform_int_distribution<int64_t>(shortest.count(), longest.count())(random_));
  }

  // The lines written but not delivered, with the count in the printed line.
  std::string Lost(const Tally& tally) const {
    std::string text =
        fmt::format("{} lost outside a copy window, the first:", tally.lost_outside_windows);
    for (int n : tally.first_lost) text += fmt::format(" {}", n);
    return text + "\nthe agent's last log lines:\n" + LastLines(output_->Console(), 40);
  }
  // The last `count` lines of `text`.
  static std::string LastLines(const std::string& text, int count) {
    size_t start = text.size();
    for (int i = 0; i <= count && start > 0; ++i) {
      start = text.rfind('\n', start - 1);
      if (start == std::string::npos) return text;
    }
    return text.substr(start + 1);
  }
  void ExpectNoStrangers() const {
    const auto strangers = output_->Strangers();
    EXPECT_TRUE(strangers.empty())
        << strangers.size() << " messages of no line written, the first: " << strangers.front();
  }

  ScratchDir dir_;
  fs::path logs_;
  fs::path log_;
  fs::path reopen_flag_;
  vorpel::testing::ConfigValues config_;
  std::unique_ptr<OutputReader> output_;
  bool pattern_ = false;
  unsigned seed_ = 0;
  std::mt19937 random_;
  int rotations_ = 0;
};

// One way of rotating the log with logrotate.
struct Rotation {
  const char* name;
  const char* directives;
  bool signal;  // postrotate tells the writer to open the log again
  milliseconds shortest;
  milliseconds longest;  // apart from the previous rotation
  int rotations;
  bool pattern;      // the entry is "app.log*", matching the rotated names too
  const char* copy;  // where a copytruncate leaves its copy; "" when the log is renamed
};

void PrintTo(const Rotation& rotation, std::ostream* out) { *out << rotation.name; }

const Rotation kRotations[] = {
    {"CreateAndSignal", "rotate 5\ncreate", true, 1000ms, 3000ms, 15, false, ""},
    {"CopyTruncate", "rotate 5\ncopytruncate", false, 1000ms, 3000ms, 15, false, "app.log.1"},
    {"CreateCompressDelaycompress", "rotate 5\ncreate\ncompress\ndelaycompress", true, 1200ms,
     1200ms, 15, false, ""},
    {"CopyTruncateDelaycompress", "rotate 5\ncopytruncate\ncompress\ndelaycompress", false, 1000ms,
     3000ms, 15, false, "app.log.1"},
    {"DateextWithSeconds", "rotate 5\ncreate\ndateext\ndateformat -%Y%m%d-%s", true, 1000ms, 3000ms,
     15, false, ""},
    {"RotateOneFast", "rotate 1\ncreate", true, 300ms, 500ms, 30, false, ""},
    {"PatternMatchingTheRotatedNames", "rotate 5\ncreate", true, 1000ms, 3000ms, 15, true, ""},
};

class RotatedByLogrotate : public RotationEndToEnd,
                           public ::testing::WithParamInterface<std::tuple<Rotation, std::string>> {
};

// 2,000 lines a second while logrotate rotates the log: in at_least_once
// nothing is lost (but for a copy-and-truncate's window), in either mode
// nothing is repeated, and the first line written after each rotation
// arrives within 1.5 s.
TEST_P(RotatedByLogrotate, EveryNumberArrivesOnce) {
  const auto& [rotation, delivery] = GetParam();
  const bool at_least_once = delivery == "at_least_once";
  UseList(delivery, rotation.pattern);
  UseLogrotate(rotation.directives, rotation.signal);
  auto agent = StartFirstAgent();
  LineWriter writer(log_, "line", 20, 10ms, rotation.signal ? reopen_flag_ : fs::path());
  writer.Start();

  CopyWindows windows;
  std::vector<Clock::time_point> rotated;
  auto last = Clock::now();
  for (int r = 0; r < rotation.rotations; ++r) {
    last += Gap(rotation.shortest, rotation.longest);
    std::this_thread::sleep_until(last);
    ASSERT_NO_FATAL_FAILURE(Rotate());
    rotated.push_back(Clock::now());
    if (*rotation.copy != '\0') windows.AfterCopy(logs_ / rotation.copy);
  }
  std::this_thread::sleep_until(last + Gap(rotation.shortest, rotation.longest));
  writer.Stop();
  const int total = writer.written();
  if (*rotation.copy != '\0') windows.AtEnd(log_, total);
  const bool all = output_->WaitForAll("line", total, [&](int n) { return windows.Holds(n); });
  StopAgent(*agent);

  // The first line of each new file: the writer's first after it reopened
  // the log, or after logrotate truncated it.
  std::vector<int> first_lines = writer.Reopened();
  if (!rotation.signal) {
    for (const auto at : rotated) first_lines.push_back(writer.FirstWrittenAfter(at));
  }
  const Tally tally = Count(*output_, "line", total, windows);
  const Latency latency = Measure(*output_, writer, "line", first_lines);
  std::cout << fmt::format(
      "{} {}: seed {}, {} rotations, {} lines written, all arrived: {}; lost {} ({} in copy "
      "windows of {} lines), repeated {}; first line of a new file: max {:.0f} ms over {}, {} "
      "never arrived\n",
      rotation.name, delivery, seed_, rotations_, total, all, tally.lost,
      tally.lost - tally.lost_outside_windows, windows.lines(), tally.repeated, Ms(latency.max),
      latency.measured, latency.never);
  RecordProperty("lost", tally.lost);
  RecordProperty("repeated", tally.repeated);
  RecordProperty("first_line_latency_max_ms", static_cast<int>(Ms(latency.max)));

  if (rotation.signal) {
    EXPECT_EQ(writer.Reopened().size(), static_cast<size_t>(rotations_)) << "a postrotate was lost";
  }
  EXPECT_EQ(tally.repeated, 0);
  ExpectNoStrangers();
  if (at_least_once) {
    EXPECT_EQ(tally.lost_outside_windows, 0) << Lost(tally);
    EXPECT_EQ(latency.never, 0) << "first lines of new files never arrived";
  }
  EXPECT_LE(latency.max, kFirstLineBound) << "a new file's first line was held back";
}

INSTANTIATE_TEST_SUITE_P(Logrotate, RotatedByLogrotate,
                         ::testing::Combine(::testing::ValuesIn(kRotations),
                                            ::testing::Values(std::string("best_effort"),
                                                              std::string("at_least_once"))),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param);
                         });

class RotationInBothModes : public RotationEndToEnd,
                            public ::testing::WithParamInterface<std::string> {};

// An application that never reopens its log goes on writing to the renamed
// file, a line every 3 s, while another writes the new file: the new file's
// lines arrive as they are written, and the late lines of the old one
// arrive too.
TEST_P(RotationInBothModes, ALateWriterToTheRenamedFileHoldsNothingOfTheNewFileBack) {
  UseList(GetParam());
  UseLogrotate("rotate 5\ncreate", false);
  auto agent = StartFirstAgent();
  LineWriter late(log_, "late", 1, 3000ms);
  late.Start();
  std::this_thread::sleep_for(1s);
  ASSERT_NO_FATAL_FAILURE(Rotate());
  LineWriter fresh(log_, "fresh", 20, 100ms);
  fresh.Start();
  std::this_thread::sleep_for(15s);
  fresh.Stop();
  late.Stop();
  const bool all = output_->WaitForAll("fresh", fresh.written(), kNone) &&
                   output_->WaitForAll("late", late.written(), kNone);
  StopAgent(*agent);

  const Tally fresh_tally = Count(*output_, "fresh", fresh.written());
  const Tally late_tally = Count(*output_, "late", late.written());
  const Latency fresh_latency = Measure(*output_, fresh, "fresh", fresh.WriteStarts());
  const Latency late_latency = Measure(*output_, late, "late", late.WriteStarts());
  std::cout << fmt::format(
      "{}: seed {}, new file: {} lines, lost {}, repeated {}, latency max {:.0f} ms; renamed "
      "file: {} lines, lost {}, repeated {}, latency max {:.0f} ms; all arrived: {}\n",
      GetParam(), seed_, fresh.written(), fresh_tally.lost, fresh_tally.repeated,
      Ms(fresh_latency.max), late.written(), late_tally.lost, late_tally.repeated,
      Ms(late_latency.max), all);
  EXPECT_EQ(fresh_tally.lost, 0) << Lost(fresh_tally);
  EXPECT_EQ(late_tally.lost, 0) << Lost(late_tally);
  EXPECT_EQ(fresh_tally.repeated + late_tally.repeated, 0);
  ExpectNoStrangers();
  EXPECT_LE(fresh_latency.max, kFirstLineBound) << "the new file was held back";
}

// Three times: a rotation, an orderly stop within rotate_wait (5 s) of it
// while the old file may still be being read, and a start a little later
// while the writer goes on. Nothing is lost or repeated in either mode.
TEST_P(RotationInBothModes, AnOrderlyStopSoonAfterARotationLosesNothing) {
  UseList(GetParam());
  UseLogrotate("rotate 5\ncreate", true);
  auto agent = StartFirstAgent();
  LineWriter writer(log_, "line", 20, 10ms, reopen_flag_);
  writer.Start();
  std::string cycles;
  for (int cycle = 0; cycle < 3; ++cycle) {
    std::this_thread::sleep_for(Gap(1000ms, 2000ms));
    ASSERT_NO_FATAL_FAILURE(Rotate());
    const auto after_rotation = Gap(500ms, 3000ms);
    std::this_thread::sleep_for(after_rotation);
    ASSERT_NO_FATAL_FAILURE(StopAgent(*agent));
    const auto stopped = Gap(500ms, 1500ms);
    std::this_thread::sleep_for(stopped);
    agent = StartAgent();
    cycles += fmt::format(" [stop {} ms after the rotation, {} ms stopped]", after_rotation.count(),
                          stopped.count());
  }
  std::this_thread::sleep_for(2s);
  writer.Stop();
  const int total = writer.written();
  const bool all = output_->WaitForAll("line", total, kNone);
  StopAgent(*agent);

  const Tally tally = Count(*output_, "line", total);
  std::cout << fmt::format(
      "{}: seed {},{}; {} lines written, lost {}, repeated {}, all arrived: {}\n", GetParam(),
      seed_, cycles, total, tally.lost, tally.repeated, all);
  EXPECT_EQ(tally.lost, 0) << Lost(tally);
  EXPECT_EQ(tally.repeated, 0);
  ExpectNoStrangers();
}

INSTANTIATE_TEST_SUITE_P(Modes, RotationInBothModes,
                         ::testing::Values(std::string("best_effort"),
                                           std::string("at_least_once")),
                         [](const auto& info) { return info.param; });

// Standard output is not read for 10 s while the writer goes on (with or
// without rotations meanwhile); then the agent is killed and started again.
// What the agent read and never wrote is read again by the next run, in
// best_effort too: the stall's lines arrive, none is lost.
struct Stall {
  const char* delivery;
  bool rotating;
};

void PrintTo(const Stall& stall, std::ostream* out) {
  *out << stall.delivery << (stall.rotating ? ", rotating" : ", steady");
}

class StalledOutput : public RotationEndToEnd, public ::testing::WithParamInterface<Stall> {};

TEST_P(StalledOutput, AKillAfterTenSecondsOfStalledOutputLosesNothing) {
  UseList(GetParam().delivery);
  UseLogrotate("rotate 5\ncreate", true);
  auto agent = StartFirstAgent();
  LineWriter writer(log_, "line", 20, 10ms, reopen_flag_);
  writer.Start();
  std::this_thread::sleep_for(2s);
  const int before_stall = writer.written();
  output_->Pause();
  const auto stall_ends = Clock::now() + 10s;
  if (GetParam().rotating) {
    for (auto next = Clock::now() + Gap(2000ms, 3000ms); next < stall_ends;
         next += Gap(2000ms, 3000ms)) {
      std::this_thread::sleep_until(next);
      ASSERT_NO_FATAL_FAILURE(Rotate());
    }
  }
  std::this_thread::sleep_until(stall_ends);
  ASSERT_TRUE(agent->Signal(SIGKILL).ok());
  EXPECT_EQ(agent->WaitForExit(), 128 + SIGKILL);
  const int at_kill = writer.written();
  output_->Resume();
  output_->EndOfRun();
  const int arrived_before_restart = at_kill - Count(*output_, "line", at_kill).lost;
  agent = StartAgent();
  std::this_thread::sleep_for(2s);
  writer.Stop();
  const int total = writer.written();
  const bool all = output_->WaitForAll("line", total, kNone);
  StopAgent(*agent);

  const Tally tally = Count(*output_, "line", total);
  std::cout << fmt::format(
      "{}{}: seed {}, {} rotations in the stall; written {} before it, {} at the kill ({} of "
      "them had arrived, {} batch cut by the kill), {} in all; lost {}, repeated {}, all "
      "arrived: {}\n",
      GetParam().delivery, GetParam().rotating ? " rotating" : "", seed_, rotations_, before_stall,
      at_kill, arrived_before_restart, output_->cut_batches(), total, tally.lost, tally.repeated,
      all);
  EXPECT_EQ(tally.lost, 0) << Lost(tally);
  ExpectNoStrangers();
}

INSTANTIATE_TEST_SUITE_P(Modes, StalledOutput,
                         ::testing::Values(Stall{"best_effort", false}, Stall{"best_effort", true},
                                           Stall{"at_least_once", false},
                                           Stall{"at_least_once", true}),
                         [](const auto& info) {
                           return std::string(info.param.delivery) +
                                  (info.param.rotating ? "_Rotating" : "_Steady");
                         });

}  // namespace
}  // namespace vorpel::engine
