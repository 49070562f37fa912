#include <gtest/gtest.h>

#include "grid/numeric.h"

namespace varnelo {

TEST(RandomUniform, FollowsTheMinimalStandardSequence) {
  resetRandomUniform();
  EXPECT_DOUBLE_EQ(randomUniform(), 1234.0 * 16807 / 2147483647.0);
  // The 10000th state from seed 1 is 1043618065; from 1234 we check the recurrence directly.
  long long state = 1234 * 16807LL % 2147483647LL;
  for (int n = 0; n < 1000; ++n) {
    state = state * 16807LL % 2147483647LL;
    ASSERT_DOUBLE_EQ(randomUniform(), static_cast<double>(state) / 2147483647.0);
  }
}

TEST(RoundNearest, RoundsHalfUp) {
  EXPECT_EQ(roundNearest(2.5), 3.0);
  EXPECT_EQ(roundNearest(-2.5), -2.0);
  EXPECT_EQ(roundNearest(2.49), 2.0);
}

}  // namespace varnelo
