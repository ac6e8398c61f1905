#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <csignal>
#include <thread>

#include "log/log.h"
#include "log_test_util.h"

namespace vorpel::log {
namespace {

using namespace std::chrono_literals;
using testing::ExampleTime;
using testing::ReadFile;
using testing::WriteFile;
namespace fs = std::filesystem;

constexpr char kRotated[] = ".20170305-14:07:09";  // ExampleTime() in the fixed zone

class FileLogWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::UseFixedTimeZone(); }

  static LogRecord Record(int i) {
    return {Level::kInfo, ExampleTime(), "", fmt::format("line {:02d}", i)};
  }
  static std::string Line(int i) { return FormatLogRecord(FileLogWriter::kFormat, Record(i)); }
  static std::string Lines(int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += Line(i);
    return text;
  }
  static int64_t LineSize() { return static_cast<int64_t>(Line(0).size()); }

  static FileLogWriter::Options Rotating(int64_t maxsize, int64_t keep_old) {
    FileLogWriter::Options options;
    options.rotate = true;
    options.maxsize = maxsize;
    options.keep_old = keep_old;
    options.clock = [] { return ExampleTime(); };
    return options;
  }

  // Writes records [from, to) and closes the writer.
  static void WriteAndClose(std::unique_ptr<FileLogWriter> writer, int from, int to) {
    ASSERT_NE(writer, nullptr);
    for (int i = from; i < to; ++i) writer->LogWrite(Record(i));
    writer->Close();
  }

  static std::string Notice(const std::string& log, const std::string& text) {
    return fmt::format("FileLogWriter(\"{}\"): {}\n", log, text);
  }

  // The number of the earliest record of the unbroken sequence of records
  // that ends the text with record to - 1, counting down no further than from.
  static int FirstOfTrailingRecords(const std::string& text, int from, int to) {
    std::vector<std::string> lines = testing::Lines(text);
    int first = to;
    for (auto line = lines.rbegin();
         line != lines.rend() && first > from && *line + "\n" == Line(first - 1); ++line) {
      --first;
    }
    return first;
  }

  // One run of failures: record next fails and standard error then holds
  // exactly notices; records go on failing until fix() runs, and then are
  // written to file again. Returns the number of the first record written
  // again, which depends on how far the writer thread had got.
  static int FailThenResume(FileLogWriter& writer, const testing::CaptureFd& stderr_capture,
                            const std::string& notices, const std::string& file,
                            const std::function<void()>& fix, int& next) {
    int first = next;
    writer.LogWrite(Record(next++));
    testing::FinishesWithin(
        20s,
        [&] {
          while (stderr_capture.Text().size() < notices.size()) std::this_thread::yield();
        },
        "failure notice");
    EXPECT_EQ(stderr_capture.Text(), notices);
    // A record is queued behind at most a full queue, so once the last of
    // these is queued the first kSurelyTried of the run have been tried.
    constexpr int kSurelyTried = 8;
    for (int i = 0; i < static_cast<int>(kLogBufferLength) + kSurelyTried; ++i) {
      writer.LogWrite(Record(next++));
    }
    fix();
    constexpr int kAfterFix = 4;
    for (int i = 0; i < kAfterFix; ++i) writer.LogWrite(Record(next++));
    testing::FinishesWithin(
        20s,
        [&] {
          while (!ReadFile(file).ends_with(Line(next - 1))) std::this_thread::yield();
        },
        "records after the fix");
    int resumed = FirstOfTrailingRecords(ReadFile(file), first, next);
    EXPECT_GE(resumed, first + kSurelyTried);
    EXPECT_LE(resumed, next - kAfterFix);
    return resumed;
  }

  static std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempDir dir_;
};

// Rotation happens before the first record that finds the file at or over
// the limit; rotations within one second get numbered names, and nothing is
// lost or reordered across the files.
TEST_F(FileLogWriterTest, RotatesBeforeTheRecordThatFindsTheFileFull) {
  std::string log = dir_ / "x.log";
  testing::CaptureFd stdout_capture(STDOUT_FILENO);
  WriteAndClose(NewFileLogWriter(log, Rotating(2 * LineSize() + 1, 0)), 0, 10);
  std::string base = log + kRotated;
  EXPECT_EQ(ReadFile(base + ".oldlog"), Lines(0, 3));
  EXPECT_EQ(ReadFile(base + ".1.oldlog"), Lines(3, 6));
  EXPECT_EQ(ReadFile(base + ".2.oldlog"), Lines(6, 9));
  EXPECT_EQ(ReadFile(log), Lines(9, 10));
  EXPECT_EQ(Names(dir_.path()).size(), 4u);
  // A keep count of 0 keeps everything and prints no listing.
  EXPECT_EQ(stdout_capture.Stop(), "");
}

TEST_F(FileLogWriterTest, RotationKeepsAnExistingFileOfTheSameName) {
  std::string log = dir_ / "x.log";
  std::string base = log + kRotated;
  WriteFile(base + ".oldlog", "precious\n");
  WriteAndClose(NewFileLogWriter(log, Rotating(LineSize(), 0)), 0, 3);
  EXPECT_EQ(ReadFile(base + ".oldlog"), "precious\n");
  EXPECT_EQ(ReadFile(base + ".1.oldlog"), Line(0));
  EXPECT_EQ(ReadFile(base + ".2.oldlog"), Line(1));
  EXPECT_EQ(ReadFile(log), Line(2));
}

TEST_F(FileLogWriterTest, WithoutRotateTheFileIsReopenedInPlace) {
  std::string log = dir_ / "x.log";
  FileLogWriter::Options options = Rotating(LineSize(), 1);
  options.rotate = false;
  WriteAndClose(NewFileLogWriter(log, options), 0, 4);
  EXPECT_EQ(ReadFile(log), Lines(0, 4));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"x.log"});
}

// An existing file is appended to, and the size count starts at 0, not at
// the file's present size.
TEST_F(FileLogWriterTest, AppendsToAnExistingFileCountingFromZero) {
  std::string log = dir_ / "x.log";
  std::string old(10 * LineSize(), 'o');
  WriteFile(log, old);
  WriteAndClose(NewFileLogWriter(log, Rotating(3 * LineSize(), 0)), 0, 4);
  EXPECT_EQ(ReadFile(log + kRotated + ".oldlog"), old + Lines(0, 3));
  EXPECT_EQ(ReadFile(log), Line(3));
}

TEST_F(FileLogWriterTest, NewFileIsCreatedWithMode0660) {
  mode_t saved = ::umask(0);
  auto writer = NewFileLogWriter(dir_ / "x.log", FileLogWriter::Options{});
  ::umask(saved);
  ASSERT_NE(writer, nullptr);
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "x.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// Every accepted record is in the file when Close returns; later ones are not.
TEST_F(FileLogWriterTest, CloseWritesEveryAcceptedRecord) {
  constexpr int kPerThread = 2500;
  std::string log = dir_ / "x.log";
  auto writer = NewFileLogWriter(log, FileLogWriter::Options{});
  ASSERT_NE(writer, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&writer, t] {
      for (int i = 0; i < kPerThread; ++i) {
        writer->LogWrite({Level::kInfo, ExampleTime(), "", fmt::format("t{} {}", t, i)});
      }
    });
  }
  for (auto& t : threads) t.join();
  writer->Close();
  writer->LogWrite({Level::kInfo, ExampleTime(), "", "after close"});
  std::vector<std::string> lines = testing::Lines(ReadFile(log));
  ASSERT_EQ(lines.size(), 2u * kPerThread);
  // Each thread's records keep their order.
  int next[2] = {0, 0};
  for (const auto& line : lines) {
    size_t at = line.find(") t");
    ASSERT_NE(at, std::string::npos) << line;
    int t = line[at + 3] - '0';
    ASSERT_EQ(line.substr(at + 5), std::to_string(next[t]++)) << line;
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

TEST_F(FileLogWriterTest, FileThatCannotBeOpenedGivesNoWriter) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  const Case cases[] = {
      {"x.log", "x.log"},
      {"we\"ird\n.log", "we\\\"ird\\n.log"},
  };
  for (const auto& c : cases) {
    std::string missing = dir_ / "missing";
    testing::CaptureFd stderr_capture(STDERR_FILENO);
    auto writer = NewFileLogWriter(missing + "/" + c.name, FileLogWriter::Options{});
    EXPECT_EQ(writer, nullptr);
    EXPECT_EQ(stderr_capture.Stop(),
              fmt::format("FileLogWriter(\"{}/{}\"): open {}/{}: No such file or directory\n",
                          missing, c.quoted, missing, c.name));
  }
}

// A rotation that fails stops the writer: the reason goes to standard error,
// later records are dropped without blocking anyone, and Close returns.
TEST_F(FileLogWriterTest, FailedRotationStopsTheWriterWithoutBlocking) {
  struct Case {
    const char* what;
    std::string log;
    std::function<void(const std::string& log)> break_it;
    std::string error;  // between "FileLogWriter(\"<log>\"): " and the final line feed
  };
  std::string gone_dir = dir_ / "gone";
  fs::create_directory(gone_dir);
  std::string gone = gone_dir + "/x.log";
  // The dated name no longer fits in a directory entry, so the rename fails.
  std::string long_name = dir_ / std::string(240, 'n');
  const Case cases[] = {
      {"reopen after the directory was removed", gone,
       [](const std::string& log) { fs::remove_all(fs::path(log).parent_path()); },
       fmt::format("open {}: No such file or directory", gone)},
      {"rename onto a name that is too long", long_name, [](const std::string&) {},
       // The rename error itself ends in a line feed: the notice ends with two.
       fmt::format("Rotate: rename {} {}{}.oldlog: File name too long\n", long_name, long_name,
                   kRotated)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::CaptureFd stderr_capture(STDERR_FILENO);
    auto writer = NewFileLogWriter(c.log, Rotating(LineSize(), 0));
    ASSERT_NE(writer, nullptr);
    writer->LogWrite(Record(0));
    testing::FinishesWithin(
        20s,
        [&] {
          while (ReadFile(c.log) != Line(0)) std::this_thread::yield();
        },
        "first record");
    c.break_it(c.log);
    testing::FinishesWithin(
        20s,
        [&] {
          for (int i = 1; i < 3 * static_cast<int>(kLogBufferLength); ++i) {
            writer->LogWrite(Record(i % 100));
          }
          writer->Close();
        },
        "logging to a stopped writer and closing it");
    EXPECT_EQ(stderr_capture.Stop(), fmt::format("FileLogWriter(\"{}\"): {}\n", c.log, c.error));
  }
  EXPECT_EQ(ReadFile(long_name), Line(0));
}

// Replaces the link in one step: the writer may open the name at any moment.
void PointAt(const std::string& link, const std::string& target) {
  std::string fresh = link + ".new";
  fs::create_symlink(target, fresh);
  fs::rename(fresh, link);
}

// Every write to /dev/full fails with ENOSPC, as on a full disk. One notice
// covers the whole run of failures; once the name leads to a writable file,
// records are written there and the count of those lost is reported.
TEST_F(FileLogWriterTest, WritingResumesWhenTheNameLeadsToAWritableFile) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  std::string log = dir_ / "x.log";
  std::string real = dir_ / "real.log";
  PointAt(log, "/dev/full");
  testing::CaptureFd stderr_capture(STDERR_FILENO);
  auto writer = NewFileLogWriter(log, FileLogWriter::Options{});
  ASSERT_NE(writer, nullptr);
  std::string failure = Notice(log, fmt::format("write {}: No space left on device", log));
  int next = 0;
  int resumed = FailThenResume(
      *writer, stderr_capture, failure, real, [&] { PointAt(log, real); }, next);
  writer->Close();
  EXPECT_EQ(stderr_capture.Stop(),
            failure + Notice(log, fmt::format("writing again, records lost: {}", resumed)));
  EXPECT_EQ(ReadFile(real), Lines(resumed, next));
}

// While the soft file size limit is lowered, a write crossing it is cut short
// at the limit and later ones fail with EFBIG, on the file the writer has
// open. Ignoring SIGXFSZ turns the signal such writes raise into that error.
class FileSizeLimit {
 public:
  FileSizeLimit() {
    EXPECT_EQ(::getrlimit(RLIMIT_FSIZE, &saved_), 0);
    saved_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  ~FileSizeLimit() {
    Lift();
    std::signal(SIGXFSZ, saved_handler_);
  }
  void Set(size_t bytes) {
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
  }
  void Lift() { EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &saved_), 0); }

 private:
  rlimit saved_{};
  void (*saved_handler_)(int) = SIG_DFL;
};

// Each run of failures gets its own notice and count. A record cut short
// leaves a fragment, and the next record written to that file starts on a
// line of its own.
TEST_F(FileLogWriterTest, WritingResumesInTheSameFileAfterEachRunOfFailures) {
  std::string log = dir_ / "x.log";
  testing::CaptureFd stderr_capture(STDERR_FILENO);
  FileSizeLimit limit;
  auto writer = NewFileLogWriter(log, FileLogWriter::Options{});
  ASSERT_NE(writer, nullptr);
  // Enough that the limits below stay well above what standard error's
  // capture file will hold, which the limit applies to as well.
  constexpr int kBefore = 100;
  int next = 0;
  while (next < kBefore) writer->LogWrite(Record(next++));
  std::string expected = Lines(0, kBefore);
  testing::FinishesWithin(
      20s,
      [&] {
        while (ReadFile(log) != expected) std::this_thread::yield();
      },
      "records before the limit");
  std::string failure = Notice(log, fmt::format("write {}: File too large", log));
  struct Case {
    const char* what;
    size_t fits;  // bytes of the first failing record under the limit
  };
  const Case cases[] = {
      {"limit inside a record", static_cast<size_t>(LineSize()) / 2},
      {"limit between records", 0},
  };
  std::string notices;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int first = next;
    limit.Set(expected.size() + c.fits);
    notices += failure;
    int resumed = FailThenResume(
        *writer, stderr_capture, notices, log, [&] { limit.Lift(); }, next);
    notices += Notice(log, fmt::format("writing again, records lost: {}", resumed - first));
    if (c.fits > 0) expected += Line(first).substr(0, c.fits) + "\n";
    expected += Lines(resumed, next);
    EXPECT_EQ(ReadFile(log), expected);
  }
  writer->Close();
  EXPECT_EQ(stderr_capture.Stop(), notices);
  EXPECT_EQ(ReadFile(log), expected);
}

void SetModificationTime(const std::string& path, time_t seconds) {
  struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// With seven ".oldlog" files after the rename and a keep count of five, the
// two oldest by modification time are deleted from the log's own directory,
// wherever the working directory is.
TEST_F(FileLogWriterTest, PrunesOldestRotatedFilesInTheLogsDirectory) {
  struct Case {
    const char* working_dir;  // under the scratch dir
    const char* log;          // relative to the working dir, or under the scratch dir when absolute
    bool absolute;
  };
  const Case cases[] = {
      {"", "logs/x.log", false},
      {"logs", "x.log", false},
      {"", "logs/x.log", true},
  };
  for (const auto& c : cases) {
    testing::TempDir scratch;
    std::string logs = scratch / "logs";
    fs::create_directory(logs);
    // Names in the opposite order of their ages, so that only times can sort them.
    const char* old_logs[] = {"f.oldlog", "e.oldlog", "d.oldlog",
                              "c.oldlog", "b.oldlog", "a.oldlog"};
    for (int i = 0; i < 6; ++i) {
      WriteFile(logs + "/" + old_logs[i], old_logs[i]);
      SetModificationTime(logs + "/" + old_logs[i], 1000000 + i);
    }
    fs::create_directory(logs + "/dir.oldlog");
    SetModificationTime(logs + "/dir.oldlog", 1);
    WriteFile(logs + "/notes.txt", "not an old log");
    SetModificationTime(logs + "/notes.txt", 2);
    // Older decoys in the scratch dir, which is the working dir in two cases.
    WriteFile(scratch / "decoy1.oldlog", "");
    SetModificationTime(scratch / "decoy1.oldlog", 3);
    WriteFile(scratch / "decoy2.oldlog", "");
    SetModificationTime(scratch / "decoy2.oldlog", 4);

    fs::path saved_cwd = fs::current_path();
    fs::current_path(scratch / c.working_dir);
    std::string log = c.absolute ? scratch / c.log : c.log;
    testing::CaptureFd stdout_capture(STDOUT_FILENO);
    WriteAndClose(NewFileLogWriter(log, Rotating(LineSize(), 5)), 0, 2);
    std::string printed = stdout_capture.Stop();
    fs::current_path(saved_cwd);

    SCOPED_TRACE(log);
    EXPECT_EQ(printed, fmt::format("oldlogs: '[f.oldlog e.oldlog d.oldlog c.oldlog b.oldlog "
                                   "a.oldlog x.log{}.oldlog]', err: <nil>\n",
                                   kRotated));
    EXPECT_EQ(Names(logs), (std::vector<std::string>{"a.oldlog", "b.oldlog", "c.oldlog", "d.oldlog",
                                                     "dir.oldlog", "notes.txt", "x.log",
                                                     fmt::format("x.log{}.oldlog", kRotated)}));
    EXPECT_EQ(ReadFile(logs + "/x.log"), Line(1));
    EXPECT_TRUE(fs::exists(scratch / "decoy1.oldlog"));
    EXPECT_TRUE(fs::exists(scratch / "decoy2.oldlog"));
  }
}

// A log file removed by someone else is not renamed (there is nothing to
// move aside, so nothing is listed or pruned); a fresh file is opened.
TEST_F(FileLogWriterTest, RemovedLogIsRecreatedWithoutRenaming) {
  std::string log = dir_ / "x.log";
  testing::CaptureFd stdout_capture(STDOUT_FILENO);
  auto writer = NewFileLogWriter(log, Rotating(LineSize(), 2));
  ASSERT_NE(writer, nullptr);
  writer->LogWrite(Record(0));
  testing::FinishesWithin(
      20s,
      [&] {
        while (ReadFile(log) != Line(0)) std::this_thread::yield();
      },
      "first record");
  fs::remove(log);
  writer->LogWrite(Record(1));
  writer->Close();
  EXPECT_EQ(stdout_capture.Stop(), "");
  EXPECT_EQ(ReadFile(log), Line(1));
  EXPECT_EQ(Names(dir_.path()), std::vector<std::string>{"x.log"});
}

TEST(ListLogs, OrdersBySuffixAndAgeSkippingDirectories) {
  testing::TempDir dir;
  WriteFile(dir / "new.oldlog", "");
  SetModificationTime(dir / "new.oldlog", 3000);
  WriteFile(dir / "old.oldlog", "");
  SetModificationTime(dir / "old.oldlog", 1000);
  fs::create_symlink("nowhere", dir / "link.oldlog");
  SetModificationTime(dir / "link.oldlog", 2000);
  fs::create_directory(dir / "sub.oldlog");
  WriteFile(dir / "x.oldlog.gz", "");
  WriteFile(dir / "oldlog", "");
  Result<std::vector<std::string>> names = ListLogs(dir.path(), ".oldlog");
  ASSERT_TRUE(names.ok()) << names.message();
  EXPECT_EQ(*names, (std::vector<std::string>{"old.oldlog", "link.oldlog", "new.oldlog"}));
}

TEST(ListLogs, MissingDirectoryIsAnError) {
  testing::TempDir dir;
  Result<std::vector<std::string>> names = ListLogs(dir / "missing", ".oldlog");
  ASSERT_FALSE(names.ok());
  EXPECT_EQ(names.message(), "open " + (dir / "missing") + ": No such file or directory");
}

}  // namespace
}  // namespace vorpel::log
