/*
 * Pins down how HashTable reads and stores JSON values. The fixture parses one settings object,
 * and a table of expectations runs each getter against each kind of value, including a missing
 * key. Further tests cover replacing values, the independence of a snapshot, construction from
 * JSON that is not an object, and reads that run in parallel with writes.
 */
#include "utils/hashtable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace vorpel::utils {
namespace {

// One settings object as the configuration service would send it, with a
// member of every JSON kind.
const char* kSettings = R"({
  "text": "hello", "empty_text": "", "int_text": "128", "true_text": "true",
  "int": 256, "negative": -3, "float": 100.9, "negative_float": -2.5,
  "big_unsigned": 18446744073709551615, "huge_float": 1e30,
  "true": true, "false": false, "null": null, "one": 1,
  "array": [1, 2], "object": {"a": 1}
})";

class HashTableTest : public ::testing::Test {
 protected:
  // Built afresh for each test, so a Set in one does not show in another.
  HashTable table_{nlohmann::json::parse(kSettings)};
};

// What the four getters must return for one key. A getter that does not match the stored kind is
// expected to give its empty value, not an error.
struct Conversion {
  const char* key;
  std::string text;
  int64_t integer;
  bool boolean;
  bool number;
};

TEST_F(HashTableTest, GettersConvertEveryKindOfValue) {
  // No conversion crosses kinds: the string "128" gives 0 and the number 1 is not true. Fractions
  // are cut toward zero (100.9 to 100, -2.5 to -2). Numbers outside int64_t give 0, yet HasNumber
  // still reports them.
  const Conversion cases[] = {
      {"text", "hello", 0, false, false},    {"empty_text", "", 0, false, false},
      {"int_text", "128", 0, false, false},  {"true_text", "true", 0, false, false},
      {"int", "", 256, false, true},         {"negative", "", -3, false, true},
      {"float", "", 100, false, true},       {"negative_float", "", -2, false, true},
      {"big_unsigned", "", 0, false, true},  {"huge_float", "", 0, false, true},
      {"true", "", 0, true, false},          {"false", "", 0, false, false},
      {"null", "", 0, false, false},         {"one", "", 1, false, true},
      {"array", "", 0, false, false},        {"object", "", 0, false, false},
      {"missing", "", 0, false, false},
  };
  for (const Conversion& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(table_.Get(c.key), c.text);
    EXPECT_EQ(table_.GetInt(c.key), c.integer);
    EXPECT_EQ(table_.GetBool(c.key), c.boolean);
    EXPECT_EQ(table_.HasNumber(c.key), c.number);
  }
}

TEST_F(HashTableTest, KeysAreCaseSensitive) {
  EXPECT_EQ(table_.Get("TEXT"), "");
  EXPECT_EQ(table_.GetInt("Int"), 0);
}

TEST_F(HashTableTest, SetReplacesAndKeepsIntegersExact) {
  // 2^53 + 1 is the first integer a double cannot hold; a detour through double would return 2^53.
  constexpr int64_t kAbove53Bits = (int64_t{1} << 53) + 1;
  table_.Set("int", kAbove53Bits).Set("text", "bye").Set("new", true);
  EXPECT_EQ(table_.GetInt("int"), kAbove53Bits);
  EXPECT_EQ(table_.Get("text"), "bye");
  EXPECT_TRUE(table_.GetBool("new"));
}

TEST_F(HashTableTest, SnapshotCopiesEveryEntryIncludingUnknownOnes) {
  nlohmann::json snapshot = table_.Snapshot();
  EXPECT_EQ(snapshot, nlohmann::json::parse(kSettings));
  table_.Set("text", "changed");
  EXPECT_EQ(snapshot["text"], "hello");
}

TEST(HashTableConstruction, NonObjectGivesEmptyTable) {
  for (const char* doc : {"null", "[1,2]", "\"text\"", "7"}) {
    HashTable table(nlohmann::json::parse(doc));
    EXPECT_EQ(table.Snapshot(), nlohmann::json::object()) << doc;
  }
}

// Readers running alongside a writer only ever see one of the written values.
TEST(HashTableConcurrency, ReadersSeeWholeValuesWhileWriterSets) {
  HashTable table;
  // Set before the readers start, since a missing key reads as "" and would count as torn.
  table.Set("k", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        std::string v = table.Get("k");
        if (v != std::string(40, 'a') && v != std::string(40, 'b')) ++torn;
      }
    });
  }
  for (int i = 0; i < 2000; ++i) table.Set("k", std::string(40, i % 2 ? 'a' : 'b'));
  // The readers loop until they see this, so it must come before the joins.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
}

}  // namespace
}  // namespace vorpel::utils
