/*
 * Tests the parts behind the agent's start-up and signal handling: option parsing, executable
 * lookup, path cleaning, the signal table, the signal watcher and the choice of processors.
 * Options, flags and signals are checked by tables, where one test body runs once per row. The
 * lookup and watcher tests change state of the whole process or thread, the PATH variable and the
 * signal mask, so their fixtures save it in SetUp and put it back in TearDown. The watcher tests
 * send real signals to their own process, which it survives because the fixture blocks them first.
 */
#include <signal.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "main/agent.h"
#include "support/agent_process.h"

namespace vorpel::agent {
namespace {

using ::testing::HasSubstr;

struct OptionCase {
  const char* name;
  std::vector<std::string> args;
  // An empty string is a successful parse that gave no path, as with no arguments or with "-c=",
  // so it must not be merged with nullopt.
  std::optional<std::string> conf_path;  // nullopt: refused
  // Looked for as a substring, and only when conf_path is nullopt. The default "" is found in any
  // message, so a refused row has to fill it in to check the wording.
  const char* error_part = "";
};

class CommandLineTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CommandLineTest, ReadsTheConfigPathOrRefuses) {
  Result<CommandLine> parsed = ParseCommandLine(GetParam().args);
  if (GetParam().conf_path) {
    ASSERT_TRUE(parsed.ok()) << parsed.message();
    EXPECT_EQ(parsed->conf_path, *GetParam().conf_path);
    EXPECT_FALSE(parsed->help);
  } else {
    ASSERT_FALSE(parsed.ok());
    EXPECT_THAT(parsed.message(), HasSubstr(GetParam().error_part));
  }
}

// The rows fix the syntax. The first '=' ends the name, so "-c=a=b.conf" gives "a=b.conf". A
// separate value is taken whatever it starts with, so "-c -x.conf" gives "-x.conf". An unknown
// option is reported with one dash and without its value: "--config=a" becomes "-config". Three
// dashes are a syntax error, not an unknown option.
INSTANTIATE_TEST_SUITE_P(
    Options, CommandLineTest,
    ::testing::Values(
        OptionCase{"none", {}, ""},
        OptionCase{"single_dash_separate", {"-c", "/etc/a.conf"}, "/etc/a.conf"},
        OptionCase{"double_dash_separate", {"--c", "/etc/a.conf"}, "/etc/a.conf"},
        OptionCase{"single_dash_equals", {"-c=/etc/a.conf"}, "/etc/a.conf"},
        OptionCase{"double_dash_equals", {"--c=/etc/a.conf"}, "/etc/a.conf"},
        OptionCase{"equals_in_value", {"-c=a=b.conf"}, "a=b.conf"},
        OptionCase{"empty_value", {"-c="}, ""},
        OptionCase{"value_starting_with_dash", {"-c", "-x.conf"}, "-x.conf"},
        OptionCase{"last_one_wins", {"-c", "a", "--c=b"}, "b"},
        OptionCase{"end_of_options", {"-c", "a", "--"}, "a"},
        OptionCase{"undefined", {"-x"}, std::nullopt, "undefined option: -x"},
        OptionCase{"undefined_long", {"--config=a"}, std::nullopt, "undefined option: -config"},
        OptionCase{"undefined_after_c", {"-c", "a", "-v"}, std::nullopt, "undefined option: -v"},
        OptionCase{"missing_value", {"-c"}, std::nullopt, "option needs an argument: -c"},
        OptionCase{"three_dashes", {"---c", "a"}, std::nullopt, "bad option syntax: ---c"},
        OptionCase{"stray_argument", {"a.conf"}, std::nullopt, "unexpected argument: a.conf"},
        OptionCase{"argument_after_end", {"--", "x"}, std::nullopt, "unexpected argument: x"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandLineTest, HelpAsksForTheUsage) {
  for (const char* arg : {"-h", "--help", "-help"}) {
    Result<CommandLine> parsed = ParseCommandLine({arg});
    ASSERT_TRUE(parsed.ok()) << arg;
    EXPECT_TRUE(parsed->help) << arg;
  }
}

struct FlagCase {
  const char* name;
  std::vector<std::string> args;
  bool version;
  bool check_config;
};

class FlagTest : public ::testing::TestWithParam<FlagCase> {};

// Both flags are compared in each row, so an option that also set the other one would fail here.
TEST_P(FlagTest, SetsOnlyItsOwnFlag) {
  Result<CommandLine> parsed = ParseCommandLine(GetParam().args);
  ASSERT_TRUE(parsed.ok()) << parsed.message();
  EXPECT_EQ(parsed->version, GetParam().version);
  EXPECT_EQ(parsed->check_config, GetParam().check_config);
  EXPECT_FALSE(parsed->help);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, FlagTest,
    ::testing::Values(FlagCase{"version_long", {"--version"}, true, false},
                      FlagCase{"version_single_dash", {"-version"}, true, false},
                      FlagCase{"check_short", {"-t"}, false, true},
                      FlagCase{"check_long", {"--check-config"}, false, true},
                      FlagCase{"check_with_path", {"-t", "-c", "/etc/a.conf"}, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A flag with "=value" is refused as an undefined option, even where the value would agree with
// the flag, as in "-t=true".
TEST(CommandLineTest, FlagsTakeNoValue) {
  for (const char* arg : {"--version=1", "-t=true", "--check-config=yes"}) {
    Result<CommandLine> parsed = ParseCommandLine({arg});
    ASSERT_FALSE(parsed.ok()) << arg;
    EXPECT_THAT(parsed.message(), HasSubstr("undefined option")) << arg;
  }
}

TEST(CommandLineTest, VersionLineNamesTheCommitAndTheBuildType) {
  // MatchesRegex has to match the whole string, so text before or after fails too. "vorpel 1.2.3
  // (commit 0a1b2c, Release)" would match, as would "unknown" in place of the hash.
  EXPECT_THAT(VersionLine(), ::testing::MatchesRegex(
                                 "vorpel [0-9]+\\.[0-9]+\\.[0-9]+ \\(commit ([0-9a-f]+|unknown), [A-Za-z+]+\\)"));
}

TEST(CommandLineTest, UsageListsTheOptionWithItsHelp) {
  std::string usage = Usage("vorpel");
  EXPECT_THAT(usage, HasSubstr("-c"));
  EXPECT_THAT(usage, HasSubstr("specify config path"));
  EXPECT_THAT(usage, HasSubstr("-t, -check-config"));
  EXPECT_THAT(usage, HasSubstr("-version"));
}

// Lays out three directories that each hold an entry named "tool": an executable in bin, a file
// without execute permission in plain, and a directory in dirs. Directories usually carry execute
// bits, so a lookup going by the mode alone would accept the last one.
class LookPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied, because a later setenv may invalidate what getenv returned. nullopt records that
    // PATH was unset, which TearDown restores as unset, not as empty.
    saved_path_ = path ? std::optional<std::string>(path) : std::nullopt;
    testing::WriteFile(dir_ / "bin" / "tool", "#!/bin/sh\n");
    ::chmod((dir_ / "bin" / "tool").c_str(), 0755);
    testing::WriteFile(dir_ / "plain" / "tool", "not executable\n");
    std::filesystem::create_directories(dir_ / "dirs" / "tool");
  }
  void TearDown() override {
    if (saved_path_) {
      ::setenv("PATH", saved_path_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  }

  testing::ScratchDir dir_;
  std::optional<std::string> saved_path_;
};

TEST_F(LookPathTest, BareNameTakesTheFirstExecutableAlongPath) {
  // The two unusable entries come first, so the lookup has to pass over plain/tool and dirs/tool
  // and go on to bin/tool, not give up at the first match by name.
  std::string path = (dir_ / "plain").string() + ":" + (dir_ / "dirs").string() + ":" +
                     (dir_ / "bin").string();
  ::setenv("PATH", path.c_str(), 1);
  Result<std::string> found = LookPath("tool");
  ASSERT_TRUE(found.ok()) << found.message();
  EXPECT_EQ(*found, (dir_ / "bin" / "tool").string());
}

TEST_F(LookPathTest, BareNameNotFoundNamesIt) {
  ::setenv("PATH", (dir_ / "plain").c_str(), 1);
  Result<std::string> found = LookPath("tool");
  ASSERT_FALSE(found.ok());
  EXPECT_THAT(found.message(), HasSubstr("\"tool\": executable file not found"));
}

// A name with a slash is judged as a path. An entry that exists but can't be run gives "not an
// executable file", while a missing one gives the stat error.
TEST_F(LookPathTest, NameWithSlashMustBeAnExecutableFile) {
  EXPECT_TRUE(LookPath((dir_ / "bin" / "tool").string()).ok());
  EXPECT_THAT(LookPath((dir_ / "plain" / "tool").string()).message(),
              HasSubstr("not an executable file"));
  EXPECT_THAT(LookPath((dir_ / "dirs" / "tool").string()).message(),
              HasSubstr("not an executable file"));
  EXPECT_THAT(LookPath((dir_ / "missing" / "tool").string()).message(), HasSubstr("stat "));
}

TEST(AbsolutePathTest, CleansAndAnchorsAtTheWorkingDirectory) {
  std::string cwd = std::filesystem::current_path().string();
  // "." is dropped and "vorpel/.." cancels out, leaving "/opt/bin/vorpel". A bare name is anchored
  // at the working directory too, not looked up along PATH.
  EXPECT_EQ(*AbsolutePath("/opt/./vorpel/../bin/vorpel"), "/opt/bin/vorpel");
  EXPECT_EQ(*AbsolutePath("./bin/vorpel"), cwd + "/bin/vorpel");
  EXPECT_EQ(*AbsolutePath("vorpel"), cwd + "/vorpel");
}

struct SignalCase {
  int signo;
  const char* description;
  SignalAction action;
};

class SignalTableTest : public ::testing::TestWithParam<SignalCase> {};

TEST_P(SignalTableTest, DescriptionAndAction) {
  EXPECT_EQ(SignalDescription(GetParam().signo), GetParam().description);
  EXPECT_EQ(ActionFor(GetParam().signo), GetParam().action);
}

INSTANTIATE_TEST_SUITE_P(
    Signals, SignalTableTest,
    ::testing::Values(SignalCase{SIGINT, "interrupt", SignalAction::kStop},
                      SignalCase{SIGTERM, "terminated", SignalAction::kStop},
                      SignalCase{SIGCHLD, "child exited", SignalAction::kIgnore},
                      SignalCase{SIGUSR1, "user defined signal 1", SignalAction::kIgnore},
                      SignalCase{SIGUSR2, "user defined signal 2", SignalAction::kIgnore},
                      SignalCase{SIGHUP, "hangup", SignalAction::kReload},
                      SignalCase{SIGQUIT, "quit", SignalAction::kLog},
                      SignalCase{SIGPIPE, "broken pipe", SignalAction::kLog},
                      SignalCase{SIGALRM, "alarm clock", SignalAction::kLog},
                      SignalCase{SIGWINCH, "window changed", SignalAction::kLog},
                      SignalCase{SIGXCPU, "CPU time limit exceeded", SignalAction::kLog},
                      SignalCase{SIGIO, "I/O possible", SignalAction::kLog}));

TEST(WatchedSignalsTest, CatchableSignalsOnlyAndNotTheFaults) {
  // SIGKILL and SIGSTOP can't be blocked or caught. The fault signals must stay out because a
  // fault raised while its signal is blocked can't be handled in an orderly way. sigismember
  // returns -1 on error, hence the comparison with exactly 1 or 0.
  sigset_t set = WatchedSignals();
  for (int signo : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE, SIGCHLD, SIGUSR1, SIGUSR2,
                    SIGWINCH, SIGRTMIN, SIGRTMAX}) {
    EXPECT_EQ(sigismember(&set, signo), 1) << signo;
  }
  for (int signo : {SIGKILL, SIGSTOP, SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGPROF}) {
    EXPECT_EQ(sigismember(&set, signo), 0) << signo;
  }
}

}  // namespace
}  // namespace vorpel::agent

namespace vorpel::agent {
namespace {

// Runs with the watched signals blocked in this (the only) thread, as the agent does.
class SignalWatcherTest : public ::testing::Test {
 protected:
  // Must run before a watcher starts: a new thread inherits the mask, and a signal sent to the
  // process goes to some thread that doesn't block it. With one left unblocked, the default action
  // of SIGTERM or SIGUSR1 would end the test program.
  void SetUp() override {
    sigset_t set = WatchedSignals();
    pthread_sigmask(SIG_BLOCK, &set, &saved_mask_);
  }
  // Unblocking delivers whatever is still pending, so a signal sent by a test has to be taken by
  // the watcher before this point.
  void TearDown() override { pthread_sigmask(SIG_SETMASK, &saved_mask_, nullptr); }

  sigset_t saved_mask_;
};

TEST_F(SignalWatcherTest, IgnoredSignalsDoNotStopAndTerminateDoes) {
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.Start().ok());
  // Pending together, the lower numbers are taken first: a watcher that
  // stopped on one of the ignored signals would report it instead of SIGTERM.
  ASSERT_EQ(::kill(::getpid(), SIGUSR1), 0);
  ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
  ASSERT_EQ(::kill(::getpid(), SIGQUIT), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(watcher.WaitForRequest(), SignalRequest::kStop);
  EXPECT_EQ(watcher.stop_signal(), SIGTERM);
  watcher.Stop();
}

TEST_F(SignalWatcherTest, HangupAsksForAReloadAndTheWatcherGoesOn) {
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.Start().ok());
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  // The reload is taken before SIGTERM is sent. With both recorded, the stop would win and this
  // call would return kStop.
  EXPECT_EQ(watcher.WaitForRequest(), SignalRequest::kReload);
  // Taken: the next request is whatever comes next, not the same hangup.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  EXPECT_EQ(watcher.WaitForRequest(), SignalRequest::kStop);
  EXPECT_EQ(watcher.stop_signal(), SIGTERM);
  watcher.Stop();
}

TEST_F(SignalWatcherTest, StopOutranksAReloadNotYetTaken) {
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.Start().ok());
  // Pending together, SIGHUP (1) is taken before SIGTERM (15): both are
  // recorded before anyone asks, and the stop is what the caller gets.
  ASSERT_EQ(::kill(::getpid(), SIGHUP), 0);
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // The watcher ends its thread at a stop: once joined, both were handled.
  while (watcher.stop_signal() == 0) std::this_thread::yield();
  // stop_signal() is 0 until a stop is handled. Asking before the loop ends could catch the moment
  // when just the hangup is recorded and return kReload.
  EXPECT_EQ(watcher.WaitForRequest(), SignalRequest::kStop);
  watcher.Stop();
}

TEST_F(SignalWatcherTest, StopEndsAWatcherThatSawNoSignal) {
  SignalWatcher watcher;
  ASSERT_TRUE(watcher.Start().ok());
  watcher.Stop();
  // Stopping twice is allowed, so a caller needn't track whether the watcher was stopped already.
  watcher.Stop();
}

}  // namespace
}  // namespace vorpel::agent

namespace vorpel::agent {
namespace {

// Lists the set in ascending order, so it can be compared with a plain vector; cpu_set_t has no
// operator==.
std::vector<int> Members(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
  }
  return cpus;
}

cpu_set_t SetOf(std::initializer_list<int> cpus) {
  cpu_set_t set;
  // The local set starts with indeterminate bits, and CPU_SET only adds to them.
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return set;
}

TEST(FirstProcessorsTest, KeepsTheFirstTwoAllowed) {
  // The limit counts allowed processors, not processor numbers: from {3, 5, 8, 40} the first two
  // are 3 and 5. A set smaller than the limit is kept whole, as {7} is.
  EXPECT_EQ(Members(FirstProcessors(SetOf({3, 5, 8, 40}), 2)), (std::vector<int>{3, 5}));
  EXPECT_EQ(Members(FirstProcessors(SetOf({7}), 2)), (std::vector<int>{7}));
  EXPECT_EQ(Members(FirstProcessors(SetOf({0, 1}), 2)), (std::vector<int>{0, 1}));
}

}  // namespace
}  // namespace vorpel::agent
