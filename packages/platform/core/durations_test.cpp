#include "core/durations.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(RoundDuration, HalvesAwayFromZeroAndNothingOverflows) {
  using namespace std::chrono;
  constexpr Duration kMax = Duration::max(), kMin = Duration::min();
  struct Case {
    Duration d, unit, want;
  };
  const Case cases[] = {
      {microseconds(1499), milliseconds(1), milliseconds(1)},
      {microseconds(1500), milliseconds(1), milliseconds(2)},
      {microseconds(-1499), milliseconds(1), milliseconds(-1)},
      {microseconds(-1500), milliseconds(1), milliseconds(-2)},
      {milliseconds(2500), seconds(1), seconds(3)},
      {seconds(7), seconds(1), seconds(7)},
      {Duration(0), seconds(1), Duration(0)},
      {kMax, milliseconds(1), kMax},  // would round up past the limit
      {kMin, milliseconds(1), kMin},
      {kMax - Duration(kMax.count() % 1000000), milliseconds(1), kMax - Duration(kMax.count() % 1000000)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RoundDuration(c.d, c.unit), c.want) << c.d.count() << " to " << c.unit.count();
  }
}

}  // namespace
}  // namespace vantrel
