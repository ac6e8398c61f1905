// The built agent following files that are rotated, truncated, switched and
// moved about while they are written, each line numbered: every number must
// arrive exactly once and whole.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/agent_process.h"

namespace vorpel::engine {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using vorpel::testing::AgentProcess;
using vorpel::testing::ScratchDir;
using vorpel::testing::Stream;

// Each test runs the agent as a child process against a list file in a scratch directory and reads
// back what it delivered on its standard output. A test writes the list, starts the agent, gives
// it time to look at the files, writes numbered lines, waits for the message count, stops the
// agent and then compares the numbers. The order matters: a file that exists at the agent's first
// look is followed from its end, so lines written before that would not arrive. Messages takes the
// events out of that output, where batches are lines beginning with "[{" among the agent's own log
// lines.
std::vector<std::string> Messages(const std::string& output) {
  std::vector<std::string> messages;
  // Cuts off a last line still being written, which would not parse as JSON. Without any newline
  // rfind gives npos, npos + 1 wraps to 0, and the result is empty.
  std::istringstream lines(output.substr(0, output.rfind('\n') + 1));
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("[{", 0) != 0) continue;
    for (auto& event : nlohmann::json::parse(line)) messages.push_back(event["message"]);
  }
  return messages;
}

// Writes "<prefix> <n>" lines at a steady rate, one file open at a time.
class NumberedWriter {
 public:
  // Constructing a writer already creates the file when it is missing, so a test that waits for
  // "Waiting for ..." must do so before making its writer.
  NumberedWriter(fs::path path, std::string prefix) : path_(std::move(path)), prefix_(std::move(prefix)) {
    Open();
  }
  // Numbering goes on from the previous call and across Reopen. The flush leaves nothing in the
  // stream's buffer, so a rename, copy or truncation made between two calls finds whole lines in
  // the file.
  void Write(int lines) {
    for (int i = 0; i < lines; ++i) out_ << prefix_ << ' ' << next_++ << '\n';
    out_.flush();
  }
  // Writes `total` lines at about `per_second`, calling `between` every
  // `every` of the way.
  template <typename F>
  void WriteFor(int total, int per_second, milliseconds every, F between) {
    const auto start = std::chrono::steady_clock::now();
    auto next_between = start + every;
    // A hundredth of a second's lines at a time: 2,000 a second gives steps of 20 lines, 10 ms
    // apart. Rates below 100 still write one line a step.
    const int step = std::max(1, per_second / 100);
    // `total` is the number to stop before, counted from the writer's first line, not an amount
    // added by this call.
    while (next_ < total) {
      Write(std::min(step, total - next_));
      // The wake-up time is worked out from the start and the lines written so far, so a late step
      // is caught up instead of slowing the rate: after 600 lines at 2,000 a second it is start +
      // 300 ms.
      std::this_thread::sleep_until(start + milliseconds(next_ * 1000 / per_second));
      if (std::chrono::steady_clock::now() >= next_between) {
        between();
        // Advances by the period and not from the current time, so a slow `between` does not shift
        // the later ones.
        next_between += every;
      }
    }
  }
  // After a rename the open stream still writes to the renamed file; opening the path again
  // creates the new one.
  void Reopen() {
    out_.close();
    Open();
  }
  int written() const { return next_; }

 private:
  // Append mode puts each write at the file's current end. After a truncation to 0 the next line
  // therefore starts at 0, where a plain stream would go on at its old offset and leave a hole
  // before it.
  void Open() { out_.open(path_, std::ios::app | std::ios::binary); }

  fs::path path_;
  std::string prefix_;
  std::ofstream out_;
  int next_ = 0;
};

class FollowingEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = vorpel::testing::DefaultConfig(dir_.path());
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
  }

  // The stdout reporter makes the events come back on the output that Messages parses.
  void WriteList(const std::vector<fs::path>& files) {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& file : files) {
      list.push_back({{"file_name", file.string()}, {"reporter", "stdout"}, {"type", "app"}});
    }
    nlohmann::json document = {{"status", 1000}, {"msg", "ok"}, {"data", {{"flag", "f"}, {"list", list}}}};
    vorpel::testing::WriteFile(dir_ / "list.json", document.dump());
  }
  // config_ is written out here, so a test must change its settings before this call.
  std::unique_ptr<AgentProcess> StartAgent() {
    vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
    auto agent = std::make_unique<AgentProcess>();
    Status started = agent->Start({.args = {"-c", (dir_ / "vorpel.conf").string()}});
    EXPECT_TRUE(started.ok()) << started.message();
    return agent;
  }
  // Waits for the agent to look at every file: it says so for the ones it
  // waits for, and follows the others from their end.
  static void WaitUntilFollowing(const AgentProcess& agent, const std::vector<fs::path>& waited) {
    for (const auto& path : waited) {
      ASSERT_TRUE(agent.WaitForOutput("Waiting for " + path.string() + " to appear...", Stream::kStderr));
    }
  }
  // Counts all messages, repeated ones too, so reaching `count` does not prove that each line
  // arrived; ExpectEveryNumberOnce settles that afterwards. The 30 s run from the call and are not
  // extended by progress.
  static bool WaitForMessages(const AgentProcess& agent, size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Messages(agent.Output(Stream::kStdout)).size() < count) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(50));
    }
    return true;
  }
  // The tests collect the messages for their final check after this, so that whatever arrives up
  // to the exit is counted as well.
  static void StopAgent(AgentProcess& agent) {
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(), 0);
  }
  // Every "<prefix> n" for n below `count` exactly once, and nothing else.
  static void ExpectEveryNumberOnce(const std::vector<std::string>& messages, const std::string& prefix,
                                    int count) {
    std::multiset<std::string> seen(messages.begin(), messages.end());
    int missing = 0;
    std::string first_missing;
    for (int i = 0; i < count; ++i) {
      const std::string expected = prefix + " " + std::to_string(i);
      const size_t times = seen.count(expected);
      // missing++ runs only for an absent number, so the first one is kept for the failure message
      // and the rest are just counted.
      if (times == 0 && missing++ == 0) first_missing = expected;
      EXPECT_LE(times, 1u) << expected;
      // Erasing by value removes every copy, so a repeated line is reported once above and not
      // again as unexpected.
      seen.erase(expected);
    }
    EXPECT_EQ(missing, 0) << "of " << count << ", the first: " << first_missing;
    // The streamed part is evaluated only when the check fails, which is when begin() has an
    // element to read.
    EXPECT_TRUE(seen.empty()) << "unexpected: " << *seen.begin();
  }

  ScratchDir dir_;
  vorpel::testing::ConfigValues config_;
};

TEST_F(FollowingEndToEnd, CreateRotationEveryThreeTenthsOfASecondLosesNothing) {
  const fs::path log = dir_ / "app.log";
  WriteList({log});
  auto agent = StartAgent();
  WaitUntilFollowing(*agent, {log});
  NumberedWriter writer(log, "line");
  int rotation = 0;
  // 6,000 lines at 2,000 a second take 3 s, which makes about ten rotations.
  writer.WriteFor(6000, 2000, milliseconds(300), [&] {
    fs::rename(log, dir_ / ("app.log." + std::to_string(++rotation)));
    writer.Reopen();
  });
  EXPECT_TRUE(WaitForMessages(*agent, 6000));
  StopAgent(*agent);
  ExpectEveryNumberOnce(Messages(agent->Output(Stream::kStdout)), "line", 6000);
}

// The copy and the truncation follow each other with no write between, so
// no line can fall into the window between them.
TEST_F(FollowingEndToEnd, CopyTruncateLosesNothing) {
  const fs::path log = dir_ / "app.log";
  WriteList({log});
  auto agent = StartAgent();
  WaitUntilFollowing(*agent, {log});
  NumberedWriter writer(log, "line");
  int rotation = 0;
  // The 4 s of writing have room for two rounds, at about 1.5 s and 3 s. The writer keeps its file
  // open throughout.
  writer.WriteFor(8000, 2000, milliseconds(1500), [&] {
    // copy_file throws when the target exists, so each copy needs a number of its own.
    fs::copy_file(log, dir_ / ("app.log." + std::to_string(++rotation)));
    fs::resize_file(log, 0);
  });
  EXPECT_TRUE(WaitForMessages(*agent, 8000));
  StopAgent(*agent);
  ExpectEveryNumberOnce(Messages(agent->Output(Stream::kStdout)), "line", 8000);
}

TEST_F(FollowingEndToEnd, ATruncationRegrownPastTheOldOffsetIsReadWhole) {
  const fs::path log = dir_ / "app.log";
  WriteList({log});
  auto agent = StartAgent();
  WaitUntilFollowing(*agent, {log});
  {
    NumberedWriter old_lines(log, "old");
    old_lines.Write(1000);
  }
  // The agent must have read all the old lines, 7,890 bytes, before the truncation. The 1,500 new
  // ones make 12,390 bytes, so the file ends up larger than the old offset and its size alone does
  // not show that it was truncated.
  ASSERT_TRUE(WaitForMessages(*agent, 1000));
  {
    std::ofstream out(log, std::ios::trunc | std::ios::binary);
    for (int i = 0; i < 1500; ++i) out << "new " << i << '\n';
  }
  ASSERT_TRUE(WaitForMessages(*agent, 2500));
  StopAgent(*agent);
  auto messages = Messages(agent->Output(Stream::kStdout));
  // The wait above saw 1,000 messages before any new line was written, so those come first. An old
  // line delivered again would land in this part and fail as unexpected.
  std::vector<std::string> fresh(messages.begin() + 1000, messages.end());
  ExpectEveryNumberOnce(fresh, "new", 1500);
}

TEST_F(FollowingEndToEnd, ASwitchedSymbolicLinkIsFollowedToItsNewTarget) {
  const fs::path link = dir_ / "app.log";
  const fs::path first = dir_ / "first.log";
  const fs::path second = dir_ / "second.log";
  vorpel::testing::WriteFile(first, "");
  // The link exists before the agent starts, so there is no "Waiting for" message to wait on,
  // hence the start message and the pause below.
  fs::create_symlink(first, link);
  WriteList({link});
  auto agent = StartAgent();
  NumberedWriter before(first, "first");
  // Lines written before the agent looked would be behind its start at the end.
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.", Stream::kStdout));
  std::this_thread::sleep_for(milliseconds(500));
  before.Write(100);
  ASSERT_TRUE(WaitForMessages(*agent, 100));
  NumberedWriter after(second, "second");
  // Written before the switch: these arrive only if the new target is read from its beginning and
  // not from its end.
  after.Write(100);
  fs::create_symlink(second, dir_ / "tmp");
  // Renaming over the link replaces it in one step, so the path is at no moment missing.
  fs::rename(dir_ / "tmp", link);
  after.Write(100);
  ASSERT_TRUE(WaitForMessages(*agent, 300));
  StopAgent(*agent);
  auto messages = Messages(agent->Output(Stream::kStdout));
  ExpectEveryNumberOnce(std::vector<std::string>(messages.begin() + 100, messages.end()), "second", 200);
}

TEST_F(FollowingEndToEnd, DirectoriesCreatedLateAndRecreatedAreFollowed) {
  const fs::path late = dir_ / "late" / "app.log";
  const fs::path again = dir_ / "again" / "app.log";
  fs::create_directory(dir_ / "again");
  WriteList({late, again});
  auto agent = StartAgent();
  WaitUntilFollowing(*agent, {late, again});
  fs::create_directory(dir_ / "late");
  // The temporary writer closes its file at the end of the statement.
  NumberedWriter(late, "late").Write(200);
  NumberedWriter(again, "again").Write(200);
  ASSERT_TRUE(WaitForMessages(*agent, 400));
  fs::remove_all(dir_ / "again");
  // Leaves the directory absent for a while, so that removal and creation are not one immediate
  // change.
  std::this_thread::sleep_for(milliseconds(300));
  fs::create_directory(dir_ / "again");
  {
    std::ofstream out(again, std::ios::app);
    // Goes on at 200, so that both lives of the file together form one series from 0 to 399.
    for (int i = 200; i < 400; ++i) out << "again " << i << '\n';
  }
  ASSERT_TRUE(WaitForMessages(*agent, 600));
  StopAgent(*agent);
  auto messages = Messages(agent->Output(Stream::kStdout));
  std::vector<std::string> late_lines, again_lines;
  // Whatever does not begin with "late " goes to the other group, where a foreign message fails
  // the check.
  for (auto& m : messages) (m.rfind("late ", 0) == 0 ? late_lines : again_lines).push_back(m);
  ExpectEveryNumberOnce(late_lines, "late", 200);
  ExpectEveryNumberOnce(again_lines, "again", 400);
}

// A watch limit of one leaves two of three directories to polling.
TEST_F(FollowingEndToEnd, FilesThatCannotBeWatchedArePolled) {
  std::vector<fs::path> files;
  for (const char* name : {"a", "b", "c"}) {
    fs::create_directory(dir_ / name);
    files.push_back(dir_ / name / "app.log");
  }
  config_["inotify_max_watches"] = "1";
  WriteList(files);
  auto agent = StartAgent();
  WaitUntilFollowing(*agent, files);
  std::vector<std::unique_ptr<NumberedWriter>> writers;
  for (size_t i = 0; i < files.size(); ++i) {
    writers.push_back(std::make_unique<NumberedWriter>(files[i], "f" + std::to_string(i)));
  }
  for (int round = 0; round < 10; ++round) {
    // Ten rounds of 50 lines to three files give the 1,500 messages awaited below, 500 for each
    // file.
    for (auto& writer : writers) writer->Write(50);
    std::this_thread::sleep_for(milliseconds(100));
  }
  ASSERT_TRUE(WaitForMessages(*agent, 1500));
  StopAgent(*agent);
  // The log names the limit reached, not the kernel's words for it.
  EXPECT_NE(agent->Output(Stream::kStdout)
                .find("the agent's inotify_max_watches cap of 1 directories is reached; its files are polled"),
            std::string::npos);
  EXPECT_EQ(agent->Output(Stream::kStdout).find("No space left on device"), std::string::npos);
  auto messages = Messages(agent->Output(Stream::kStdout));
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string prefix = "f" + std::to_string(i);
    std::vector<std::string> mine;
    for (auto& m : messages) {
      if (m.rfind(prefix + " ", 0) == 0) mine.push_back(m);
    }
    ExpectEveryNumberOnce(mine, prefix, 500);
  }
}

// The agent is started with the usual service soft limit of 1,024
// descriptors and more files than that.
TEST_F(FollowingEndToEnd, MoreFilesThanTheSoftDescriptorLimitAreAllFollowed) {
  struct rlimit saved {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max < 2048) GTEST_SKIP() << "hard descriptor limit " << saved.rlim_max;
  std::vector<fs::path> files;
  for (int i = 0; i < 1100; ++i) {
    files.push_back(dir_ / ("f" + std::to_string(i) + ".log"));
    // The files exist before the start, so the agent follows them from their end and lines must
    // wait until it has opened them.
    vorpel::testing::WriteFile(files.back(), "");
  }
  WriteList(files);
  struct rlimit low = saved;
  low.rlim_cur = 1024;
  // A child process inherits the limits, so the soft limit is lowered just for the start and put
  // back straight after for the test itself.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto agent = StartAgent();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_TRUE(agent->WaitForOutput("start vorpel.", Stream::kStdout));
  // Every file is opened at its end on the engine's first look at it, which
  // an idle machine takes well within this pause.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  // Each temporary writer closes its file before the next opens, so the test holds one of the
  // 1,100 open at a time.
  for (const auto& file : files) NumberedWriter(file, file.stem().string()).Write(2);
  ASSERT_TRUE(WaitForMessages(*agent, 2200));
  StopAgent(*agent);
  auto messages = Messages(agent->Output(Stream::kStdout));
  // The file's name is the prefix, so two lines from each of 1,100 files make 2,200 different
  // messages.
  EXPECT_EQ(std::set<std::string>(messages.begin(), messages.end()).size(), 2200u);
}

}  // namespace
}  // namespace vorpel::engine
