// Scanning real trees in a scratch directory: which files match, which
// directories are watched, that links to directories are never walked,
// where the depth bound cuts the walk, and which directories a walk with a
// memory of the last one reads again.
#include "discovery/scan.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorpel::discovery {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Gives each test an empty directory of its own and small helpers to fill it. The helpers take
// names relative to that directory; Run scans a pattern below it, and Relative strips it from the
// results again so that the tests can compare short paths.
class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it picks over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vorpel-discovery-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  // remove_all takes away symbolic links themselves and not what they lead to, so the looping
  // links some tests plant do no harm here.
  void TearDown() override { fs::remove_all(dir_); }

  // Makes the missing parent directories too. The stream is a temporary, so the line is written
  // and the file closed before the helper returns.
  void File(const std::string& name) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << "line\n";
  }
  void Directory(const std::string& name) { fs::create_directories(dir_ / name); }
  // The target is stored as given, so a relative one is resolved from the directory the link is
  // in: "../other/real.log" in logs leads to other/real.log.
  void Link(const std::string& target, const std::string& name) {
    fs::create_symlink(target, dir_ / name);
  }
  void Fifo(const std::string& name) { ASSERT_EQ(::mkfifo((dir_ / name).c_str(), 0600), 0); }
  void Socket(const std::string& name) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (dir_ / name).string();
    // The path and its ending NUL must fit in sun_path, as strcpy checks nothing; hence less than,
    // not equal. A long scratch path fails here.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, path.c_str());
    // bind is what creates the socket's entry in the file system, and the entry stays after the
    // descriptor is closed.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }

  // Scans `pattern` (relative to the scratch directory) and checks that the
  // pattern agrees with the walk about every file and directory it gives.
  ScanResult Run(const std::string& pattern, const std::vector<std::string>& excludes = {},
                 ScanMemory* memory = nullptr) {
    // The pattern gets the scratch directory in front, but the excludes are parsed as given; a
    // test that excludes by path must put dir_ in itself.
    Result<Pattern> parsed = Pattern::Parse((dir_ / pattern).string());
    EXPECT_TRUE(parsed.ok()) << parsed.message();
    Result<Excludes> parsed_excludes = Excludes::Parse(excludes);
    EXPECT_TRUE(parsed_excludes.ok()) << parsed_excludes.message();
    ScanResult result = Scan(*parsed, *parsed_excludes, memory);
    // This catches a path the walk should not have given. One that it missed shows up only in the
    // expectations of the test that calls Run.
    for (const std::string& file : result.files) EXPECT_TRUE(parsed->Matches(file)) << file;
    for (const std::string& directory : result.directories) {
      EXPECT_TRUE(parsed->CanLeadToMatch(directory)) << directory;
    }
    return result;
  }

  // Paths relative to the scratch directory.
  std::vector<std::string> Relative(const std::vector<std::string>& paths) {
    std::vector<std::string> relative;
    for (const std::string& path : paths) {
      // Works on the text of the paths without touching the disk, so a link keeps its own name and
      // isn't replaced by its target's.
      relative.push_back(fs::path(path).lexically_relative(dir_).string());
    }
    return relative;
  }

  fs::path dir_;
};

// ElementsAre compares in order, so these tests also fix that results come sorted by path.
TEST_F(ScanTest, OnlyRegularFilesAndLinksToThemMatch) {
  File("logs/a.log");
  File("logs/b.log");
  File("logs/c.txt");
  File("logs/.hidden.log");
  Directory("logs/dir.log");
  Fifo("logs/fifo.log");
  Socket("logs/socket.log");
  File("other/real.log");
  Link("../other/real.log", "logs/link.log");
  Link("../other", "logs/directory-link.log");
  // Nothing is created at other/fifo, so this link dangles.
  Link("../other/fifo", "logs/dangling.log");
  const ScanResult result = Run("logs/*.log");
  EXPECT_THAT(Relative(result.files), ElementsAre("logs/a.log", "logs/b.log", "logs/link.log"));
  EXPECT_THAT(Relative(result.directories), ElementsAre("logs"));
  EXPECT_THAT(result.cut, IsEmpty());
}

TEST_F(ScanTest, ExcludesTakeNamesAndPathsAway) {
  File("logs/app.log");
  File("logs/app.log.gz");
  File("logs/debug-1.log");
  File("logs/keep-debug.log");
  File("logs/skip-me.log");
  // A rule with a slash is held against the whole path, so it needs the absolute one.
  const std::string skip = (dir_ / "logs/skip-*").string();
  const ScanResult result = Run("logs/*", {"*.gz", "debug-*", skip});
  EXPECT_THAT(Relative(result.files), ElementsAre("logs/app.log", "logs/keep-debug.log"));
}

TEST_F(ScanTest, ALinkToADirectoryIsNeverWalked) {
  File("tree/app/a.log");
  File("outside/a.log");
  Link(dir_ / "outside", "tree/planted");
  Link(dir_ / "tree", "tree/app/loop");  // would walk for ever if followed
  // Both kinds of wildcard are tried, as "*" and "**" could each step into a link.
  for (const char* pattern : {"tree/*/a.log", "tree/**/*.log"}) {
    const ScanResult result = Run(pattern);
    EXPECT_THAT(Relative(result.files), ElementsAre("tree/app/a.log")) << pattern;
    EXPECT_THAT(Relative(result.directories), ElementsAre("tree", "tree/app")) << pattern;
    EXPECT_THAT(result.cut, IsEmpty()) << pattern;
  }
  // Only through the loop: tree/app/loop/app/a.log.
  const ScanResult through_loop = Run("tree/*/*/*/a.log");
  // The link fits the second "*" but is not a directory to the walk: it is neither entered nor
  // listed for watching.
  EXPECT_THAT(through_loop.files, IsEmpty());
  EXPECT_THAT(Relative(through_loop.directories), ElementsAre("tree", "tree/app"));
}

// a/y is watched although it has no b yet. a/.hidden is left out because "*" doesn't match a
// leading dot, and a/z/b/c because the last component stands for files.
TEST_F(ScanTest, AStarComponentWatchesEveryDirectoryOnTheWay) {
  File("a/x/b/1.log");
  File("a/z/b/2.log");
  File("a/z/b/c/3.log");
  File("a/z/b/skip.txt");
  Directory("a/y");
  Directory("a/.hidden/b");
  File("a/plain-file");
  const ScanResult result = Run("a/*/b/*.log");
  EXPECT_THAT(Relative(result.files), ElementsAre("a/x/b/1.log", "a/z/b/2.log"));
  EXPECT_THAT(Relative(result.directories),
              ElementsAre("a", "a/x", "a/x/b", "a/y", "a/z", "a/z/b"));
}

// app.log is a file in a, a directory in b, a FIFO in c and missing in d. Just the first is a
// match, but the four directories are watched alike.
TEST_F(ScanTest, APlainComponentIsLookedUpWithoutReadingTheDirectory) {
  File("svc/a/app.log");
  Directory("svc/b/app.log");
  Directory("svc/c");
  Fifo("svc/c/app.log");
  File("svc/d/other.log");
  const ScanResult result = Run("svc/*/app.log");
  EXPECT_THAT(Relative(result.files), ElementsAre("svc/a/app.log"));
  EXPECT_THAT(Relative(result.directories), ElementsAre("svc", "svc/a", "svc/b", "svc/c", "svc/d"));
}

// Files and directories below .git are both left out, although hidden.log itself would fit
// "*.log".
TEST_F(ScanTest, DoubleStarWatchesEveryVisibleDirectoryBelowTheRoot) {
  File("root/top.log");  // ** standing for no directory
  File("root/1/2/3/deep.log");
  File("root/1/2/other.txt");
  Directory("root/x");
  File("root/.git/objects/hidden.log");
  const ScanResult result = Run("root/**/*.log");
  EXPECT_THAT(Relative(result.files), ElementsAre("root/1/2/3/deep.log", "root/top.log"));
  EXPECT_THAT(Relative(result.directories),
              ElementsAre("root", "root/1", "root/1/2", "root/1/2/3", "root/x"));
}

// The order is that of the whole path, not of depth: "root/1/2/c" comes before "root/1/b.log"
// because "2" sorts before "b".
TEST_F(ScanTest, DoubleStarAtTheEndMatchesFilesAtEveryDepth) {
  File("root/a.txt");
  File("root/1/b.log");
  File("root/1/2/c");
  const ScanResult result = Run("root/**");
  EXPECT_THAT(Relative(result.files), ElementsAre("root/1/2/c", "root/1/b.log", "root/a.txt"));
  EXPECT_THAT(Relative(result.directories), ElementsAre("root", "root/1", "root/1/2"));
}

TEST_F(ScanTest, TheDepthBoundCutsTheWalkAndSaysWhere) {
  std::string deepest = "root";
  // Builds a chain one directory deeper than the bound, with a file at each level named after its
  // depth.
  for (int depth = 1; depth <= Pattern::kMaxDepth + 1; ++depth) {
    deepest += "/d";
    File(deepest + "/at-" + std::to_string(depth) + ".log");
  }
  const ScanResult result = Run("root/**/*.log");
  ASSERT_EQ(result.files.size(), static_cast<size_t>(Pattern::kMaxDepth));
  // "at-" sorts before "d", so at each level the file comes before what lies deeper, and the last
  // file is the deepest one reached.
  EXPECT_THAT(result.files.back(),
              ::testing::EndsWith("/at-" + std::to_string(Pattern::kMaxDepth) + ".log"));
  // The root counts as well, hence one more directory than the bound. The directory past it is not
  // watched but named in cut.
  EXPECT_EQ(result.directories.size(), static_cast<size_t>(Pattern::kMaxDepth + 1));
  EXPECT_EQ(result.cut, (dir_ / deepest).string() + ": more than 32 directories below " +
                            (dir_ / "root").string());
}

// A root that is a plain file is treated like one that doesn't exist: an empty result, with no
// reason given in cut.
TEST_F(ScanTest, AMissingRootGivesNothingToWatch) {
  File("file");
  for (const char* pattern : {"missing/*.log", "file/*.log"}) {
    const ScanResult result = Run(pattern);
    EXPECT_THAT(result.files, IsEmpty()) << pattern;
    EXPECT_THAT(result.directories, IsEmpty()) << pattern;
    EXPECT_THAT(result.cut, IsEmpty()) << pattern;
  }
}

// The fixed part of a pattern is reached by the rule on links the follower
// applies: a link there that neither root nor the owner of its target owns
// leaves the whole pattern unwalked, and says which link it was.
TEST_F(ScanTest, ALinkInTheFixedPartIsFollowedOnlyWhenItsOwnerMayReadWhereItLeads) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another owner needs root";
  constexpr uid_t kRoot = 0;
  // The refusal expected at the end of this test spells this number out, so the two must change
  // together.
  constexpr uid_t kNobody = 65534;
  struct Case {
    const char* name;
    uid_t link_owner;
    uid_t target_owner;
    const char* below_link;  // the pattern's rest after the link
    bool walked;
  };
  const Case cases[] = {
      {"root's link", kRoot, kRoot, "*.log", true},
      {"a link of the target's owner", kNobody, kNobody, "*.log", true},
      {"a planted link", kNobody, kRoot, "*.log", false},
      {"a planted link before more fixed directories", kNobody, kRoot, "sub/*.log", false},
      {"a planted link before a double star", kNobody, kRoot, "**/*.log", false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own tree, since the same names are used in all of them.
    const std::string at = "case" + std::to_string(n++);
    File(at + "/secret/a.log");
    File(at + "/secret/sub/a.log");
    ASSERT_EQ(::chown((dir_ / at / "secret").c_str(), c.target_owner, c.target_owner), 0);
    ASSERT_EQ(::chmod((dir_ / at / "secret").c_str(), 0700), 0);
    Directory(at + "/shared");
    Link(dir_ / at / "secret", at + "/shared/app");
    // lchown changes the link itself; chown would follow it and change the owner of secret
    // instead.
    ASSERT_EQ(::lchown((dir_ / at / "shared/app").c_str(), c.link_owner, c.link_owner), 0);
    const ScanResult result = Run(at + "/shared/app/" + c.below_link);
    if (c.walked) {
      // "*.log" finds secret/a.log through the link but not the one in sub, so there is one file.
      EXPECT_THAT(result.files, ::testing::SizeIs(1));
      EXPECT_THAT(result.directories, ::testing::Not(IsEmpty()));
      EXPECT_THAT(result.cut, IsEmpty());
      continue;
    }
    // A refused link leaves nothing to watch either, so cut is the one sign of what happened.
    EXPECT_THAT(result.files, IsEmpty());
    EXPECT_THAT(result.directories, IsEmpty());
    EXPECT_THAT(result.cut,
                ::testing::HasSubstr("symbolic link " + (dir_ / at / "shared/app").string() +
                                     " is owned by uid 65534 and leads to what uid 0 owns"));
  }
}

// A change of a directory's names changes its times; the tests set the
// modification time as well, as two changes within one tick of the file
// system's clock would leave it the same.
void Touch(const fs::path& directory) {
  // Call this after the change and not before, as adding or removing a name sets the time anew.
  fs::last_write_time(directory, fs::last_write_time(directory) - std::chrono::hours(1));
}

TEST_F(ScanTest, AWalkWithAMemoryReadsOnlyTheDirectoriesThatChanged) {
  File("logs/a.log");
  File("logs/b.txt");
  File("logs/sub/c.log");
  ScanMemory memory;
  // With no settle time a listing can be remembered at once, even for directories made a moment
  // ago.
  memory.settle = std::chrono::seconds(0);
  const ScanResult first = Run("logs/**/*.log", {}, &memory);
  // The two are logs and logs/sub. The counts that follow show which of them had to be read again.
  EXPECT_EQ(first.directories_read, 2u);
  EXPECT_THAT(Relative(first.files), ElementsAre("logs/a.log", "logs/sub/c.log"));

  // Nothing is read, yet the result is the same, so the files and directories come from the
  // memory.
  const ScanResult same = Run("logs/**/*.log", {}, &memory);
  EXPECT_EQ(same.directories_read, 0u);
  EXPECT_EQ(same.files, first.files);
  EXPECT_EQ(same.directories, first.directories);

  // A new name changes logs but not logs/sub, so one directory is read and c.log still comes from
  // the memory.
  File("logs/d.log");
  Touch(dir_ / "logs");
  const ScanResult added = Run("logs/**/*.log", {}, &memory);
  EXPECT_EQ(added.directories_read, 1u);
  EXPECT_THAT(Relative(added.files), ElementsAre("logs/a.log", "logs/d.log", "logs/sub/c.log"));

  // Removing sub changes the names in logs, so logs is read again, and the remembered listing of
  // sub must not bring c.log back.
  fs::remove_all(dir_ / "logs/sub");
  Touch(dir_ / "logs");
  const ScanResult removed = Run("logs/**/*.log", {}, &memory);
  EXPECT_EQ(removed.directories_read, 1u);
  EXPECT_THAT(Relative(removed.files), ElementsAre("logs/a.log", "logs/d.log"));
  EXPECT_THAT(Relative(removed.directories), ElementsAre("logs"));
  EXPECT_EQ(memory.listings.size(), 1u);  // the gone directory is forgotten
}

TEST_F(ScanTest, ADirectoryChangedWithinTheSettleTimeIsReadEveryTime) {
  File("logs/a.log");
  ScanMemory memory;
  // The directory is far younger than an hour, so its listing can't be relied on yet: both walks
  // read it, and no listing is kept.
  memory.settle = std::chrono::hours(1);
  for (int walk = 0; walk < 2; ++walk) {
    const ScanResult result = Run("logs/*.log", {}, &memory);
    EXPECT_EQ(result.directories_read, 1u);
    EXPECT_THAT(Relative(result.files), ElementsAre("logs/a.log"));
  }
  EXPECT_THAT(memory.listings, IsEmpty());
}

}  // namespace
}  // namespace vorpel::discovery
