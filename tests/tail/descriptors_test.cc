/*
 * Checks the count of descriptors that followers may hold, and how large a share of the process's
 * soft limit they get.
 */
#include "tail/descriptors.h"

#include <gtest/gtest.h>

namespace vorpel::tail {
namespace {

// Short() turns true at 30 of 32 held, while Take() still succeeds up to 32. The refused Take()
// leaves the count at 32, so a single Give() makes room for the next one.
TEST(DescriptorBudgetTest, CountsWhatIsHeldUpToTheLimit) {
  DescriptorBudget budget;
  budget.SetLimit(32);
  for (int i = 0; i < 29; ++i) ASSERT_TRUE(budget.Take());
  EXPECT_FALSE(budget.Short());
  EXPECT_TRUE(budget.Take());
  EXPECT_TRUE(budget.Short()) << "quiet files give theirs back before the last one is taken";
  EXPECT_TRUE(budget.Take());
  EXPECT_TRUE(budget.Take());
  EXPECT_FALSE(budget.Take());
  EXPECT_EQ(budget.held(), 32u);
  budget.Give();
  EXPECT_TRUE(budget.Take());
}

TEST(DescriptorBudgetTest, NoLimitRefusesNothingAndIsNeverShort) {
  DescriptorBudget budget;
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(budget.Take());
  EXPECT_FALSE(budget.Short());
}

// The call itself uses up the answer: no Take() has to be refused first.
TEST(DescriptorBudgetTest, TheShortageIsToldOnce) {
  DescriptorBudget budget;
  EXPECT_TRUE(budget.FirstShortage());
  EXPECT_FALSE(budget.FirstShortage());
}

struct ShareCase {
  size_t soft_limit;
  size_t share;
};

class FollowerShareTest : public ::testing::TestWithParam<ShareCase> {};

TEST_P(FollowerShareTest, LeavesTheRestOfTheAgentItsDescriptors) {
  EXPECT_EQ(FollowerShare(GetParam().soft_limit), GetParam().share);
}

// 1024 and 1048576 leave 256 to the rest of the agent, 256 is halved, and 512 is where both rules
// give 256. Half of 1 would round down to 0, yet the share stays 1.
INSTANTIATE_TEST_SUITE_P(Limits, FollowerShareTest,
                         ::testing::Values(ShareCase{1024, 768}, ShareCase{1048576, 1048320},
                                           ShareCase{512, 256}, ShareCase{256, 128},
                                           ShareCase{1, 1}));

}  // namespace
}  // namespace vorpel::tail
