/*
 * Exercises AgentProcess with short shell scripts in place of the agent, so each case controls
 * exactly what the child prints and how it ends. Scripts that are to be signalled print "ready"
 * first, and the test waits for that word before it goes on.
 */
#include "support/agent_process.h"

#include <signal.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorpel::testing {
namespace {

using ::testing::HasSubstr;

Status StartShell(AgentProcess& process, const std::string& script, StartOptions options = {}) {
  // Program and arguments are overwritten, while a working directory or environment in `options`
  // is kept.
  options.program = "/bin/sh";
  options.args = {"-c", script};
  return process.Start(options);
}

TEST(AgentProcessTest, KeepsTheStreamsApartAndReportsTheExitCode) {
  AgentProcess process;
  ASSERT_TRUE(StartShell(process, "echo out-line; echo err-line >&2; exit 3").ok());
  EXPECT_EQ(process.WaitForExit(), 3);
  EXPECT_EQ(process.Output(Stream::kStdout), "out-line\n");
  EXPECT_EQ(process.Output(Stream::kStderr), "err-line\n");
}

TEST(AgentProcessTest, WaitsForOutputAndDeliversSignals) {
  AgentProcess process;
  // Announces itself, then waits for a signal that it reports before exiting.
  ASSERT_TRUE(
      StartShell(process, "trap 'echo got-hup; exit 0' HUP; echo ready; while :; do sleep 0.05; done")
          .ok());
  ASSERT_TRUE(process.WaitForOutput("ready"));
  // Before the signal the text must be absent, which also shows that a wait can run out while the
  // child lives.
  EXPECT_FALSE(process.WaitForOutput("got-hup", Stream::kStdout, std::chrono::milliseconds(50)));
  ASSERT_TRUE(process.Signal(SIGHUP).ok());
  EXPECT_TRUE(process.WaitForOutput("got-hup"));
  EXPECT_EQ(process.WaitForExit(), 0);
  EXPECT_EQ(process.CountOutput("got-hup"), 1u);
  EXPECT_FALSE(process.Signal(SIGHUP).ok());  // nothing left to signal
}

TEST(AgentProcessTest, DeathBySignalIs128PlusItsNumber) {
  AgentProcess process;
  // With exec, sleep takes over the shell's pid, so the signal hits the sleeping process itself.
  ASSERT_TRUE(StartShell(process, "echo ready; exec sleep 30").ok());
  ASSERT_TRUE(process.WaitForOutput("ready"));
  // A wait that runs out leaves the child running and can be repeated, as happens below.
  EXPECT_EQ(process.WaitForExit(std::chrono::milliseconds(50)), std::nullopt);
  ASSERT_TRUE(process.Signal(SIGKILL).ok());
  EXPECT_EQ(process.WaitForExit(), 128 + SIGKILL);
}

TEST(AgentProcessTest, RunsInTheWorkingDirectoryWithTheEnvironmentChanges) {
  ScratchDir dir;
  AgentProcess process;
  ::setenv("VORPEL_TEST_REMOVED", "present", 1);
  // The variable is set in the test's own environment first, so there is something to remove. It
  // can be unset right after Start, which has already copied the environment.
  Status s = StartShell(process, "pwd; echo \"[$VORPEL_TEST_ADDED][$VORPEL_TEST_REMOVED]\"",
                        {.working_dir = dir.path(),
                         .env = {{"VORPEL_TEST_ADDED", "yes"}, {"VORPEL_TEST_REMOVED", std::nullopt}}});
  ::unsetenv("VORPEL_TEST_REMOVED");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(process.WaitForExit(), 0);
  EXPECT_EQ(process.Output(Stream::kStdout),
            std::filesystem::canonical(dir.path()).string() + "\n[yes][]\n");
}

TEST(AgentProcessTest, AProgramThatCannotStartIsAnError) {
  AgentProcess process;
  // A failed exec is reported by Start itself, so there is no child to wait for.
  Status s = process.Start({.program = "/nonexistent/vorpel"});
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("/nonexistent/vorpel"));
}

TEST(AgentProcessTest, ARunningChildIsKilledAtDestruction) {
  pid_t pid;
  {
    AgentProcess process;
    ASSERT_TRUE(StartShell(process, "echo ready; exec sleep 30").ok());
    ASSERT_TRUE(process.WaitForOutput("ready"));
    // Copied out because the object is gone when the id is probed. Signal 0 only tests for
    // existence, and it would still succeed on a killed child that had not been reaped.
    pid = process.pid();
  }
  // Reaped by the destructor: the id no longer names a process of ours.
  EXPECT_NE(::kill(pid, 0), 0);
}

}  // namespace
}  // namespace vorpel::testing
