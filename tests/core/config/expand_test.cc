// References in setting values: "${NAME}" from the environment, "${file:...}"
// from a file's first line under the rule of where it may read, "$${" for a
// literal, and their expansion in the configuration file and in list entries.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/config.h"
#include "core/config/config.h"
#include "core/config/expand.h"
#include "support/agent_process.h"

namespace vorpel::core {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// Gives expansion rules whose variables come from a fixed table, so the results do not depend on
// the environment the tests run in. An unknown name gives nullopt, which keeps "not set" apart
// from EMPTY, which is set to an empty text. Called without an argument, it carries the default
// rule for files.
ExpansionRules FakeEnvironment(FileReferences files = {}) {
  // Static because the lambda below uses the map without capturing it and is called after this
  // function has returned. The value of INDIRECT looks like a reference itself, to show that
  // results are not expanded again.
  static const std::map<std::string, std::string> kVariables = {
      {"USER_NAME", "kafka"}, {"EMPTY", ""}, {"INDIRECT", "${USER_NAME}"}};
  return {std::move(files), [](const std::string& name) -> std::optional<std::string> {
            auto it = kVariables.find(name);
            if (it == kVariables.end()) return std::nullopt;
            return it->second;
          }};
}

// A value and what becomes of it. A null "expanded" selects the error branch of the test; the two
// last fields matter only there, so rows that succeed leave them out.
struct ExpandCase {
  const char* name;
  const char* value;
  const char* expanded;       // nullptr: an error
  const char* error_part = "";
  const char* never_shown = "";  // a part of the value the error must not show
};

class ExpandReferencesTest : public ::testing::TestWithParam<ExpandCase> {};

// Runs a value through one of two branches: the expanded text must match exactly, while an error
// is matched by a part of its text and, where given, by what it must keep quiet about.
TEST_P(ExpandReferencesTest, ExpandsOrSaysWhy) {
  Result<std::string> result = ExpandReferences(GetParam().value, FakeEnvironment());
  if (GetParam().expanded != nullptr) {
    ASSERT_TRUE(result.ok()) << result.message();
    EXPECT_EQ(*result, GetParam().expanded);
    // Below this point the result has to be an error, and the expected text is null and must not
    // be compared.
    return;
  }
  ASSERT_FALSE(result.ok()) << *result;
  EXPECT_THAT(result.message(), HasSubstr(GetParam().error_part));
  // An empty text has to be skipped, because every string contains the empty string and the
  // negated match would fail for any message.
  if (*GetParam().never_shown != '\0') {
    EXPECT_THAT(result.message(), Not(HasSubstr(GetParam().never_shown)));
  }
}

// Only "${" starts a reference and only "$${" escapes it, so "$5", "$$" and a lone "$" stay as
// they are. In "$${A}${USER_NAME}" the first part loses one dollar and becomes "${A}", the second
// becomes "kafka". A well-formed name that is not set appears in the error. Text after a "${" that
// is no valid reference does not, since the value may be a password that merely contains those
// characters.
INSTANTIATE_TEST_SUITE_P(
    Values, ExpandReferencesTest,
    ::testing::Values(
        ExpandCase{"plain", "no references", "no references"},
        ExpandCase{"variable", "${USER_NAME}", "kafka"},
        ExpandCase{"several_in_text", "a-${USER_NAME}-b${EMPTY}c", "a-kafka-bc"},
        ExpandCase{"set_but_empty", "${EMPTY}", ""},
        ExpandCase{"escaped", "$${USER_NAME}", "${USER_NAME}"},
        ExpandCase{"escaped_then_expanded", "$${A}${USER_NAME}", "${A}kafka"},
        ExpandCase{"lone_dollars", "cost $5, $$ and $", "cost $5, $$ and $"},
        ExpandCase{"not_expanded_twice", "${INDIRECT}", "${USER_NAME}"},
        ExpandCase{"unset", "x${NOT_SET_ANYWHERE}", nullptr, "NOT_SET_ANYWHERE is not set"},
        ExpandCase{"name_with_digit_first", "pa${1ss}word", nullptr, "starts neither", "1ss"},
        ExpandCase{"name_with_dash", "${A-B}", nullptr, "write \"$${\"", "A-B"},
        ExpandCase{"empty_name", "${}", nullptr, "starts neither"},
        ExpandCase{"unterminated", "se${cret", nullptr, "without a closing", "cret"}),
    [](const auto& info) { return std::string(info.param.name); });

// Gives each test a scratch directory with a "secrets" directory inside, so that files can be
// placed both within and outside the secret directory. The two expansion helpers differ only in
// the rule for where a file may be read.
class FileReferenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    secrets_ = dir_ / "secrets";
    // The mode is set in a step of its own so that it does not depend on the umask; a secret
    // directory that others may write to is refused.
    fs::create_directory(secrets_);
    ::chmod(secrets_.c_str(), 0700);
  }
  // Writes a file into the secret directory and gives it exactly the asked mode, again regardless
  // of the umask. Calling it twice with the same name is meant to replace the content, which the
  // loop over first lines relies on.
  fs::path Secret(const std::string& name, const std::string& content, mode_t mode = 0600) {
    fs::path path = secrets_ / name;
    testing::WriteFile(path, content);
    ::chmod(path.c_str(), mode);
    return path;
  }
  // Expands a reference under the rule that accepts any absolute path, so failures come from the
  // file itself and not from where it lies.
  Result<std::string> Anywhere(const std::string& path) {
    return ExpandReferences("${file:" + path + "}",
                            FakeEnvironment({FileReferences::Scope::kAnywhere, ""}));
  }
  // Expands the same reference with reading confined to the secret directory, where the place, the
  // owner and the mode count as well.
  Result<std::string> InSecretDir(const std::string& path) {
    return ExpandReferences("${file:" + path + "}",
                            FakeEnvironment({FileReferences::Scope::kDirectory, secrets_.string()}));
  }

  testing::ScratchDir dir_;
  fs::path secrets_;
};

// Both rules must yield the same text, as they differ in what may be read and not in how. LF and
// CR LF are both taken off the end. An empty file and an empty first line give an empty value, not
// an error.
TEST_F(FileReferenceTest, TakesTheFirstLineWithoutItsEnd) {
  for (const auto& [content, line] : std::map<std::string, std::string>{
           {"s3cret\nsecond line\n", "s3cret"},
           {"crlf\r\nnext", "crlf"},
           {"no line end", "no line end"},
           {"", ""},
           {"\nafter an empty first line", ""}}) {
    fs::path path = Secret("pw", content);
    Result<std::string> anywhere = Anywhere(path.string());
    ASSERT_TRUE(anywhere.ok()) << anywhere.message();
    EXPECT_EQ(*anywhere, line);
    Result<std::string> inside = InSecretDir(path.string());
    ASSERT_TRUE(inside.ok()) << inside.message();
    EXPECT_EQ(*inside, line);
  }
}

TEST_F(FileReferenceTest, WhatCannotBeReadIsAnErrorNamingThePath) {
  fs::create_directory(dir_ / "a_directory");
  // Opening a FIFO with no writer would normally wait, so this case also shows that the expansion
  // returns at all.
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  // Ten bytes over the limit and without a line end, so the limit is passed before a line is
  // complete. The expected text spells the limit out as 65536 and has to follow the constant.
  Secret("long", std::string(kMaxReferencedLineBytes + 10, 'x'));
  const std::map<std::string, std::string> cases = {
      {"relative/path", "the path must be absolute"},
      {(dir_ / "missing").string(), "No such file or directory"},
      {(dir_ / "a_directory").string(), "not a regular file"},
      {(dir_ / "fifo").string(), "not a regular file"},
      {(secrets_ / "long").string(), "longer than 65536 bytes"},
  };
  for (const auto& [path, part] : cases) {
    Result<std::string> result = Anywhere(path);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_THAT(result.message(), HasSubstr(part)) << path;
    // The reference is repeated as it was written, so it can be searched for in the configuration.
    EXPECT_THAT(result.message(), HasSubstr("${file:" + path + "}"));
  }
}

// The file exists and could be read; it is the default FileReferences in FakeEnvironment that
// turns the reference down. Without a configured directory, a file reference is thus an error and
// not an empty value.
TEST_F(FileReferenceTest, ListsNameNoFileWithoutASecretDirectory) {
  fs::path path = Secret("pw", "s3cret\n");
  Result<std::string> result = ExpandReferences("${file:" + path.string() + "}", FakeEnvironment());
  ASSERT_FALSE(result.ok());
  EXPECT_THAT(result.message(), HasSubstr("need secret_dir"));
}

// Each file breaks one rule and leaves the others intact, so that a refusal can be traced to its
// cause. The test needs the right to give files away, which normally means running as root.
TEST_F(FileReferenceTest, SecretDirectoryAllowsOnlyItsOwnSafeFiles) {
  Secret("pw", "s3cret\n");
  Secret("shared", "s3cret\n", 0666);
  Secret(".hidden", "s3cret\n");
  fs::create_directory(secrets_ / "sub");
  testing::WriteFile(secrets_ / "sub" / "pw", "s3cret\n");
  testing::WriteFile(dir_ / "outside", "s3cret\n");
  // The link has an acceptable name and place but leads outside. The expected text is the system's
  // for ELOOP, as given when an open refuses to follow a link.
  fs::create_symlink(dir_ / "outside", secrets_ / "link");
  fs::path foreign = Secret("foreign", "s3cret\n");
  // Without the change of owner the file would be as good as "pw" and its row would fail, so the
  // test stops here if it is not possible.
  ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);

  // "Directly inside" is narrow: a subdirectory, a way out through ".." and a name with a leading
  // dot are all turned down with the same words. The last three rows have an acceptable path and
  // fail on what is found there.
  const std::map<std::string, std::string> refused = {
      {(dir_ / "outside").string(), "directly inside secret_dir"},
      {(secrets_ / "sub" / "pw").string(), "directly inside secret_dir"},
      {secrets_.string() + "/../outside", "directly inside secret_dir"},
      {(secrets_ / ".hidden").string(), "directly inside secret_dir"},
      {(secrets_ / "link").string(), "Too many levels of symbolic links"},
      {(secrets_ / "shared").string(), "writable by group or others"},
      {foreign.string(), "belongs to user 65534"},
  };
  for (const auto& [path, part] : refused) {
    Result<std::string> result = InSecretDir(path);
    ASSERT_FALSE(result.ok()) << path;
    EXPECT_THAT(result.message(), HasSubstr(part)) << path;
  }
  // The counterpart to the refusals: the same directory does give out a proper file, so none of
  // them was caused by the directory itself.
  Result<std::string> allowed = InSecretDir((secrets_ / "pw").string());
  ASSERT_TRUE(allowed.ok()) << allowed.message();
  EXPECT_EQ(*allowed, "s3cret");

  // A directory others may write to could have been given any file.
  ::chmod(secrets_.c_str(), 0777);
  // The very file that was allowed a moment ago is now refused, so the directory is examined at
  // each expansion and an earlier good answer is not reused.
  Result<std::string> open_dir = InSecretDir((secrets_ / "pw").string());
  ASSERT_FALSE(open_dir.ok());
  EXPECT_THAT(open_dir.message(), HasSubstr("secret_dir " + secrets_.string() + ": it is writable"));
}

TEST(ExpandConfigurationTest, ExpandsEveryValueAndReportsWhatItCannot) {
  config::Config conf;
  // One value that can be expanded, one whose variable is not set, and one without a reference.
  conf.ParseText("tavi_auth_user = ${USER_NAME}\ntavi_auth_token = ${NO_TOKEN}\nport = 10193\n");
  std::vector<SettingProblem> problems =
      ExpandConfiguration(conf, "/etc/vorpel/vorpel.conf", FakeEnvironment());
  EXPECT_EQ(conf.Get("tavi_auth_user"), "kafka");
  EXPECT_EQ(conf.Get("port"), "10193");
  // What was written stays for the messages about the key.
  EXPECT_EQ(conf.Written("tavi_auth_user"), "${USER_NAME}");
  // Only a value that was really replaced has a written form: the port held no reference, and the
  // token's expansion failed.
  EXPECT_EQ(conf.Written("port"), std::nullopt);
  EXPECT_EQ(conf.Written("tavi_auth_token"), std::nullopt);
  // The failure does not stop the run: the other keys are expanded and exactly one problem is left
  // behind.
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].severity, Severity::kError);
  EXPECT_EQ(Describe(problems[0]),
            "/etc/vorpel/vorpel.conf: \"tavi_auth_token\": ${NO_TOKEN}: NO_TOKEN is not set in "
            "the agent's environment");
}

// The entry holds references at the top level, inside an object and inside an array, with good and
// bad ones side by side, so one failure must not keep its neighbours from being expanded.
TEST(ExpandListEntryTest, ExpandsTextsAtAnyDepthButTheFileName) {
  json entry = {{"file_name", "/logs/${USER_NAME}.log"},
                {"topic", "t-${USER_NAME}"},
                {"queue_size", 10},
                {"kafka_options", {{"sasl.username", "${USER_NAME}"}, {"sasl.password", "${NO_PW}"}}},
                {"tags", {"${USER_NAME}", "${NO_TAG}"}}};
  // The list carries the source and the file name that every message below begins with.
  ProblemList problems("list", "/logs/${USER_NAME}.log");
  ExpandListEntry(entry, FakeEnvironment(), problems);
  // Stays as written although USER_NAME is set, so the name in the entry and the name in its
  // messages remain the same.
  EXPECT_EQ(entry["file_name"], "/logs/${USER_NAME}.log");
  EXPECT_EQ(entry["topic"], "t-kafka");
  EXPECT_EQ(entry["queue_size"], 10);
  EXPECT_EQ(entry["kafka_options"]["sasl.username"], "kafka");
  // A text that cannot be expanded keeps its reference instead of becoming empty.
  EXPECT_EQ(entry["kafka_options"]["sasl.password"], "${NO_PW}");
  EXPECT_EQ(entry["tags"][0], "kafka");
  // Each text expanded is known by where it sits and what was written.
  const utils::ReferencedTexts& references = problems.references();
  ASSERT_NE(references.Written("topic"), nullptr);
  EXPECT_EQ(*references.Written("topic"), "t-${USER_NAME}");
  ASSERT_NE(references.Written("kafka_options", "sasl.username"), nullptr);
  EXPECT_EQ(*references.Written("kafka_options", "sasl.username"), "${USER_NAME}");
  // Written answers for a single text only. The object itself was not a text, so it has no written
  // form even though a member of it was expanded.
  EXPECT_EQ(references.Written("kafka_options"), nullptr);
  EXPECT_EQ(references.Written("kafka_options", "sasl.password"), nullptr);
  EXPECT_EQ(references.Written("tags"), nullptr);
  // Array elements are addressed by their index in brackets, counted from 0.
  EXPECT_EQ(*references.Written("tags", "[0]"), "${USER_NAME}");
  // Has is wider than Written: it is true for a key when something beneath it was expanded. The
  // file name was left alone, so it does not count.
  EXPECT_TRUE(references.Has("tags"));
  EXPECT_FALSE(references.Has("queue_size"));
  EXPECT_FALSE(references.Has("file_name"));
  // The value "t-kafka" contains the value "kafka", so the longer one has to be replaced first.
  // The other way round, the topic would come out as "t-" followed by the replacement for the
  // user.
  EXPECT_EQ(references.Scrub("topic t-kafka, user kafka"),
            "topic the value of \"t-${USER_NAME}\", user the value of \"${USER_NAME}\"");
  std::vector<std::string> described;
  for (const SettingProblem& problem : problems.problems()) described.push_back(Describe(problem));
  EXPECT_THAT(described,
              ::testing::UnorderedElementsAre(
                  "list: file \"/logs/${USER_NAME}.log\": \"kafka_options\": \"sasl.password\": "
                  "${NO_PW}: NO_PW is not set in the agent's environment",
                  "list: file \"/logs/${USER_NAME}.log\": \"tags\": [1]: ${NO_TAG}: NO_TAG is not "
                  "set in the agent's environment"));
}

// Wraps entries in a document with status 1000, without which the loader would refuse the list
// before looking at any entry.
std::string ListOf(const std::vector<json>& entries) {
  return json{{"status", 1000}, {"data", {{"list", entries}}}}.dump();
}

TEST(ExpandListEntryTest, LoaderRefusesOnlyTheEntryThatCannotBeExpanded) {
  // LoadFileList is given no rules here and reads the real environment, hence a variable name of
  // the test's own and the removal at the end.
  ASSERT_EQ(::setenv("VORPEL_EXPAND_TEST_TYPE", "from-env", 1), 0);
  ::unsetenv("VORPEL_EXPAND_TEST_UNSET");
  // With kSkipEntry a faulty entry is dropped and reported while the load as a whole succeeds, so
  // the result carries a set and a list of problems together.
  Result<LoadedFileList> loaded = LoadFileList(
      ListOf({{{"file_name", "/a.log"}, {"reporter", "stdout"}, {"type", "${VORPEL_EXPAND_TEST_TYPE}"}},
              {{"file_name", "/b.log"}, {"reporter", "stdout"}, {"type", "${VORPEL_EXPAND_TEST_UNSET}"}}}),
      RefusedEntries::kSkipEntry, "list");
  ASSERT_TRUE(loaded.ok()) << loaded.message();
  ASSERT_NE(loaded->set.Find("/a.log"), nullptr);
  EXPECT_EQ(loaded->set.Find("/a.log")->Get("type"), "from-env");
  EXPECT_EQ(loaded->set.Find("/b.log"), nullptr);
  ASSERT_EQ(loaded->problems.size(), 1u);
  EXPECT_EQ(loaded->problems[0].key, "type");
  EXPECT_THAT(loaded->problems[0].message, HasSubstr("VORPEL_EXPAND_TEST_UNSET is not set"));
  ::unsetenv("VORPEL_EXPAND_TEST_TYPE");
}

}  // namespace
}  // namespace vorpel::core
