/*
 * Checks how JSON documents turn into the agent's file list and its global settings. Document
 * texts go to LoadFileListFromJson, files on disk to LoadFileListFromFile, and service bodies to
 * ApplyGlobalSettings; a test then looks either at the values that came out or at a part of the
 * error text. Tables of cases hold the small variations of a document, while single tests take
 * what needs its own set-up, such as duplicates, special files and size bounds. No test relies on
 * state left by another.
 */
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config/config.h"
#include "support/agent_process.h"

namespace vorpel::core {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A document that must be refused as a whole. The name ends up in the gtest test name, so it has
// to be unique in its table and made of letters, digits and underscores.
struct RefusedCase {
  const char* name;
  const char* document;
  const char* error_part;  // a part of the error text
};

class RefusedListTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedListTest, GivesNoSetAndNamesTheFault) {
  Result<LogFileSet> set = LoadFileListFromJson(GetParam().document);
  // Has to stop the test on failure, because the next line reads the error text, which exists only
  // when no set was given.
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.message(), HasSubstr(GetParam().error_part));
}

const char kGoodList[] = R"([{"file_name": "/a.log"}])";

// The cases go from the outside in: syntax, shape of the document, status, members of "data", then
// list elements. Types are strict, so 1000.5 is refused as a status with "not number". A null
// status is treated like a missing one and ends in "status invalid!", but a null list element is a
// fault of its own. Element numbers count from 0: with a good element first and "x" second, the
// error names [1], and the good one does not save the list.
INSTANTIATE_TEST_SUITE_P(
    Documents, RefusedListTest,
    ::testing::Values(
        RefusedCase{"not_json", "{not json", "parse error"},
        RefusedCase{"truncated", R"({"status": 1000, "data": {"list": [)", "parse error"},
        RefusedCase{"array_document", "[1, 2]", "the document must be an object, not array"},
        RefusedCase{"status_as_text", R"({"status": "1000"})",
                    "\"status\" must be an integer, not string"},
        RefusedCase{"status_as_fraction", R"({"status": 1000.5})",
                    "\"status\" must be an integer, not number"},
        RefusedCase{"msg_as_number", R"({"status": 1000, "msg": 3})",
                    "\"msg\" must be a text, not number"},
        RefusedCase{"data_as_array", R"({"status": 1000, "data": []})",
                    "\"data\" must be an object, not array"},
        RefusedCase{"list_as_object", R"({"status": 1000, "data": {"list": {}}})",
                    "\"data\".\"list\" must be an array, not object"},
        RefusedCase{"flag_as_bool", R"({"status": 1000, "data": {"flag": true}})",
                    "\"data\".\"flag\" must be a text, not boolean"},
        RefusedCase{"element_not_object",
                    R"({"status": 1000, "data": {"list": [{"file_name": "/a.log"}, "x"]}})",
                    "\"data\".\"list\"[1] must be an object, not string"},
        RefusedCase{"element_null", R"({"status": 1000, "data": {"list": [null]}})",
                    "\"data\".\"list\"[0] must be an object, not null"},
        RefusedCase{"element_without_name",
                    R"({"status": 1000, "data": {"list": [{"file_name": "/a.log"}, {"topic": "t"}]}})",
                    "\"data\".\"list\"[1] has no file name"},
        RefusedCase{"element_name_as_number",
                    R"({"status": 1000, "data": {"list": [{"file_name": 7}]}})",
                    "\"data\".\"list\"[0] has no file name"},
        RefusedCase{"element_name_empty", R"({"status": 1000, "data": {"list": [{"file_name": ""}]}})",
                    "\"data\".\"list\"[0] has no file name"},
        RefusedCase{"status_1001_with_good_list",
                    R"({"status": 1001, "data": {"list": [{"file_name": "/a.log"}]}})",
                    "status invalid!"},
        RefusedCase{"status_missing", R"({"data": {"list": [{"file_name": "/a.log"}]}})",
                    "status invalid!"},
        RefusedCase{"status_null", R"({"status": null})", "status invalid!"},
        RefusedCase{"null_document", "null", "status invalid!"}),
    [](const auto& info) { return std::string(info.param.name); });

// The table matches only a part of the text; here the whole is compared, so nothing may be added
// before or after it. The suite name can be shared with the TEST_P above because parameterized
// tests are registered under the "Documents/" prefix.
TEST(RefusedListTest, StatusErrorIsExactlyTheText) {
  Result<LogFileSet> set = LoadFileListFromJson(R"({"status": 1001})");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.message(), "status invalid!");
}

// A document that must be taken, with the names its set has to hold.
struct AcceptedCase {
  const char* name;
  const char* document;
  // In the order the set yields them, which is by name and not by position: two_files lists
  // "/b.log" first and still expects "/a.log" first.
  std::vector<std::string> files;
};

class AcceptedListTest : public ::testing::TestWithParam<AcceptedCase> {};

// Walks the set itself instead of asking for expected names, so an entry too many fails as surely
// as one that is lacking. Each key must also agree with the "file_name" kept in its own settings.
TEST_P(AcceptedListTest, HoldsOneEntryPerFileName) {
  Result<LogFileSet> set = LoadFileListFromJson(GetParam().document);
  ASSERT_TRUE(set.ok()) << set.message();
  std::vector<std::string> files;
  for (const auto& [name, settings] : set->entries()) {
    // Stops the test on a null entry, since the next line dereferences it.
    ASSERT_NE(settings, nullptr);
    EXPECT_EQ(settings->Get("file_name"), name);
    files.push_back(name);
  }
  EXPECT_EQ(files, GetParam().files);
}

// Absence is no fault at any of these levels: no bytes at all, no "data", a null "data", a null
// "list" and an empty list each give an empty set. Where there is a document, its status still has
// to be 1000. Members the reader does not know are skipped both beside "data" and inside it,
// whatever their type.
INSTANTIATE_TEST_SUITE_P(
    Documents, AcceptedListTest,
    ::testing::Values(
        AcceptedCase{"no_bytes", "", {}},
        AcceptedCase{"no_data", R"({"status": 1000})", {}},
        AcceptedCase{"data_null", R"({"status": 1000, "data": null})", {}},
        AcceptedCase{"list_null", R"({"status": 1000, "data": {"flag": "f", "list": null}})", {}},
        AcceptedCase{"empty_list", R"({"status": 1000, "msg": "ok", "data": {"list": []}})", {}},
        AcceptedCase{"two_files",
                     R"({"status": 1000, "data": {"flag": "x", "list": [
                          {"file_name": "/b.log", "reporter": "stdout"},
                          {"file_name": "/a.log", "reporter": "stdout"}]}})",
                     {"/a.log", "/b.log"}},
        AcceptedCase{"unknown_members_ignored",
                     R"({"status": 1000, "extra": [1], "data": {"more": 1, "list": [
                          {"file_name": "/a.log", "reporter": "stdout"}]}})",
                     {"/a.log"}}),
    [](const auto& info) { return std::string(info.param.name); });

// Duplicates are neither refused nor kept side by side: two elements named "/a.log" leave a set of
// size 1. Only the first element has a queue_size, so reading 0 instead of 10 shows that its table
// is gone.
TEST(LoadFileListFromJsonTest, LaterElementWithSameNameReplacesEarlier) {
  Result<LogFileSet> set = LoadFileListFromJson(R"({"status": 1000, "data": {"list": [
      {"file_name": "/a.log", "reporter": "stdout", "topic": "first", "queue_size": 10},
      {"file_name": "/a.log", "reporter": "stdout", "topic": "second"}]}})");
  ASSERT_TRUE(set.ok()) << set.message();
  ASSERT_EQ(set->size(), 1u);
  FileSettings settings = set->Find("/a.log");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->Get("topic"), "second");
  // The later element replaces the earlier one whole: nothing of the first is merged in.
  EXPECT_EQ(settings->GetInt("queue_size"), 0);
}

// The table keeps members as they came and the getters convert on reading, which is why a member
// the agent has no use for, such as "custom", can still be asked for.
TEST(LoadFileListFromJsonTest, SettingsTableHoldsEveryMemberOfTheElement) {
  Result<LogFileSet> set = LoadFileListFromJson(R"({"status": 1000, "data": {"list": [
      {"file_name": "/var/log/app.log", "reporter": "stdout", "queue_size": 100.9,
       "is_sync": true, "use_gzip": true, "custom": "kept"}]}})");
  ASSERT_TRUE(set.ok()) << set.message();
  FileSettings settings = set->Find("/var/log/app.log");
  ASSERT_NE(settings, nullptr);
  EXPECT_EQ(settings->Get("reporter"), "stdout");
  // The fraction is cut off, not rounded: 100.9 reads as 100, not 101.
  EXPECT_EQ(settings->GetInt("queue_size"), 100);
  EXPECT_TRUE(settings->GetBool("is_sync"));
  // The member is present and true, yet a boolean read as an integer gives 0, not 1. A caller of
  // GetInt therefore cannot tell a wrong type from a zero.
  EXPECT_EQ(settings->GetInt("use_gzip"), 0);
  EXPECT_EQ(settings->Get("custom"), "kept");
  // A name that is not in the set gives a null pointer, not an entry with defaults, so callers
  // have to check before use.
  EXPECT_EQ(set->Find("/other.log"), nullptr);
}

// Only the way from disk to the parser is new here, so finding the one entry is enough; the
// document rules are covered by the tables above.
TEST(LoadFileListFromFileTest, ReadsTheDocumentFromDisk) {
  testing::ScratchDir dir;
  testing::WriteFile(dir / "list.json",
                     R"({"status": 1000, "data": {"list": [{"file_name": "/a.log", "reporter": "stdout"}]}})");
  Result<LogFileSet> set = LoadFileListFromFile((dir / "list.json").string());
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_NE(set->Find("/a.log"), nullptr);
}

// The two paths fail in different ways: the missing file with the system's own text, the directory
// with the loader's "not a regular file". Both messages must carry the path, or a reader of the
// log could not tell which file was meant.
TEST(LoadFileListFromFileTest, MissingFileOrDirectoryIsAnErrorNamingThePath) {
  testing::ScratchDir dir;
  std::string missing = (dir / "missing.json").string();
  Result<LogFileSet> set = LoadFileListFromFile(missing);
  ASSERT_FALSE(set.ok());
  EXPECT_THAT(set.message(), HasSubstr(missing));
  EXPECT_THAT(set.message(), HasSubstr("No such file"));

  Result<LogFileSet> from_dir = LoadFileListFromFile(dir.path().string());
  ASSERT_FALSE(from_dir.ok());
  EXPECT_THAT(from_dir.message(), HasSubstr(dir.path().string() + ": not a regular file"));
}

TEST(LoadFileListFromFileTest, FifoOrDeviceIsRefusedWithoutWaitingOrReading) {
  // A FIFO without a writer would block an open for ever, and /dev/zero
  // would never end.
  testing::ScratchDir dir;
  std::string fifo = (dir / "list.fifo").string();
  // Asserted because without the FIFO the path would simply be missing, and the loop would meet
  // another error than the one it is about.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The two need different care: the FIFO can block in the open itself, while the device opens at
  // once and only reading it never ends. The kind of file must thus be settled before the first
  // read. The second path is spelled as a std::string because both elements of the braced list
  // need the same type.
  for (const std::string& path : {fifo, std::string("/dev/zero")}) {
    Result<LogFileSet> set = LoadFileListFromFile(path);
    ASSERT_FALSE(set.ok()) << path;
    EXPECT_THAT(set.message(), HasSubstr(path + ": not a regular file"));
  }
}

// Agrees with the no_bytes case: nothing at all counts as an empty list, although it is not valid
// JSON and any other broken text is a parse error.
TEST(LoadFileListFromFileTest, EmptyFileIsAnEmptySet) {
  testing::ScratchDir dir;
  testing::WriteFile(dir / "list.json", "");
  Result<LogFileSet> set = LoadFileListFromFile((dir / "list.json").string());
  ASSERT_TRUE(set.ok()) << set.message();
  EXPECT_TRUE(set->empty());
}

// A body the service may answer with and the two values that must come out of it.
struct GlobalSettingsCase {
  const char* name;
  const char* body;
  std::string prod_type;
  // Without a host text this is one empty string, not an empty list, because splitting "" gives
  // {""}.
  std::vector<std::string> zk_host;
};

class GlobalSettingsTest : public ::testing::TestWithParam<GlobalSettingsCase> {};

TEST_P(GlobalSettingsTest, FillsProductTypeAndHosts) {
  ProcessValues values;
  // Put in beforehand to show that the old value is overwritten: the cases without "prod_type"
  // expect "" and would find "stale" if the member were only set when present.
  values.prod_type = "stale";
  Status s = ApplyGlobalSettings(GetParam().body, values);
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_EQ(values.prod_type, GetParam().prod_type);
  EXPECT_EQ(values.zk_host, GetParam().zk_host);
}

// The hosts arrive as one text and are cut at commas only, so "a:1, b:2" gives "a:1" and " b:2"
// with its blank. A missing "data" is accepted as long as the status is 1000, and both values then
// take their empty form.
INSTANTIATE_TEST_SUITE_P(
    Documents, GlobalSettingsTest,
    ::testing::Values(
        GlobalSettingsCase{"both",
                           R"({"status": 1000, "msg": "", "data": {
                                "metaq_zk_host": "zk1:2181,zk2:2181", "prod_type": "shop"}})",
                           "shop",
                           {"zk1:2181", "zk2:2181"}},
        GlobalSettingsCase{"blank_after_comma_kept",
                           R"({"status": 1000, "data": {"metaq_zk_host": "a:1, b:2"}})",
                           "",
                           {"a:1", " b:2"}},
        GlobalSettingsCase{"no_data", R"({"status": 1000})", "", {""}},
        GlobalSettingsCase{"other_members_ignored",
                           R"({"status": 1000, "x": {}, "data": {"prod_type": "p", "y": 1}})",
                           "p",
                           {""}}),
    [](const auto& info) { return std::string(info.param.name); });

// Both the number and the service's own words have to reach the error, since the number alone
// would not tell an operator what the service objected to.
TEST(GlobalSettingsTest, RefusedStatusGivesTheStatusAndTheServiceMessage) {
  const std::string body = R"({"status": 1001, "msg": "unknown host", "data": {}})";
  ProcessValues values;
  Status s = ApplyGlobalSettings(body, values);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(),
            "the configuration service refused the global settings: status 1001, msg \"unknown host\"");
}

// The body is over 600,000 bytes and must still lie within kMaxGlobalSettingsBytes, or the refusal
// for size would answer in place of the one for status. Lowering that bound below this body breaks
// the test.
TEST(GlobalSettingsTest, RefusalMessageIsBoundedWhateverTheBodyHolds) {
  // A refusal carrying a large message, and a large body around it.
  nlohmann::json doc = {{"status", 1002},
                        {"msg", std::string(100000, 'm')},
                        {"data", {{"junk", std::string(500000, 'j')}}}};
  ProcessValues values;
  Status s = ApplyGlobalSettings(doc.dump(), values);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), StartsWith("the configuration service refused the global settings: "
                                      "status 1002, msg \"mmm"));
  // The fixed words up to the opening quote take 73 characters, so at most 326 of the 100,000
  // letters of "msg" can be shown.
  EXPECT_LT(s.message().size(), 400u);
  // Nothing from "data" may leak into the message, not even a cut piece of it.
  EXPECT_THAT(s.message(), Not(HasSubstr("jjj")));
}

// The padding alone is as long as the bound, so the JSON around it puts the body over the limit
// whatever the constant's value is. The document is otherwise good, with status 1000 and a product
// type, so only its size can be the reason for the refusal.
TEST(GlobalSettingsTest, BodyLargerThanTheBoundIsRefusedUnread) {
  std::string body = R"({"status": 1000, "msg": ")" + std::string(kMaxGlobalSettingsBytes, 'x') +
                     R"(", "data": {"prod_type": "p"}})";
  ProcessValues values;
  Status s = ApplyGlobalSettings(body, values);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("larger than the"));
  // Still the initial empty value: a refused body must not have filled in "p".
  EXPECT_EQ(values.prod_type, "");
}

// Text that is not JSON gives the JSON library's own message, known by its "[json.exception"
// prefix. A well-formed body with a wrong type gives the reader's message with the path of the
// member. Hosts as an array are such a wrong type, since they have to be one text with commas.
TEST(GlobalSettingsTest, WrongShapeGivesTheReaderError) {
  ProcessValues values;
  EXPECT_THAT(ApplyGlobalSettings("<html>", values).message(), StartsWith("[json.exception"));
  EXPECT_THAT(ApplyGlobalSettings(R"({"status": 1000, "data": {"prod_type": 5}})", values)
                  .message(),
              HasSubstr("\"data\".\"prod_type\" must be a text, not number"));
  EXPECT_THAT(
      ApplyGlobalSettings(R"({"status": 1000, "data": {"metaq_zk_host": ["a"]}})", values)
          .message(),
      HasSubstr("\"data\".\"metaq_zk_host\" must be a text, not array"));
}

// The number of parts is the number of commas plus one: "a:1,,b:2," has three commas and gives
// four parts, two of them empty. The empty text has no comma and so gives one empty part, never an
// empty list.
TEST(SplitHostsTest, SplitsAtEveryCommaWithoutTrimming) {
  EXPECT_THAT(SplitHosts(""), ElementsAre(""));
  EXPECT_THAT(SplitHosts("a:1"), ElementsAre("a:1"));
  EXPECT_THAT(SplitHosts("a:1,,b:2,"), ElementsAre("a:1", "", "b:2", ""));
  EXPECT_THAT(SplitHosts(" a:1 , b:2"), ElementsAre(" a:1 ", " b:2"));
}

}  // namespace
}  // namespace vorpel::core
