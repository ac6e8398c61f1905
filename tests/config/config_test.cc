/*
 * Pins down how Config reads settings from text and files and hands them out. The parsing tests
 * run literal texts through ParseText and compare values and absent keys; the ConfigFileTest cases
 * write files into a directory of their own and check what Parse accepts and how it words a
 * refusal. The remaining tests cover integer conversion, defaults, ordered lookups and the record
 * of expanded values. Each test builds its own Config objects, so no settings carry over between
 * them.
 */
#include "config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace vorpel::config {
namespace {

using ::testing::HasSubstr;
using Map = std::map<std::string, std::string>;

// A key the Config lacks is left out instead of read as "", so the comparison tells an absent key
// from an empty value. Keys outside `expected` go unnoticed here; the `absent` list of TextCase is
// for those.
Map Collect(const Config& conf, const Map& expected) {
  Map got;
  for (const auto& [key, value] : expected) {
    if (conf.Has(key)) got[key] = conf.Get(key);
  }
  return got;
}

struct TextCase {
  const char* name;
  std::string text;
  Map expected;
  std::vector<std::string> absent;
};

TEST(ConfigParseText, MatchingRules) {
  // The key is what stands directly before the first equals sign: in "foo: bar = baz" the colon
  // cuts it, leaving "bar". The last two cases differ by one blank: "=v" stores nothing, " = v"
  // stores a value under the empty key.
  const TextCase cases[] = {
      {"plain", "a=b", {{"a", "b"}}, {}},
      {"blanks around key and value", "  key \t=\t value  \n", {{"key", "value"}}, {}},
      {"double quotes stripped at both ends",
       "k = \"v\"\nk2 = \"\"v w\"\"",
       {{"k", "v"}, {"k2", "v w"}},
       {}},
      {"blanks inside quotes stay", "k = \" v \"", {{"k", " v "}}, {}},
      {"single quotes stay", "k = 'v'", {{"k", "'v'"}}, {}},
      {"comment lines", "#a = 1\n   # b = 2\n##c=3\n", {}, {"a", "b", "c", "#a", "# b"}},
      {"lines without equals", "[section]\nname: value\n", {}, {"[section]", "name", "section"}},
      {"hash after the value stays", "k = v # not a comment", {{"k", "v # not a comment"}}, {}},
      {"later equals belong to the value",
       "url = http://h:1/?a=b&c=d",
       {{"url", "http://h:1/?a=b&c=d"}},
       {}},
      {"later key replaces earlier", "k = 1\nk = 2\n", {{"k", "2"}}, {}},
      {"empty value is kept", "log_file =\nother=x", {{"log_file", ""}, {"other", "x"}}, {}},
      {"inner blanks and tabs are part of the key",
       "my key\t2 = 1",
       {{"my key\t2", "1"}},
       {"my key"}},
      {"key charset", "a.b-c_D9 = x", {{"a.b-c_D9", "x"}}, {}},
      {"other characters cut the key",
       "a:b = c\nfoo: bar = baz",
       {{"b", "c"}, {"bar", "baz"}},
       {"a:b", "a", "foo"}},
      {"hash inside the key makes a comment", "foo#bar = 1", {}, {"foo", "bar", "foo#bar"}},
      {"any bytes in the value", "k = a\tb \xc3\xa9 \xff", {{"k", "a\tb \xc3\xa9 \xff"}}, {}},
      {"windows line ends",
       "a = 1\r\nb = \"2\"\r\nc =\r\n",
       {{"a", "1"}, {"b", "2"}, {"c", ""}},
       {}},
      {"no key before equals", "=v", {}, {""}},
      {"blank key", " = v", {{"", "v"}}, {}},
  };
  for (const TextCase& c : cases) {
    // Names the case in a failure message, since all of them share the assertions below.
    SCOPED_TRACE(c.name);
    Config conf;
    conf.ParseText(c.text);
    EXPECT_EQ(Collect(conf, c.expected), c.expected);
    for (const std::string& key : c.absent) EXPECT_FALSE(conf.Has(key)) << "key [" << key << "]";
  }
}

// Holds the awkward forms in one text: an empty value, a quoted one, a hash and a second equals
// sign within a value, and a repeated key whose later value, 10194, must win.
const char* kSample =
    "# vorpel settings\n"
    "[global]\n"
    "log_level = debug\n"
    "log_file=\n"
    "listen = \"0.0.0.0\"\n"
    "config_api = http://127.0.0.1:9999/api?x=1 # keep\n"
    "tavi_auth_user = 'ops'\n"
    "port = 1\n"
    "port = 10194\n";

TEST(ConfigParseText, WindowsLineEndsGiveTheSameValues) {
  std::string crlf;
  for (char ch : std::string(kSample)) {
    if (ch == '\n') crlf += '\r';
    crlf += ch;
  }
  Config unix_conf, windows_conf;
  unix_conf.ParseText(kSample);
  windows_conf.ParseText(crlf);
  const std::vector<std::string> keys = {"log_level",  "log_file",       "listen",
                                         "config_api", "tavi_auth_user", "port"};
  const std::vector<std::string> expected = {
      "debug", "", "0.0.0.0", "http://127.0.0.1:9999/api?x=1 # keep", "'ops'", "10194"};
  EXPECT_EQ(unix_conf.GetMulti(keys), expected);
  EXPECT_EQ(windows_conf.GetMulti(keys), expected);
  // GetMulti gives "" for an absent key too, so it takes Has to show that the empty log_file was
  // stored.
  EXPECT_TRUE(windows_conf.Has("log_file"));
}

class ConfigFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel test runs out of each other's directory.
    dir_ = std::filesystem::temp_directory_path() /
           ("vorpel-config-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& name, const std::string& text) {
    std::string path = (dir_ / name).string();
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // its path is returned. Binary mode writes the bytes as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::filesystem::path dir_;
};

TEST_F(ConfigFileTest, ParseReadsTheFile) {
  Config conf;
  ASSERT_TRUE(conf.Parse(Write("vorpel.conf", kSample)).ok());
  EXPECT_EQ(conf.Get("log_level"), "debug");
  EXPECT_EQ(conf.Get("port"), "10194");
}

TEST_F(ConfigFileTest, ParseErrorsNameOperationPathAndReason) {
  Config conf;
  std::string missing = (dir_ / "missing.conf").string();
  EXPECT_EQ(conf.Parse(missing).message(), "stat " + missing + ": No such file or directory");
}

// Anything but a regular file is refused at once: a FIFO without a writer
// would hold the start, a device may never end. Nothing is taken from it.
TEST_F(ConfigFileTest, ParseRefusesWhatIsNotARegularFile) {
  const std::string fifo = (dir_ / "fifo.conf").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = (dir_ / "sock").string();
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.size(), sizeof addr.sun_path);
  // The extra byte is the terminating zero; the strict size check above guarantees room for it.
  std::memcpy(addr.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  const std::string link = (dir_ / "zero.conf").string();
  std::filesystem::create_symlink("/dev/zero", link);

  // The link must be judged by its target, yet the message names the path as it was given.
  for (const std::string& path : {fifo, socket_path, std::string("/dev/zero"), link,
                                  std::string("/dev/null"), dir_.string()}) {
    Config conf;
    EXPECT_EQ(conf.Parse(path).message(), "read " + path + ": not a regular file");
    EXPECT_FALSE(conf.Has("port"));
  }
  ::close(fd);
}

TEST_F(ConfigFileTest, ParseRefusesAFileLargerThanTheBound) {
  std::string at_bound = "port = 1\n";
  // The padding forms one long comment line, so the file has exactly the allowed size and port
  // still parses. The single byte added below must tip it over.
  at_bound.resize(kMaxConfigFileBytes, '#');
  Config conf;
  ASSERT_TRUE(conf.Parse(Write("at_bound.conf", at_bound)).ok());
  EXPECT_EQ(conf.Get("port"), "1");

  const std::string over = Write("over.conf", at_bound + "\n");
  Config refused;
  EXPECT_EQ(refused.Parse(over).message(),
            "read " + over + ": larger than the 1048576 bytes allowed");
  EXPECT_FALSE(refused.Has("port"));
}

TEST(ConfigGetInt, DecimalWithOptionalSign) {
  // Text that is not wholly a number gives 0, so "12a" is not read as 12. A value one past either
  // end of int64_t also gives 0, not the nearest limit.
  const std::pair<const char*, int64_t> cases[] = {
      {"42", 42},
      {"-7", -7},
      {"+5", 5},
      {"007", 7},
      {"", 0},
      {"abc", 0},
      {"12a", 0},
      {" 3", 0},
      {"1.5", 0},
      {"0x10", 0},
      {"-", 0},
      {"--1", 0},
      {"+-1", 0},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
  };
  Config conf;
  for (const auto& [text, value] : cases) {
    // Going through ParseText would strip the blank from " 3" before GetInt saw it.
    conf.Set("n", text);
    EXPECT_EQ(conf.GetInt("n"), value) << "[" << text << "]";
  }
  EXPECT_EQ(conf.GetInt("absent"), 0);
}

TEST(ConfigAccess, GetMultiKeepsOrderAndDefaultsFillOnlyAbsentKeys) {
  Config conf;
  conf.ParseText("log_file =\nport = 1\n");
  // log_file is present with an empty value, so its default must not apply; listen is absent and
  // takes its default.
  conf.SetDefault("log_file", "./vorpel.log");
  conf.SetDefault("listen", "127.0.0.1");
  EXPECT_EQ(conf.GetMulti({"listen", "absent", "log_file", "port"}),
            (std::vector<std::string>{"127.0.0.1", "", "", "1"}));
  conf.Set("port", "2");
  EXPECT_EQ(conf.Get("port"), "2");
}

// An expanded value keeps what was written for messages, until a later value
// of the key replaces it; an absent key is not made present.
TEST(ConfigAccess, AnExpandedValueKeepsWhatWasWrittenUntilSetAgain) {
  Config conf;
  conf.ParseText("delivery = ${DELIVERY}\nport = 1\n");
  conf.SetExpanded("delivery", "at_least_once");
  conf.SetExpanded("absent", "x");
  EXPECT_EQ(conf.Get("delivery"), "at_least_once");
  EXPECT_EQ(conf.Written("delivery"), "${DELIVERY}");
  // A value that was never expanded has no written form to report, even though the key is present.
  EXPECT_EQ(conf.Written("port"), std::nullopt);
  EXPECT_FALSE(conf.Has("absent"));
  EXPECT_EQ(conf.Written("absent"), std::nullopt);
  conf.Set("delivery", "best_effort");
  EXPECT_EQ(conf.Written("delivery"), std::nullopt);
}

}  // namespace
}  // namespace vorpel::config
