// The built agent run as a process on a pattern over a directory whose files
// anyone may name: names holding a line feed, terminal escapes or bytes that
// are not UTF-8 are data. They add no record to the diagnostic log and no
// line to standard error, the metrics page stays one Prometheus takes, the
// JSON pages stay JSON, and events still name each file by its bytes.
#include <gtest/gtest.h>
#include <httplib.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/logfile/e2e_lines.h"
#include "support/agent_process.h"
#include "support/file_list.h"
#include "support/promtool.h"

namespace vorpel::core::logfile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorpel::testing::AgentProcess;
using vorpel::testing::ScratchDir;
using vorpel::testing::Stream;

// What a name tries to slip into the log after its line feed: a record of
// its own (a name cannot hold the "/" of a record's date).
constexpr char kForged[] = "[CRIT] () forged";

struct OddName {
  const char* what;
  std::string name;
  std::string in_events;  // the name as events carry it: JSON cannot hold bytes that are not UTF-8
  std::string in_labels;  // the name as the metrics page's labels read
};

std::vector<OddName> OddNames() {
  const std::string forged = kForged;
  return {
      {"line feed", "lf\n" + forged + ".log", "lf\n" + forged + ".log",
       "lf\\x0a" + forged + ".log"},
      {"terminal escapes", "esc\x1b[2J\x1b]0;title\a.log", "esc\x1b[2J\x1b]0;title\a.log",
       "esc\\x1b[2J\\x1b]0;title\\x07.log"},
      {"not UTF-8", "latin\xe9\xff.log", "latin\xef\xbf\xbd\xef\xbf\xbd.log",
       "latin\\xe9\\xff.log"},
  };
}

class OddNamesEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = dir_ / "logs";
    fs::create_directories(logs_);
    config_ = vorpel::testing::DefaultConfig(dir_.path());
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
    json entry = {{"file_name", (logs_ / "*.log").string()},
                  {"reporter", "stdout"},
                  {"type", "app_log"},
                  {"read_from_head", true}};
    vorpel::testing::WriteFile(dir_ / "list.json", vorpel::testing::ListDocument({entry}));
  }

  // A match the agent must refuse to read. As root, as the agent runs: a
  // link that another user put there, leading to a file only root may read.
  // Otherwise: a file nobody may read.
  void PlantUnfollowable(const fs::path& path) {
    if (::geteuid() != 0) {
      vorpel::testing::WriteFile(path, "TOPSECRET 0\n");
      fs::permissions(path, fs::perms::none);
      return;
    }
    const struct passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const fs::path secret = dir_ / "secret";
    if (!fs::exists(secret)) vorpel::testing::WriteFile(secret, "TOPSECRET 0\n");
    fs::create_symlink(secret, path);
    ASSERT_EQ(::lchown(path.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  }

  std::unique_ptr<AgentProcess> StartAgent() {
    vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
    auto agent = std::make_unique<AgentProcess>();
    Status started = agent->Start({.args = {"-c", (dir_ / "vorpel.conf").string()}});
    EXPECT_TRUE(started.ok()) << started.message();
    return agent;
  }

  std::optional<std::string> Page(const std::string& path) const {
    httplib::Client client("127.0.0.1", std::stoi(config_.at("port")));
    client.set_read_timeout(10, 0);
    auto res = client.Get(path);
    if (!res) return std::nullopt;
    return res->body;
  }

  std::string DiagnosticLog() const { return vorpel::testing::ReadFile(dir_ / "vorpel.log"); }

  template <typename Done>
  static bool WaitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }

  ScratchDir dir_;
  fs::path logs_;
  vorpel::testing::ConfigValues config_;
};

// A label value as the exposition format writes it: each backslash twice.
std::string LabelText(const std::string& value) {
  std::string text;
  for (char c : value) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  return text;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t count = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++count;
  return count;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The forged text shows only inside an escaped name, after its "\x0a",
// never at the start of a line of its own; batches carry it JSON-escaped.
void ExpectNoForgedLine(const std::string& stream, const std::string& text) {
  for (const std::string& line : LinesOf(text)) {
    if (line.starts_with("[{")) continue;
    EXPECT_EQ(Count(line, "forged"), Count(line, std::string("\\x0a") + kForged))
        << stream << ": " << line;
  }
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << stream << " holds a raw ESC";
  EXPECT_EQ(text.find('\xff'), std::string::npos) << stream << " holds a byte that is not UTF-8";
}

TEST_F(OddNamesEndToEnd, NamesCannotForgeRecordsNorBreakThePages) {
  constexpr int kLines = 5;
  const std::vector<OddName> names = OddNames();
  for (const OddName& odd : names) {
    Append(logs_ / ("f-" + odd.name), Numbered("line ", 0, kLines));
    PlantUnfollowable(logs_ / ("x-" + odd.name));
  }
  auto agent = StartAgent();
  const size_t expected_events = names.size() * kLines;
  const bool settled = WaitFor([&] {
    return Count(DiagnosticLog(), "Not following ") >= names.size() &&
           Events(agent->Output(Stream::kStdout)).size() >= expected_events;
  });
  ASSERT_TRUE(settled) << DiagnosticLog() << agent->Output(Stream::kStderr);
  // The page is rendered at most once a second: wait for one that shows
  // every file, each under its escaped name.
  std::optional<std::string> metrics;
  const bool shown = WaitFor([&] {
    metrics = Page("/metrics");
    if (!metrics) return false;
    for (const OddName& odd : names) {
      for (const char* prefix : {"f-", "x-"}) {
        const std::string label = LabelText((logs_ / (prefix + odd.in_labels)).string());
        if (metrics->find("{file=\"" + label + "\"") == std::string::npos) return false;
      }
    }
    return true;
  });
  ASSERT_TRUE(metrics);
  EXPECT_TRUE(shown) << *metrics;
  const vorpel::testing::PromtoolVerdict verdict = vorpel::testing::CheckWithPromtool(*metrics);
  if (verdict.found) {
    EXPECT_TRUE(verdict.ok) << verdict.output;
  } else {
    std::cout << "promtool is not installed: the page is not checked with it\n";
  }
  // The strict parser refuses text that is not UTF-8: the pages are JSON.
  const auto pipelines = Page("/debug/pipelines");
  const auto ready = Page("/ready");
  ASSERT_TRUE(pipelines && ready);
  json parsed;
  EXPECT_NO_THROW(parsed = json::parse(*pipelines)) << *pipelines;
  EXPECT_EQ(parsed.size(), 2 * names.size()) << *pipelines;
  EXPECT_NO_THROW(parsed = json::parse(*ready)) << *ready;
  EXPECT_EQ(parsed["files"].size(), names.size()) << *ready << "\nthe refused links are not ready";

  ASSERT_TRUE(agent->Signal(SIGTERM).ok());
  EXPECT_EQ(agent->WaitForExit(), 0);

  // One record per notice, each naming its link escaped, and no other line
  // carries a piece of a name.
  const std::string log = DiagnosticLog();
  const std::regex record(
      R"(\[\d{4}/\d\d/\d\d \d\d:\d\d:\d\d [^\]]*\] \[(FNST|FINE|DEBG|TRAC|INFO|WARN|EROR|CRIT)\] .*)");
  for (const std::string& line : LinesOf(log)) {
    std::smatch level;
    EXPECT_TRUE(std::regex_match(line, level, record)) << line;
    EXPECT_NE(level[1], "CRIT") << line;
  }
  EXPECT_EQ(Count(log, "Not following "), names.size()) << log;
  for (const OddName& odd : names) {
    SCOPED_TRACE(odd.what);
    EXPECT_EQ(Count(log, "Not following " + (logs_ / ("x-" + odd.in_labels)).string() + ": "), 1u)
        << log;
  }
  ExpectNoForgedLine("diagnostic log", log);
  ExpectNoForgedLine("standard error", agent->Output(Stream::kStderr));
  ExpectNoForgedLine("standard output", agent->Output(Stream::kStdout));
  EXPECT_EQ(Count(agent->Output(Stream::kStderr), "Not following "), names.size());

  // Events keep each name's bytes, as JSON can hold them, and nothing of
  // the files that were refused.
  std::vector<std::string> files;
  for (const json& event : Events(agent->Output(Stream::kStdout))) {
    EXPECT_NE(event["message"], "TOPSECRET 0");
    files.push_back(event["file"]);
  }
  for (const OddName& odd : names) {
    const std::string path = (logs_ / ("f-" + odd.in_events)).string();
    EXPECT_EQ(std::count(files.begin(), files.end(), path), kLines) << odd.what;
  }
}

}  // namespace
}  // namespace vorpel::core::logfile
