/*
 * Drives the shared logger through Init, Log and Close, and compares what reaches standard output
 * and the log file with the expected lines. A test starts its capture before Init, because Init
 * itself prints where the log goes, and reads the results after Close, which has by then written
 * out what was logged. Times differ from run to run, so lines are matched by shape, with digits
 * left open.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "log/log.h"
#include "log_test_util.h"

namespace vorpel::log {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;

// In a shape, '#' stands for any digit and every other character for itself.
constexpr char kConsoleTime[] = "[##/##/## ##:##:##]";
// The literal CST holds only because the fixture sets the fixed time zone.
constexpr char kFileTime[] = "[####/##/## ##:##:## CST]";

bool HasShape(std::string_view text, std::string_view shape) {
  // Equal lengths are required first, which also keeps the index into shape in range.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    // For a '#' the mismatch is a character that is no digit; otherwise it is a differing
    // character.
    if (shape[i] == '#' ? !digit : text[i] != shape[i]) return false;
  }
  return true;
}

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseFixedTimeZone(); }
  // Runs even when a failed ASSERT leaves the test body early, so logging does not carry over into
  // the next test. It also comes before dir_ is destroyed, so the log is closed before its
  // directory is removed. After a test's own Close this is a second call.
  void TearDown() override { Close(); }

  Settings WithFile(const std::string& level) const {
    Settings settings;
    settings.log_level = level;
    settings.log_file = log_;
    return settings;
  }

  static void ExpectLines(const std::string& text, const std::vector<std::string>& shapes) {
    std::vector<std::string> lines = testing::Lines(text);
    // A wrong count returns from this helper only, not from the calling test, and keeps both
    // indexes below in range.
    ASSERT_EQ(lines.size(), shapes.size()) << text;
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(HasShape(lines[i], shapes[i]))
          << "line " << i << ": " << lines[i] << "\n shape: " << shapes[i];
    }
  }

  // Must stay declared before log_, whose initializer uses it.
  testing::TempDir dir_;
  std::string log_ = dir_ / "vorpel.log";
};

TEST_F(InitTest, WithoutAFileOnlyStandardOutputGetsLines) {
  for (const char* file : {"stdout", ""}) {
    SCOPED_TRACE(std::string("log_file '") + file + "'");
    fs::path saved_cwd = fs::current_path();
    // With a relative name, a file created by mistake would land in the scratch directory, where
    // the emptiness check below finds it.
    fs::current_path(dir_.path());
    Settings settings;
    settings.log_level = "trace";
    settings.log_file = file;
    testing::CaptureFd stdout_capture(STDOUT_FILENO);
    Init(settings);
    Log().Debug("dropped");
    Log().Trace("kept trace");
    Log().Info("kept info");
    Close();
    std::string printed = stdout_capture.Stop();
    fs::current_path(saved_cwd);
    ASSERT_TRUE(printed.starts_with("print log to stdout.\n")) << printed;
    // 21 is the length of the announcement including its newline. Debug ranks below trace, so only
    // two of the three messages are expected.
    ExpectLines(printed.substr(21), {fmt::format("{} [TRAC] kept trace", kConsoleTime),
                                     fmt::format("{} [INFO] kept info", kConsoleTime)});
    EXPECT_TRUE(fs::is_empty(dir_.path()));
  }
}

void LogHello(int& line) {
  // The call must stay on the line right after this one, since the expected source is built from
  // this number. The function's name is part of that text too.
  line = __LINE__ + 1;
  Log().Info("hello");
}

// Every line goes to both destinations; the file line carries the caller
// only while the level is below info.
TEST_F(InitTest, WithAFileEveryLineGoesToBoth) {
  struct Case {
    const char* level;
    bool with_source;
  };
  for (const Case& c : {Case{"debug", true}, Case{"info", false}}) {
    SCOPED_TRACE(c.level);
    // Init appends to an existing log, so the first round's line would otherwise be counted in the
    // second.
    fs::remove(log_);
    testing::CaptureFd stdout_capture(STDOUT_FILENO);
    Init(WithFile(c.level));
    int line = 0;
    LogHello(line);
    Close();
    std::string printed = stdout_capture.Stop();
    std::string announced = fmt::format("print log to {}.\n", log_);
    ASSERT_TRUE(printed.starts_with(announced)) << printed;
    ExpectLines(printed.substr(announced.size()), {fmt::format("{} [INFO] hello", kConsoleTime)});
    // Doubled braces are fmt's way to write single ones, giving "{anonymous}". Without a source
    // the file line keeps an empty pair of parentheses.
    std::string source =
        c.with_source ? fmt::format("vorpel::log::{{anonymous}}::LogHello:{}", line) : "";
    ExpectLines(ReadFile(log_), {fmt::format("{} [INFO] ({}) hello", kFileTime, source)});
  }
}

TEST_F(InitTest, PercentSignsAreWrittenUnchanged) {
  testing::CaptureFd stdout_capture(STDOUT_FILENO);
  Init(WithFile("info"));
  // The returned status must carry the same unchanged text as the two outputs.
  Status error = Log().Error("100%");
  Log().Info("100%");
  Close();
  std::string printed = stdout_capture.Stop();
  EXPECT_EQ(error.message(), "100%");
  ExpectLines(ReadFile(log_), {fmt::format("{} [EROR] () 100%", kFileTime),
                               fmt::format("{} [INFO] () 100%", kFileTime)});
  EXPECT_NE(printed.find("] [EROR] 100%\n"), std::string::npos) << printed;
  EXPECT_NE(printed.find("] [INFO] 100%\n"), std::string::npos) << printed;
}

TEST_F(InitTest, CloseWritesEverythingLoggedBeforeItAndNothingAfter) {
  constexpr int kCount = 3000;
  testing::CaptureFd stdout_capture(STDOUT_FILENO);
  Init(WithFile("info"));
  for (int i = 0; i < kCount; ++i) Log().Info(fmt::format("record {}", i));
  Close();
  Log().Info("after close");
  (void)Log().Critical("after close");
  std::string printed = stdout_capture.Stop();
  std::vector<std::string> lines = testing::Lines(ReadFile(log_));
  // All 3000 records must be in the file once Close has returned, the last being "record 2999";
  // the two later messages would raise the count.
  ASSERT_EQ(lines.size(), static_cast<size_t>(kCount));
  EXPECT_TRUE(lines.back().ends_with(fmt::format("record {}", kCount - 1))) << lines.back();
  EXPECT_EQ(printed.find("after close"), std::string::npos);
  // The extra line is the announcement from Init, so 3001 in all.
  EXPECT_EQ(testing::Lines(printed).size(), static_cast<size_t>(kCount) + 1);
}

TEST_F(InitTest, FileThatCannotBeOpenedKeepsConsoleLogging) {
  Settings settings = WithFile("info");
  // The directory "missing" is not created, so opening the file fails and Init announces standard
  // output instead.
  settings.log_file = dir_ / "missing/vorpel.log";
  testing::CaptureFd stderr_capture(STDERR_FILENO);
  testing::CaptureFd stdout_capture(STDOUT_FILENO);
  Init(settings);
  Log().Info("still here");
  Close();
  std::string printed = stdout_capture.Stop();
  ASSERT_TRUE(printed.starts_with("print log to stdout.\n")) << printed;
  ExpectLines(printed.substr(21), {fmt::format("{} [INFO] still here", kConsoleTime)});
  // The error goes to standard error, apart from the log lines; {0} puts the same path in twice.
  EXPECT_EQ(stderr_capture.Stop(),
            fmt::format("FileLogWriter(\"{0}\"): open {0}: No such file or directory\n",
                        settings.log_file));
}

TEST_F(InitTest, AppendsToAnExistingLogFile) {
  testing::WriteFile(log_, "from the last run\n");
  // Its text is not read; the capture keeps the console lines out of the test's own output.
  testing::CaptureFd stdout_capture(STDOUT_FILENO);
  Init(WithFile("info"));
  Log().Info("this run");
  Close();
  ExpectLines(ReadFile(log_),
              {"from the last run", fmt::format("{} [INFO] () this run", kFileTime)});
}

// Rotation needs "enable_log_rotate" exactly "true" and a readable size above
// zero; the keep count decides whether the old logs are listed.
TEST_F(InitTest, RotationSettings) {
  struct Case {
    const char* enable;
    const char* size;
    const char* keep;
    bool rotates;
    bool lists;
  };
  // "+1" is read as a size but " 1" is not. A keep count of "abc" or "0" still rotates, only
  // without a listing.
  const Case cases[] = {
      {"true", "1", "5", true, true},    {"true", "+1", "abc", true, false},
      {"true", "1", "0", true, false},   {"True", "1", "5", false, false},
      {"yes", "1", "5", false, false},   {"true", "abc", "5", false, false},
      {"true", "0", "5", false, false},  {"true", " 1", "5", false, false},
      {"false", "1", "5", false, false},
  };
  const std::string message(1000, 'm');
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("enable '{}' size '{}' keep '{}'", c.enable, c.size, c.keep));
    // A directory for each case keeps the rotated files of one from being counted in the next.
    testing::TempDir dir;
    Settings settings;
    settings.log_file = dir / "vorpel.log";
    settings.enable_log_rotate = c.enable;
    settings.log_rotate_size = c.size;
    settings.log_rotate_keep = c.keep;
    testing::CaptureFd stdout_capture(STDOUT_FILENO);
    Init(settings);
    // A little over one MiB in the file.
    for (int i = 0; i < 1050; ++i) Log().Info(message);
    Close();
    std::string printed = stdout_capture.Stop();

    std::vector<std::string> rotated;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      std::string name = entry.path().filename().string();
      if (name != "vorpel.log") rotated.push_back(name);
    }
    // Stops the test before rotated[0] is used on an empty list.
    ASSERT_EQ(rotated.size(), c.rotates ? 1u : 0u);
    if (c.rotates) {
      EXPECT_TRUE(HasShape(rotated[0], "vorpel.log.########-##:##:##.oldlog")) << rotated[0];
      // A size of "1" means 1 MiB, 1,048,576 bytes. The 1050 messages alone make 1,050,000, enough
      // for one rotation but far from two. The old file may exceed the limit by the line that
      // crosses it, hence the 1100 bytes of room.
      EXPECT_GE(fs::file_size(dir / rotated[0]), 1048576u);
      EXPECT_LT(fs::file_size(dir / rotated[0]), 1048576u + 1100u);
    }
    // Each case that lists also rotates, so rotated[0] exists whenever it is read here.
    std::string listing = c.lists ? fmt::format("oldlogs: '[{}]', err: <nil>\n", rotated[0]) : "";
    EXPECT_EQ(printed.find("oldlogs:") != std::string::npos, c.lists);
    if (c.lists) {
      EXPECT_NE(printed.find(listing), std::string::npos) << printed.substr(0, 200);
    }
  }
}

}  // namespace
}  // namespace vorpel::log
