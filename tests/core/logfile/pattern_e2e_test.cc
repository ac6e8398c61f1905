// The built agent run as a process on entries whose file name is a pattern:
// the files it matches are found as they appear and shipped whole, excluded
// names never, and the stored offsets of files that are gone do not pile up.
#include <signal.h>

#include <leveldb/db.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/logfile/e2e_lines.h"
#include "support/agent_process.h"
#include "support/file_list.h"

namespace vorpel::core::logfile {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using vorpel::testing::AgentProcess;
using vorpel::testing::ScratchDir;
using vorpel::testing::Stream;

class PatternEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    logs_ = dir_ / "logs";
    fs::create_directories(logs_);
    config_ = vorpel::testing::DefaultConfig(dir_.path());
    config_["logfiles_config_file"] = (dir_ / "list.json").string();
  }

  json PatternEntry(const std::string& pattern) const {
    return {{"file_name", (logs_ / pattern).string()}, {"reporter", "stdout"}, {"type", "app_log"}};
  }
  void WriteList(const std::vector<json>& files) {
    vorpel::testing::WriteFile(dir_ / "list.json", vorpel::testing::ListDocument(files));
  }
  std::unique_ptr<AgentProcess> StartAgent() {
    vorpel::testing::WriteConfig(dir_ / "vorpel.conf", config_);
    auto agent = std::make_unique<AgentProcess>();
    Status started = agent->Start({.args = {"-c", (dir_ / "vorpel.conf").string()}});
    EXPECT_TRUE(started.ok()) << started.message();
    EXPECT_TRUE(WaitFor([&] { return Followed().has_value(); })) << "no answer on the control port";
    return agent;
  }
  static void StopAgent(AgentProcess& agent) {
    ASSERT_TRUE(agent.Signal(SIGTERM).ok());
    EXPECT_EQ(agent.WaitForExit(), 0);
  }
  template <typename Done>
  static bool WaitFor(Done done, std::chrono::seconds limit = std::chrono::seconds(30)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
  }
  // The followed files and their patterns, from the debug page; nothing
  // when the agent does not answer.
  std::optional<std::map<std::string, std::string>> Followed() const {
    httplib::Client client("127.0.0.1", std::stoi(config_.at("port")));
    client.set_read_timeout(10, 0);
    auto res = client.Get("/debug/pipelines");
    if (!res || res->status != 200) return std::nullopt;
    std::map<std::string, std::string> files;
    for (const auto& file : json::parse(res->body)) {
      files[file["file_name"]] = file.value("pattern", "");
    }
    return files;
  }
  // Each delivered message with the file its event names, in order.
  static std::multimap<std::string, std::string> Delivered(const AgentProcess& agent) {
    std::multimap<std::string, std::string> delivered;
    for (const auto& event : Events(agent.Output(Stream::kStdout))) {
      delivered.emplace(event["file"], event["message"]);
    }
    return delivered;
  }
  static std::vector<std::string> Of(const std::multimap<std::string, std::string>& delivered,
                                     const std::string& file) {
    std::vector<std::string> messages;
    auto [from, to] = delivered.equal_range(file);
    for (auto it = from; it != to; ++it) messages.push_back(it->second);
    return messages;
  }
  static std::vector<std::string> Lines(int count) {
    std::vector<std::string> lines;
    for (int i = 0; i < count; ++i) lines.push_back("line " + std::to_string(i));
    return lines;
  }
  // The offset and identity keys of the store, read with the store's own
  // library once the agent has stopped.
  std::set<std::string> StoredFileKeys() const {
    leveldb::DB* raw = nullptr;
    leveldb::Options options;
    leveldb::Status opened = leveldb::DB::Open(options, config_.at("data_store_path"), &raw);
    EXPECT_TRUE(opened.ok()) << opened.ToString();
    std::unique_ptr<leveldb::DB> db(raw);
    std::set<std::string> keys;
    if (!db) return keys;
    std::unique_ptr<leveldb::Iterator> it(db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      const std::string key = it->key().ToString();
      if (key.starts_with("offset:") || key.starts_with("identity:")) keys.insert(key);
    }
    return keys;
  }

  httplib::Result Get(const std::string& path) const {
    httplib::Client client("127.0.0.1", std::stoi(config_.at("port")));
    client.set_read_timeout(10, 0);
    return client.Get(path.c_str());
  }
  // The elements of /ready's 503 answer, by file name; empty when ready or
  // when the agent does not answer.
  std::map<std::string, json> NotReady() const {
    std::map<std::string, json> files;
    auto res = Get("/ready");
    if (!res || res->status != 503) return files;
    const json body = json::parse(res->body);
    for (const auto& file : body["files"]) files[file["file_name"]] = file;
    return files;
  }
  // The files with a pipeline on the debug page: a degraded pattern's own
  // line is none.
  std::set<std::string> Piped() const {
    std::set<std::string> files;
    auto res = Get("/debug/pipelines");
    if (!res || res->status != 200) return files;
    for (const auto& file : json::parse(res->body)) {
      if (file["state"] != "degraded") files.insert(file["file_name"]);
    }
    return files;
  }
  // Runs `command` through the shell as the user nobody, which may write
  // only where everyone may.
  static void AsNobody(const std::string& command) {
    const std::string line =
        "setpriv --reuid=nobody --regid=nogroup --clear-groups sh -ec '" + command + "'";
    ASSERT_EQ(std::system(line.c_str()), 0) << line;
  }
  // The scratch directory, its parents being the system's, opened to every
  // user's lookups, and a directory in it anyone may create files in, as
  // /tmp.
  fs::path SharedDirectory(const std::string& name) const {
    fs::permissions(dir_.path(),
                    fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(logs_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    const fs::path shared = logs_ / name;
    fs::create_directories(shared);
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    return shared;
  }

  ScratchDir dir_;
  fs::path logs_;
  vorpel::testing::ConfigValues config_;
};

size_t InotifyWatches(pid_t pid) {
  size_t count = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fdinfo")) {
    std::ifstream info(entry.path());
    for (std::string line; std::getline(info, line);)
      count += line.starts_with("inotify wd:") ? 1 : 0;
  }
  return count;
}

size_t OpenDescriptors(pid_t pid) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++count;
  }
  return count;
}

// Files created one after another once the agent runs are each shipped from
// their first line, under their own path; excluded names never are.
TEST_F(PatternEndToEnd, NewMatchesAreShippedWholeAndExcludedNamesNever) {
  json entry = PatternEntry("*.log");
  entry["exclude"] = {"*.gz", "debug-*"};
  WriteList({entry});
  auto agent = StartAgent();
  constexpr int kFiles = 10;
  constexpr int kLines = 50;
  for (int i = 0; i < kFiles; ++i) {
    Append(logs_ / ("app-" + std::to_string(i) + ".log"), Numbered("line ", 0, kLines));
    Append(logs_ / ("debug-" + std::to_string(i) + ".log"), Numbered("line ", 0, kLines));
    Append(logs_ / ("app-" + std::to_string(i) + ".log.gz"), Numbered("line ", 0, kLines));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto all_there = [&] {
    const auto delivered = Delivered(*agent);
    for (int i = 0; i < kFiles; ++i) {
      if (Of(delivered, (logs_ / ("app-" + std::to_string(i) + ".log")).string()).size() < kLines) {
        return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(all_there));
  const auto followed = Followed();
  ASSERT_TRUE(followed);
  StopAgent(*agent);
  const auto delivered = Delivered(*agent);
  for (int i = 0; i < kFiles; ++i) {
    const std::string path = (logs_ / ("app-" + std::to_string(i) + ".log")).string();
    EXPECT_EQ(Of(delivered, path), Lines(kLines)) << path;
    EXPECT_EQ(followed->count(path), 1u) << path;
    if (followed->count(path)) EXPECT_EQ(followed->at(path), entry["file_name"]);
  }
  for (const auto& [file, message] : delivered) {
    EXPECT_EQ(file.find("debug-"), std::string::npos) << file;
    EXPECT_FALSE(file.ends_with(".gz")) << file;
  }
  EXPECT_EQ(followed->size(), static_cast<size_t>(kFiles));
}

// "**" over a tree whose directories are made after the start: each new
// directory is watched as it appears, and its files are shipped whole.
TEST_F(PatternEndToEnd, DirectoriesMadeLaterUnderADoubleStarAreWatched) {
  WriteList({PatternEntry("**/*.log")});
  auto agent = StartAgent();
  const std::vector<fs::path> files = {logs_ / "top.log", logs_ / "a" / "one.log",
                                       logs_ / "a" / "b" / "c" / "deep.log",
                                       logs_ / "d" / "e" / "f" / "g" / "deeper.log"};
  for (const fs::path& file : files) {
    fs::create_directories(file.parent_path());
    Append(file, Numbered("line ", 0, 20));
    Append(file, Numbered("line ", 20, 40));
  }
  const auto all_there = [&] {
    const auto delivered = Delivered(*agent);
    for (const fs::path& file : files) {
      if (Of(delivered, file.string()).size() < 40) return false;
    }
    return true;
  };
  EXPECT_TRUE(WaitFor(all_there));
  StopAgent(*agent);
  const auto delivered = Delivered(*agent);
  for (const fs::path& file : files) EXPECT_EQ(Of(delivered, file.string()), Lines(40)) << file;
}

// Files with daily names, each created, written and deleted, fifty at a
// time: every line is shipped, the pipelines of the deleted files end, and
// once "clean_removed" has passed the store keeps the keys of the file still
// there only.
TEST_F(PatternEndToEnd, FilesThatAreGoneLeaveNoStoredOffsets) {
  json entry = PatternEntry("day-*.log");
  entry["clean_removed"] = 1;
  entry["rotate_wait"] = 0;
  WriteList({entry});
  auto agent = StartAgent();
  constexpr int kRounds = 10;
  constexpr int kPerRound = 50;
  constexpr int kLines = 10;
  auto day = [&](int n) { return logs_ / ("day-" + std::to_string(n) + ".log"); };
  const fs::path last = day(kRounds * kPerRound);
  for (int round = 0; round < kRounds; ++round) {
    const int first = round * kPerRound;
    for (int n = first; n < first + kPerRound; ++n) Append(day(n), Numbered("line ", 0, kLines));
    const bool shipped = WaitFor([&] {
      const auto delivered = Delivered(*agent);
      for (int n = first; n < first + kPerRound; ++n) {
        if (Of(delivered, day(n).string()).size() < kLines) return false;
      }
      return true;
    });
    if (!shipped) {
      const auto delivered = Delivered(*agent);
      std::string short_files;
      for (int n = first; n < first + kPerRound; ++n) {
        const size_t got = Of(delivered, day(n).string()).size();
        if (got < kLines) short_files += day(n).filename().string() + ":" + std::to_string(got) + " ";
      }
      const auto followed = Followed();
      ADD_FAILURE() << "round " << round << ": " << short_files << "; followed "
                    << (followed ? followed->size() : 0) << "\n"
                    << agent->Output(Stream::kStderr).substr(0, 2000);
      return;
    }
    for (int n = first; n < first + kPerRound; ++n) fs::remove(day(n));
  }
  Append(last, Numbered("line ", 0, kLines));
  const auto only_last_followed = [&] {
    const auto followed = Followed();
    return followed && followed->size() == 1 && followed->count(last.string()) == 1;
  };
  EXPECT_TRUE(WaitFor(only_last_followed));
  // The keys go a second after the files' pipelines end.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  StopAgent(*agent);
  const auto delivered = Delivered(*agent);
  for (int n = 0; n <= kRounds * kPerRound; ++n) {
    EXPECT_EQ(Of(delivered, day(n).string()), Lines(kLines)) << day(n);
  }
  EXPECT_EQ(StoredFileKeys(),
            (std::set<std::string>{"offset:" + last.string(), "identity:" + last.string()}));
}


// With close_inactive, quiet files give their descriptors back, and a write
// to any of them is still shipped.
TEST_F(PatternEndToEnd, QuietFilesGiveTheirDescriptorsBackAndShipWhatComes) {
  constexpr int kFiles = 1000;
  for (int i = 0; i < kFiles; ++i) Append(logs_ / ("f" + std::to_string(i) + ".log"), "");
  json entry = PatternEntry("*.log");
  entry["close_inactive"] = 2;
  WriteList({entry});
  auto agent = StartAgent();
  ASSERT_TRUE(WaitFor([&] {
    const auto followed = Followed();
    return followed && followed->size() == static_cast<size_t>(kFiles);
  }));
  const size_t following = OpenDescriptors(agent->pid());
  EXPECT_GE(following, static_cast<size_t>(kFiles));
  EXPECT_TRUE(WaitFor([&] { return OpenDescriptors(agent->pid()) < 100; }))
      << OpenDescriptors(agent->pid()) << " descriptors open";
  const std::vector<int> written = {0, 1, 499, 998, 999};
  for (int i : written) Append(logs_ / ("f" + std::to_string(i) + ".log"), Numbered("line ", 0, 5));
  EXPECT_TRUE(WaitFor([&] {
    const auto delivered = Delivered(*agent);
    for (int i : written) {
      if (Of(delivered, (logs_ / ("f" + std::to_string(i) + ".log")).string()).size() < 5) return false;
    }
    return true;
  }));
  StopAgent(*agent);
  const auto delivered = Delivered(*agent);
  for (int i : written) {
    EXPECT_EQ(Of(delivered, (logs_ / ("f" + std::to_string(i) + ".log")).string()), Lines(5)) << i;
  }
  EXPECT_EQ(delivered.size(), written.size() * 5);
}

// With ignore_older, a match last changed longer ago is left alone until it
// changes; fresh matches are shipped at once.
TEST_F(PatternEndToEnd, OldMatchesWaitUntilTheyChange) {
  const fs::path old_file = logs_ / "old.log";
  const fs::path fresh_file = logs_ / "fresh.log";
  Append(old_file, Numbered("line ", 0, 5));
  Append(fresh_file, Numbered("line ", 0, 5));
  const auto two_hours_ago =
      fs::file_time_type::clock::now() - std::chrono::hours(2);
  fs::last_write_time(old_file, two_hours_ago);
  json entry = PatternEntry("*.log");
  entry["ignore_older"] = 3600;
  entry["read_from_head"] = true;
  WriteList({entry});
  auto agent = StartAgent();
  EXPECT_TRUE(WaitFor([&] { return Of(Delivered(*agent), fresh_file.string()).size() == 5; }));
  EXPECT_TRUE(Of(Delivered(*agent), old_file.string()).empty());
  Append(old_file, Numbered("line ", 5, 10));
  EXPECT_TRUE(WaitFor([&] { return Of(Delivered(*agent), old_file.string()).size() == 10; }));
  StopAgent(*agent);
  EXPECT_EQ(Of(Delivered(*agent), old_file.string()), Lines(10));
  EXPECT_EQ(Of(Delivered(*agent), fresh_file.string()), Lines(5));
}

// A reload that changes the pattern keeps the files it still matches going
// from their saved offsets: no line lost, none repeated.
TEST_F(PatternEndToEnd, AReloadThatChangesThePatternLosesAndRepeatsNothing) {
  config_["delivery"] = "at_least_once";
  WriteList({PatternEntry("*.log")});
  auto agent = StartAgent();
  const fs::path a = logs_ / "a.log";
  const fs::path b = logs_ / "b.log";
  Append(a, Numbered("line ", 0, 100));
  Append(b, Numbered("line ", 0, 100));
  ASSERT_TRUE(WaitFor([&] {
    const auto delivered = Delivered(*agent);
    return Of(delivered, a.string()).size() == 100 && Of(delivered, b.string()).size() == 100;
  }));
  WriteList({PatternEntry("[ab].log")});
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 100; i < 400; i += 10) {
      Append(a, Numbered("line ", i, i + 10));
      Append(b, Numbered("line ", i, i + 10));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    done = true;
  });
  httplib::Client client("127.0.0.1", std::stoi(config_.at("port")));
  client.set_read_timeout(30, 0);
  auto reloaded = client.Post("/reload");
  writer.join();
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(reloaded->status, 200) << reloaded->body;
  EXPECT_TRUE(WaitFor([&] {
    const auto followed = Followed();
    return followed && followed->count(a.string()) &&
           followed->at(a.string()) == (logs_ / "[ab].log").string();
  }));
  EXPECT_TRUE(WaitFor([&] {
    const auto delivered = Delivered(*agent);
    return Of(delivered, a.string()).size() >= 400 && Of(delivered, b.string()).size() >= 400;
  }));
  StopAgent(*agent);
  const auto delivered = Delivered(*agent);
  EXPECT_EQ(Of(delivered, a.string()), Lines(400));
  EXPECT_EQ(Of(delivered, b.string()), Lines(400));
}

// 20,000 matches and max_files 1000: the first 1000 paths are followed and
// no more, the entry is degraded on /ready, /debug/pipelines, vorpel status
// and /metrics with the 19,000 left out, the descriptors stay near 1000, and
// the log says so once however many rescans find the entry full.
TEST_F(PatternEndToEnd, AtMostMaxFilesMatchesAreFollowedAndTheRestShowTheEntryDegraded) {
  constexpr int kMatches = 20'000;
  constexpr size_t kMaxFiles = 1000;
  std::vector<std::string> names;
  for (int i = 0; i < kMatches; ++i) {
    names.push_back((logs_ / fmt::format("f{:05}.log", i)).string());
    std::ofstream(names.back()) << "";
  }
  json entry = PatternEntry("*.log");
  entry["max_files"] = kMaxFiles;
  entry["scan_interval"] = 1;
  WriteList({entry});
  const std::string pattern = entry["file_name"];
  auto agent = StartAgent();
  ASSERT_TRUE(WaitFor([&] { return NotReady().contains(pattern); }))
      << agent->Output(Stream::kStdout).substr(0, 2000);
  const json degraded = NotReady().at(pattern);
  EXPECT_EQ(degraded["state"], "degraded");
  EXPECT_EQ(degraded["code"], "max_files");
  EXPECT_EQ(degraded["matches_not_followed"], kMatches - kMaxFiles);
  EXPECT_EQ(degraded["reason"], "19000 matches not followed: max_files of 1000 files is reached");
  // The debug pages are rendered at most once a second: one from before the
  // scan may still answer.
  const std::set<std::string> first(names.begin(), names.begin() + kMaxFiles);
  EXPECT_TRUE(WaitFor([&] { return Piped() == first; })) << Piped().size() << " followed";
  EXPECT_LT(OpenDescriptors(agent->pid()), kMaxFiles + 100);
  const std::string sample =
      "vorpel_pattern_matches_not_followed{pattern=\"" + pattern + "\"} 19000\n";
  EXPECT_TRUE(WaitFor([&] {
    auto metrics = Get("/metrics");
    return metrics && metrics->body.find(sample) != std::string::npos;
  }));
  AgentProcess status;
  ASSERT_TRUE(
      status
          .Start({.args = {"status", "--json", "--url", "http://127.0.0.1:" + config_.at("port")}})
          .ok());
  ASSERT_EQ(status.WaitForExit(), 0) << status.Output(Stream::kStderr);
  const json shown = json::parse(status.Output(Stream::kStdout), nullptr, false);
  ASSERT_FALSE(shown.is_discarded()) << status.Output(Stream::kStdout).substr(0, 2000);
  size_t degraded_rows = 0;
  for (const auto& row : shown["files"]) {
    if (row["state"] != "degraded") continue;
    ++degraded_rows;
    EXPECT_EQ(row["file_name"], pattern);
    EXPECT_EQ(row["state_reason"], degraded["reason"]);
  }
  EXPECT_EQ(degraded_rows, 1u);

  // Rescans run every second; the entry stays full and said so once.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  EXPECT_EQ(Piped().size(), kMaxFiles);
  EXPECT_EQ(agent->CountOutput("pattern " + pattern + ": max_files of 1000 files is reached"), 1u);
  StopAgent(*agent);
}

// A user who may only create files in a shared (1777) directory cannot make
// the agent follow more than max_files of them, nor watch more directories
// than max_watches: a match in a directory left unwatched is still found,
// by the rescan.
TEST_F(PatternEndToEnd, WhatAnyUserMakesInASharedDirectoryCostsWhatTheOperatorAllows) {
  if (::geteuid() != 0) GTEST_SKIP() << "making files as another user needs root";
  const fs::path shared = SharedDirectory("shared");
  AsNobody("cd " + shared.string() + " && for i in $(seq 1 3000); do : > planted-$i.log; done");
  AsNobody("cd " + shared.string() + " && for i in $(seq 1 300); do mkdir -p tree/d$i; done");
  json flat = PatternEntry("shared/*.log");
  flat["max_files"] = 500;
  json deep = PatternEntry("shared/tree/**/*.log");
  deep["scan_interval"] = 1;
  WriteList({flat, deep});
  config_["max_watches"] = "50";
  auto agent = StartAgent();
  const std::string flat_pattern = flat["file_name"];
  ASSERT_TRUE(WaitFor([&] { return NotReady().contains(flat_pattern); }));
  EXPECT_EQ(NotReady().at(flat_pattern)["matches_not_followed"], 2500);
  EXPECT_TRUE(WaitFor([&] { return Piped().size() == 500; })) << Piped().size() << " followed";
  EXPECT_LT(OpenDescriptors(agent->pid()), 500u + 100);
  EXPECT_LE(InotifyWatches(agent->pid()), 50u + 1) << "the pattern's directories and the list's";
  EXPECT_EQ(
      agent->CountOutput("the max_watches cap of 50 directories watched for patterns is reached"),
      1u);

  // The last directory sorts after the first 50 walked: not watched, and its
  // file is found all the same.
  const fs::path late = shared / "tree" / "d99" / "late.log";
  AsNobody("echo found > " + late.string());
  EXPECT_TRUE(WaitFor([&] { return Of(Delivered(*agent), late.string()).size() == 1; }));
  StopAgent(*agent);
}

// A link planted in the fixed part of a pattern by a user who owns it, to a
// directory only root may read: nothing of that directory is listed on
// /ready, /debug/pipelines or /metrics, not even the names of its files, as
// the same link made by root is followed.
TEST_F(PatternEndToEnd, ALinkPlantedInThePatternsFixedPartListsNothingOfWhereItLeads) {
  if (::geteuid() != 0) GTEST_SKIP() << "making a link as another user needs root";
  const fs::path secret = dir_ / "root-only";
  fs::create_directories(secret);
  fs::permissions(secret, fs::perms::owner_all);
  for (const char* name : {"secret-one.log", "secret-two.log"}) {
    std::ofstream(secret / name) << "root's line\n";
  }
  const fs::path shared = SharedDirectory("shared");
  AsNobody("ln -s " + secret.string() + " " + (shared / "app").string());
  fs::create_symlink(secret, logs_ / "by-root");
  json planted = PatternEntry("shared/app/*.log");
  planted["scan_interval"] = 1;
  json allowed = PatternEntry("by-root/*.log");
  WriteList({planted, allowed});
  auto agent = StartAgent();
  // Root's own link is followed: the walk ran, and the names can be shown.
  ASSERT_TRUE(WaitFor([&] { return Piped().size() == 2; }));
  ASSERT_TRUE(agent->WaitForOutput("pattern " + planted["file_name"].get<std::string>() +
                                   ": part of the tree is not looked at: "));
  EXPECT_TRUE(agent->WaitForOutput("symbolic link " + (shared / "app").string() +
                                   " is owned by uid 65534 and leads to what uid 0 owns"));
  // A file made there later is not listed either, rescans after.
  std::ofstream(secret / "secret-three.log") << "root's line\n";
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const char* page : {"/ready", "/debug/pipelines", "/metrics"}) {
    auto res = Get(page);
    ASSERT_TRUE(res) << page;
    EXPECT_EQ(res->body.find((shared / "app" / "secret").string()), std::string::npos)
        << page << ": " << res->body.substr(0, 2000);
  }
  for (const auto& file : Piped())
    EXPECT_TRUE(file.starts_with((logs_ / "by-root").string())) << file;
  StopAgent(*agent);
  for (const auto& [file, message] : Delivered(*agent)) {
    EXPECT_FALSE(file.starts_with((shared / "app").string())) << file;
  }
}

}  // namespace
}  // namespace vorpel::core::logfile
