/*
 * Runs real shell commands through Sysexec and checks the trimmed output together with the status,
 * then tests TrimSpace directly. The commands depend on bash, as shopt is a bash builtin.
 */
#include "utils/utils.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

namespace vorpel::utils {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Sysexec, JoinsArgumentsWithSingleBlanks) {
  // The shell removes the single quotes around the format, and printf repeats that format for each
  // argument it gets.
  ExecOutput r = Sysexec("printf", {"'<%s>'", "a", "b c"});
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  // "b c" is not quoted: the joined text is shell syntax, so it splits.
  EXPECT_EQ(r.output, "<a><b><c>");
}

TEST(Sysexec, CombinesStdoutAndStderrAndTrims) {
  // Trimming affects only the two ends, so the line break between out and err stays.
  ExecOutput r = Sysexec("echo '  out'; echo err >&2; printf '\\n\\r\\t '");
  EXPECT_TRUE(r.status.ok()) << r.status.message();
  EXPECT_EQ(r.output, "out\nerr");
}

TEST(Sysexec, KeepsOutputWhenCommandFails) {
  ExecOutput r = Sysexec("echo partial; echo oops >&2; exit 3");
  EXPECT_EQ(r.status.message(), "exit status 3");
  EXPECT_EQ(r.output, "partial\noops");
}

TEST(Sysexec, RunsALoginShellWithStdinClosedOff) {
  ExecOutput login = Sysexec("shopt -q login_shell && echo login");
  EXPECT_EQ(login.output, "login");
  // cat would wait for ever if it inherited the test's stdin.
  ExecOutput cat = Sysexec("cat; echo done");
  EXPECT_TRUE(cat.status.ok());
  EXPECT_EQ(cat.output, "done");
}

TEST(Sysexec, ShellDoesNotInheritBlockedSignals) {
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &term, &old), 0);
  // $$ is the shell's own process id. With SIGTERM still blocked in the shell, the signal would
  // stay pending and the echo would run.
  ExecOutput r = Sysexec("kill -TERM $$; echo survived");
  // Restored before the checks so that later tests run with the earlier mask.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_THAT(r.output, Not(HasSubstr("survived")));
  EXPECT_THAT(r.status.message(), HasSubstr("signal"));
}

TEST(TrimSpace, RemovesAsciiWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace(" \t\r\n a b \v\f"), "a b");
  EXPECT_EQ(TrimSpace(" \r\n"), "");
  EXPECT_EQ(TrimSpace(""), "");
}

}  // namespace
}  // namespace vorpel::utils
