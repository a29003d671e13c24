/*
 * Table tests for RoundDuration and ExponentialBackoff: each row gives the input, the unit or the
 * back-off limits and the wanted result, and a failing row prints its raw counts so it can be
 * found.
 */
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
  // Traced in microseconds against 1 ms: 1499 leaves a remainder of 499 against 501 to the next
  // multiple, so it rounds down; 1500 leaves 500 against 500, which is not less, so it rounds up
  // to 2 ms; the negative rows mirror this away from zero.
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

TEST(ExponentialBackoff, DoublesUpToTheMaximumAndSaturates) {
  using namespace std::chrono;
  constexpr Duration kMax = Duration::max();
  struct Case {
    Duration initial;
    int failures;
    Duration maximum, want;
  };
  // With 6 failures, 5 s is doubled five times to 160 s. The rows with kMax as maximum stop
  // doubling once the value saturates at Duration::max(), so even 2^30 failures end after a few
  // dozen loop turns.
  const Case cases[] = {
      {seconds(5), 1, seconds(300), seconds(5)},
      {seconds(5), 2, seconds(300), seconds(10)},
      {seconds(5), 6, seconds(300), seconds(160)},
      {seconds(5), 7, seconds(300), seconds(300)},  // 320 s capped
      {seconds(5), 1000000, seconds(300), seconds(300)},
      {seconds(5), 0, seconds(300), seconds(5)},
      {seconds(5), -3, seconds(300), seconds(5)},
      {seconds(500), 1, seconds(300), seconds(300)},  // the first wait above the cap
      {milliseconds(5), 9, seconds(1), seconds(1)},   // 1.28 s capped
      {seconds(1), 31, kMax, seconds(int64_t{1} << 30)},
      {seconds(1), 64, kMax, kMax},  // past 2^63 ns: saturates instead of wrapping
      {seconds(1), 1 << 30, kMax, kMax},
      {Duration(0), 5, seconds(1), Duration(0)},
      {seconds(-1), 5, seconds(1), Duration(0)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ExponentialBackoff(c.initial, c.failures, c.maximum), c.want)
        << c.initial.count() << " after " << c.failures << " failures, at most " << c.maximum.count();
  }
}

}  // namespace
}  // namespace vantrel
