#include "tail/util/util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

namespace vorpel::tail {
namespace {

TEST(LinePrefixTest, DateAndTimeBeforeTheMessage) {
  std::string prefix = LinePrefix(std::time(nullptr));
  EXPECT_TRUE(std::regex_match(prefix, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )")))
      << prefix;
}

TEST(FatalTest, WritesTheMessageAndAStackDumpThenExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      Fatalf("failed to create {}", "Watcher"), ::testing::ExitedWithCode(1),
      R"([0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} FATAL -- failed to create Watcher[[:space:]].*\[0x[0-9a-f]+\])");
}

}  // namespace
}  // namespace vorpel::tail
