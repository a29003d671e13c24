#include "ratelimit/bandwidth.h"

#include <gtest/gtest.h>

#include "ratelimit/limiter.h"

namespace vantrel::ratelimit {
namespace {

TEST(ParseBandwidthLimitTest, UnitsAndSpellings) {
  const std::pair<const char*, int64_t> cases[] = {
      {"50MB", 50 * 1048576LL},      {"50Mbps", 50 * 1048576LL},     {"400Mbit", 50000000},
      {"400 Mbit/s", 50000000},      {"1,5 GB", 1610612736},         {"100kb/s", 102400},
      {"10 MB/s", 10485760},         {"8kbit", 1000},                {"2.5", 2},
      {"0mb", 0},                    {"UNBEGRENZT", 0},              {"", 0},
      {"  0 ", 0},                   {"1gbps", 1073741824},          {"3gbit", 375000000},
      {"1e3kb", 1024000},            {"7b/s", 7},
  };
  for (const auto& [text, want] : cases) {
    auto got = ParseBandwidthLimit(text);
    ASSERT_TRUE(got.has_value()) << text << ": " << got.error().Message();
    EXPECT_EQ(*got, want) << text;
  }
}

TEST(ParseBandwidthLimitTest, Refusals) {
  const std::pair<const char*, const char*> cases[] = {
      {"1GiB", "die bandbreitengrenze ist unbrauchbar: \"1GiB\" enthält keine gültige zahl"},
      {"abc", "die bandbreitengrenze ist unbrauchbar: \"abc\" ist keine bandbreitenangabe (erwartet etwa 50MB oder 400Mbit)"},
      {"-5mb", "die bandbreitengrenze ist unbrauchbar: \"-5mb\" enthält keine gültige zahl"},
      {"-5", "die bandbreitengrenze ist unbrauchbar: \"-5\" ist keine bandbreitenangabe (erwartet etwa 50MB oder 400Mbit)"},
  };
  for (const auto& [text, message] : cases) {
    auto got = ParseBandwidthLimit(text);
    ASSERT_FALSE(got.has_value()) << text;
    EXPECT_EQ(got.error().Message(), message);
    EXPECT_TRUE(got.error().Is(ErrInvalidBandwidthLimit));
  }
}

// Values no rate can hold: infinite, not a number, hexadecimal, or beyond 64 bits after the unit.
TEST(ParseBandwidthLimitTest, RefusesValuesBeyondAnyRate) {
  for (const char* text : {"infmb", "nanmb", "inf", "nan", "1e400", "0x10mb", "9e18gb", "9223372036854775808",
                           "1e19", "8e10gbit"}) {
    auto got = ParseBandwidthLimit(text);
    ASSERT_FALSE(got.has_value()) << text << " gave " << *got;
    EXPECT_TRUE(got.error().Is(ErrInvalidBandwidthLimit)) << text;
  }
  EXPECT_EQ(ParseBandwidthLimit("9223372036854774784").value(), 9223372036854774784LL);
}

TEST(ParseBandwidthLimitTest, EightKilobitsIsBelowTheLimitersFloor) {
  auto rate = ParseBandwidthLimit("8kbit");
  ASSERT_TRUE(rate.has_value());
  EXPECT_FALSE(NewLimiter(*rate).has_value());
}

}  // namespace
}  // namespace vantrel::ratelimit
