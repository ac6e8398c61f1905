// The test broker's count of events in a batch body, which the end-to-end
// benchmark relies on to see when every line has arrived.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "metaq_broker/metaq_broker.h"

namespace vorpel::tools {
namespace {

TEST(CountJsonArrayElementsTest, CountsTopLevelElementsOnly) {
  struct Case {
    std::string body;
    std::size_t events;
  };
  const Case cases[] = {
      {"[]", 0},
      {" [ ] ", 0},
      {R"(["a"])", 1},
      {R"(["a","b","c"])", 3},
      // Commas, brackets and quotes inside strings are text, not structure.
      {R"(["a,b","[c]","{\"d\":[1,2]}"])", 3},
      {R"(["ends in a backslash\\","x"])", 2},
      {R"(["\\\"",","])", 2},
      // Nested arrays and objects count once each.
      {R"([[1,2],{"a":1,"b":[3]},4])", 3},
      {"[ 1 , 2 ]", 2},
      // Not an array, or cut short: nothing to count.
      {"", 0},
      {R"({"a":1})", 0},
      {R"(["a","b")", 0},
      {R"(["unterminated)", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CountJsonArrayElements(c.body), c.events) << c.body;
  }
}

TEST(CountJsonArrayElementsTest, AgreesWithAParserOnABatchOfEncodedEvents) {
  nlohmann::json batch = nlohmann::json::array();
  for (int i = 0; i < 50; ++i) {
    nlohmann::json event = {{"message", "GET /a?q=\"" + std::to_string(i) + "\",[x] C:\\tmp\\"},
                            {"tags", nlohmann::json::array()},
                            {"@version", 301}};
    batch.push_back(event.dump());
  }
  EXPECT_EQ(CountJsonArrayElements(batch.dump()), 50u);
}

}  // namespace
}  // namespace vorpel::tools
