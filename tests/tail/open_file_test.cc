// Opening by name with the link rule: real files, links and owners in a
// scratch directory. Giving a link to another user needs root, as the agent
// runs; elsewhere these tests are skipped.
#include "tail/open_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vorpel::tail {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Any uid will do: root may give a file to a user the system does not know.
constexpr uid_t kUser = 54321;
// Differs from kUser, so a case can set two owners against each other when neither of them is
// root.
constexpr uid_t kOtherUser = 54322;

// Truncates or creates the file, then sets its owner. The temporary stream is destroyed at the end
// of its statement, so the text is written out before the chown. The group becomes 0 whoever the
// owner is.
void Write(const fs::path& path, const std::string& text, uid_t owner = 0) {
  std::ofstream(path, std::ios::trunc | std::ios::binary) << text;
  ASSERT_EQ(::chown(path.c_str(), owner, 0), 0);
}

// The target is stored as given and need not exist yet; a relative one is resolved from the
// directory that holds the link, not from the working directory.
void Link(const fs::path& target, const fs::path& link, uid_t owner) {
  fs::create_symlink(target, link);
  // lchown changes the link itself. chown would follow it and give the target to the owner
  // instead, leaving the link with root.
  ASSERT_EQ(::lchown(link.c_str(), owner, 0), 0);
}

// Reads at most 256 bytes from offset 0. A failed read gives an empty string, which cannot match a
// case's content, since this is called only when that is not empty.
std::string Content(int fd) {
  std::string text(256, '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return text;
}

// The content picks the branch of the test: a scene that should open needs a file of 1 to 256
// bytes, and an empty content means failure, which error then splits into an errno or a refusal.
struct OpenCase {
  const char* name;
  // Builds the scene in the directory; returns the name to open.
  std::function<fs::path(const fs::path&)> scene;
  // The content read, or empty when the open must fail.
  std::string content;
  int error = 0;          // with no content: the errno expected, or 0 for a refusal
  std::string refused{};  // with a refusal: a part of its reason
};
// Found by GoogleTest through the parameter's namespace, so a failure shows the case's name rather
// than a dump of the struct's bytes.
void PrintTo(const OpenCase& c, std::ostream* os) { *os << c.name; }

class OpenFileTest : public ::testing::TestWithParam<OpenCase> {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running, but TearDown still runs, with dir_ empty.
    if (::geteuid() != 0) GTEST_SKIP() << "giving links to other users needs root";
    // An array, not a pointer to a literal, because mkdtemp writes the chosen name over the X's.
    char pattern[] = "/tmp/vorpel_open_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_P(OpenFileTest, FollowsOnlyLinksOwnedByRootOrByTheirTargetsOwner) {
  const OpenCase& c = GetParam();
  const fs::path name = c.scene(dir_);
  const OpenedFile opened = OpenFile(name.string());
  if (!c.content.empty()) {
    // Fatal, so that Content and close do not get a negative descriptor.
    ASSERT_GE(opened.fd, 0) << opened.refused << " " << opened.error;
    EXPECT_EQ(Content(opened.fd), c.content);
    EXPECT_TRUE(opened.refused.empty());
    ::close(opened.fd);
    return;
  }
  EXPECT_EQ(opened.fd, -1);
  EXPECT_EQ(opened.error, c.error);
  // A refusal is told from a system error by its zero error and filled reason; with an errno the
  // reason must be empty.
  if (c.error == 0) {
    EXPECT_THAT(opened.refused, HasSubstr(c.refused));
    EXPECT_THAT(opened.refused, HasSubstr("a link is followed only when root or the owner of its "
                                          "target owns it"));
  } else {
    EXPECT_TRUE(opened.refused.empty()) << opened.refused;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenFileTest,
    ::testing::Values(
        OpenCase{"APlainFile",
                 [](const fs::path& d) {
                   Write(d / "app.log", "plain\n", kUser);
                   return d / "app.log";
                 },
                 "plain\n"},
        OpenCase{"ALinkOwnedByRoot",
                 [](const fs::path& d) {
                   Write(d / "target", "root's link\n", kUser);
                   // The owners differ, 0 for the link and 54321 for the target, so only the rule
                   // for root's links lets this pass.
                   Link(d / "target", d / "app.log", 0);
                   return d / "app.log";
                 },
                 "root's link\n"},
        OpenCase{"ALinkOwnedByItsTargetsOwner",
                 [](const fs::path& d) {
                   Write(d / "target", "user's own\n", kUser);
                   // A relative target, found beside the link. Link and target both belong to
                   // 54321, so the link passes without root.
                   Link("target", d / "app.log", kUser);
                   return d / "app.log";
                 },
                 "user's own\n"},
        OpenCase{"ALinkOwnedByAUserToRootsFile",
                 [](const fs::path& d) {
                   Write(d / "secret", "SECRET\n", 0);
                   Link(d / "secret", d / "app.log", kUser);
                   return d / "app.log";
                 },
                 "", 0, "is owned by uid 54321 and leads to what uid 0 owns"},
        OpenCase{"ALinkOwnedByAUserToAnotherUsersFile",
                 [](const fs::path& d) {
                   Write(d / "theirs", "theirs\n", kOtherUser);
                   Link(d / "theirs", d / "app.log", kUser);
                   return d / "app.log";
                 },
                 "", 0, "uid 54321 and leads to what uid 54322 owns"},
        // Every link of a chain must pass, the first as the last.
        OpenCase{"AUsersLinkToRootsLinkToRootsFile",
                 [](const fs::path& d) {
                   Write(d / "secret", "SECRET\n", 0);
                   Link(d / "secret", d / "roots", 0);
                   // The last link, root's own, would pass alone. The reason must name app.log,
                   // which shows that the first link was judged too.
                   Link(d / "roots", d / "app.log", kUser);
                   return d / "app.log";
                 },
                 "", 0, "/app.log is owned by uid 54321 and leads to what uid 0 owns"},
        OpenCase{"RootsLinkToAUsersLinkToRootsFile",
                 [](const fs::path& d) {
                   Write(d / "secret", "SECRET\n", 0);
                   Link(d / "secret", d / "users", kUser);
                   // The mirror of the case above: root's link passes, and the refusal must name
                   // the second link, users.
                   Link(d / "users", d / "app.log", 0);
                   return d / "app.log";
                 },
                 "", 0, "/users is owned by uid 54321"},
        OpenCase{"RootsLinkToAUsersLinkToTheUsersFile",
                 [](const fs::path& d) {
                   Write(d / "mine", "chain\n", kUser);
                   Link("mine", d / "users", kUser);
                   // Each link passes for its own reason: app.log because root owns it, users
                   // because 54321 owns both it and mine.
                   Link(d / "users", d / "app.log", 0);
                   return d / "app.log";
                 },
                 "chain\n"},
        // A link in the directories of the name is a link followed too.
        OpenCase{"AUsersDirectoryLinkToRootsDirectory",
                 [](const fs::path& d) {
                   fs::create_directory(d / "root_dir");
                   Write(d / "root_dir" / "app.log", "SECRET\n", 0);
                   // The file opened is no link itself; the refusal must come from logs, whose
                   // target directory belongs to root because the test created it as root.
                   Link(d / "root_dir", d / "logs", kUser);
                   return d / "logs" / "app.log";
                 },
                 "", 0, "/logs is owned by uid 54321 and leads to what uid 0 owns"},
        OpenCase{"RootsDirectoryLinkWithARelativeTarget",
                 [](const fs::path& d) {
                   fs::create_directories(d / "data" / "app");
                   Write(d / "data" / "app" / "app.log", "moved\n", kUser);
                   // Resolved from data, where the link lies: data/../data/app is data/app. The
                   // "." in the name opened must not disturb the walk either.
                   Link("../data/app", d / "data" / "logs", 0);
                   return d / "data" / "logs" / "." / "app.log";
                 },
                 "moved\n"},
        OpenCase{"ADanglingLinkIsAFileNotThereYet",
                 [](const fs::path& d) {
                   // There is no target whose owner could be compared, so a user's link gives
                   // ENOENT here and not a refusal.
                   Link(d / "missing", d / "app.log", kUser);
                   return d / "app.log";
                 },
                 "", ENOENT},
        OpenCase{"ALoopOfLinks",
                 [](const fs::path& d) {
                   // Root owns both links, so ownership stops neither and the walk from a to b and
                   // back must end with ELOOP.
                   Link(d / "b", d / "a", 0);
                   Link(d / "a", d / "b", 0);
                   return d / "a";
                 },
                 "", ELOOP}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vorpel::tail
