/*
 * Tests the bandwidth limiter on a fake clock that moves only when the limiter sleeps, so every
 * expected delay is exact. FakeTime records each requested sleep, and tests clear that list
 * between phases. The limiter and its reader are judged only by those recorded sleeps and by the
 * errors they return. sleepWithContext alone runs on real time, with a context already cancelled
 * so it returns at once.
 */
#include "ratelimit/limiter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace vantrel::ratelimit {
namespace {

// A clock moved only by the limiter's sleeps, so every delay is exact.
struct FakeTime {
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>(Time::FromCivil(2024, 5, 1, 10));
  std::vector<Duration> sleeps;
  // When false the clock never moves, so debt booked before a sleep is still owed by the next
  // caller.
  bool advanceOnSleep = true;
  Limiter::SleepFunction Sleep() {
    return [this](const Context& ctx, Duration d) -> Status {
      sleeps.push_back(d);
      // The request is recorded before the context check, so an empty list shows the limiter
      // refused a cancelled context without asking to sleep.
      if (auto err = ctx.Err()) return Fail(*err);
      if (advanceOnSleep) clock->Advance(d);
      return Ok();
    };
  }
};

TEST(NewLimiterTest, RefusesUnusableRates) {
  auto negative = NewLimiter(-5);
  ASSERT_FALSE(negative);
  EXPECT_TRUE(negative.error().Is(ErrInvalidBandwidthLimit));
  EXPECT_EQ(negative.error().Message(), "die bandbreitengrenze ist unbrauchbar: -5 byte je sekunde");

  // 32767 is one byte under kMinimumBurstBytes; 32768 is accepted and gets a bucket of exactly
  // that size.
  auto tooSmall = NewLimiter(32767);
  ASSERT_FALSE(tooSmall);
  EXPECT_TRUE(tooSmall.error().Is(ErrInvalidBandwidthLimit));
  EXPECT_EQ(tooSmall.error().Message(),
            "die bandbreitengrenze ist unbrauchbar: weniger als 32768 byte je sekunde sind nicht sinnvoll begrenzbar");

  auto smallest = NewLimiter(32768);
  ASSERT_TRUE(smallest);
  EXPECT_EQ((*smallest)->BurstBytes(), 32768);
  auto unlimited = NewLimiter(0);
  ASSERT_TRUE(unlimited);
  EXPECT_TRUE((*unlimited)->IsUnlimited());
  EXPECT_EQ((*unlimited)->BurstBytes(), 32768);
}

TEST(LimiterTest, UnlimitedAndMissingLimitersNeverWait) {
  FakeTime t;
  auto l = NewLimiter(0, t.clock, t.Sleep());
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->Wait(Context::Background(), int64_t{1} << 40));
  EXPECT_TRUE(Wait(nullptr, Context::Background(), 1 << 30));
  EXPECT_TRUE(IsUnlimited(nullptr));
  EXPECT_EQ(BytesPerSecond(nullptr), 0);
  EXPECT_TRUE(t.sleeps.empty());
}

TEST(LimiterTest, FullBucketPassesThenDebtIsSleptOff) {
  FakeTime t;
  auto l = NewLimiter(1048576, t.clock, t.Sleep());
  ASSERT_TRUE(l);
  // The bucket starts full with 1048576 tokens, so the first 1048576 bytes pass free; the second
  // call leaves a debt of 1048576, slept off in exactly one second.
  ASSERT_TRUE((*l)->Wait(Context::Background(), 1048576));
  EXPECT_TRUE(t.sleeps.empty());
  ASSERT_TRUE((*l)->Wait(Context::Background(), 1048576));
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_EQ(t.sleeps[0], 1s);

  // Half a second later half a bucket is back; three buckets are booked in three steps.
  t.sleeps.clear();
  // 1.5s have passed since the last refill (the 1s slept plus these 500ms), turning the 1 MiB debt
  // into 0.5 MiB of tokens. Step one owes 0.5 MiB (500ms); each later step finds zero tokens and
  // owes a full MiB (1s).
  t.clock->Advance(500ms);
  ASSERT_TRUE((*l)->Wait(Context::Background(), 3 * 1048576));
  ASSERT_EQ(t.sleeps.size(), 3u);
  EXPECT_EQ(t.sleeps[0], 500ms);
  EXPECT_EQ(t.sleeps[1], 1s);
  EXPECT_EQ(t.sleeps[2], 1s);
}

TEST(LimiterTest, CancelledContextEndsWaitAndKeepsTheDebt) {
  FakeTime t;
  t.advanceOnSleep = false;
  auto l = NewLimiter(65536, t.clock, t.Sleep());
  ASSERT_TRUE(l);
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  // The real limiter and the null one both fail with the context's error and book nothing.
  for (Limiter* limiter : {l->get(), static_cast<Limiter*>(nullptr)}) {
    auto st = Wait(limiter, ctx, 10);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(ErrCanceled));
  }
  EXPECT_TRUE(t.sleeps.empty());

  // A sleep cut short returns the context's error; the booked bytes stay a debt.
  auto [ctx2, cancel2] = WithCancel(Context::Background());
  auto interrupting = [&t, cancel = cancel2](const Context& c, Duration d) -> Status {
    t.sleeps.push_back(d);
    cancel();
    if (auto err = c.Err()) return Fail(*err);
    return Ok();
  };
  auto shared = NewLimiter(65536, t.clock, interrupting);
  ASSERT_TRUE(shared);
  // Drains the 65536-byte bucket, so the next 65536 bytes owe exactly one second at this rate.
  ASSERT_TRUE((*shared)->Wait(Context::Background(), 65536));
  auto st = (*shared)->Wait(ctx2, 65536);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  ASSERT_EQ(t.sleeps.size(), 1u);
  EXPECT_EQ(t.sleeps[0], 1s);
  (void)(*shared)->Wait(Context::Background(), 1);
  // The clock has not moved, so this caller owes the interrupted 65536 bytes plus its own 1 byte
  // and must sleep longer than a second.
  ASSERT_EQ(t.sleeps.size(), 2u);
  EXPECT_GT(t.sleeps[1], 1s);  // behind the debt of the interrupted caller
}

TEST(LimiterTest, RealSleepEndsWithTheContext) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  auto st = sleepWithContext(ctx, 1h);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrCanceled));
  EXPECT_TRUE(sleepWithContext(Context::Background(), 1ns));
}

class ScriptedReader final : public Reader {
 public:
  std::vector<ReadResult> script;
  ReadResult Read(char* buffer, size_t length) override {
    ReadResult r = script.front();
    script.erase(script.begin());
    std::memset(buffer, 'x', std::min(length, r.Bytes));
    return r;
  }
};

TEST(LimitedReaderTest, WaitsAfterTheReadThatDeliveredBytes) {
  FakeTime t;
  auto l = NewLimiter(32768, t.clock, t.Sleep());
  ASSERT_TRUE(l);
  ScriptedReader inner;
  // An empty read, a full bucket, the last 16384 bytes with end of input, then end of input alone.
  inner.script = {{0, std::nullopt}, {32768, std::nullopt}, {16384, Error(ErrEndOfInput)}, {0, Error(ErrEndOfInput)}};
  LimitedReader reader(&inner, *l, Context::Background());
  char buf[65536];
  EXPECT_EQ(reader.Read(buf, sizeof buf).Bytes, 0u);
  EXPECT_EQ(reader.Read(buf, sizeof buf).Bytes, 32768u);
  EXPECT_TRUE(t.sleeps.empty());
  ReadResult last = reader.Read(buf, sizeof buf);
  EXPECT_EQ(last.Bytes, 16384u);
  ASSERT_TRUE(last.Err);
  EXPECT_TRUE(last.Err->Is(ErrEndOfInput));
  ASSERT_EQ(t.sleeps.size(), 1u);
  // 16384 bytes of debt at 32768 per second is half a second; the end-of-input error still comes
  // back beside the bytes.
  EXPECT_EQ(t.sleeps[0], 500ms);
  EXPECT_EQ(reader.Read(buf, sizeof buf).Bytes, 0u);
  EXPECT_EQ(t.sleeps.size(), 1u);

  // A failed wait drops the inner report and returns the bytes with the wait's error.
  auto [ctx, cancel] = WithCancel(Context::Background());
  cancel();
  inner.script = {{100, Error(ErrEndOfInput)}};
  // This context is cancelled before the read, so the 100 bytes return with ErrCanceled instead of
  // end of input.
  LimitedReader cancelled(&inner, *l, ctx);
  ReadResult r = cancelled.Read(buf, sizeof buf);
  EXPECT_EQ(r.Bytes, 100u);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(r.Err->Is(ErrCanceled));
}

TEST(FormatBandwidthLimitTest, Forms) {
  struct Case {
    int64_t rate;
    const char* text;
  } cases[] = {
      {0, "unbegrenzt"},           {-1, "unbegrenzt"},          {1, "1 B/s"},
      {1023, "1023 B/s"},          {1024, "1.0 KB/s"},          {32768, "32.0 KB/s"},
      {1048575, "1024.0 KB/s"},    {1572864, "1.5 MB/s"},       {125000000, "119.2 MB/s"},
      {1073741824, "1.0 GB/s"},    {5368709120, "5.0 GB/s"},
  };
  // 1048575 is one byte under 1 MiB, so it stays in KB, where 1023.999 rounds to 1024.0; 125000000
  // is 119.209 MiB; negative rates print as unlimited.
  for (const auto& c : cases) EXPECT_EQ(FormatBandwidthLimit(c.rate), c.text) << c.rate;
}

}  // namespace
}  // namespace vantrel::ratelimit
