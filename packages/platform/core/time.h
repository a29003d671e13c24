// Wall-clock instants, durations and the injectable clock.
//
// Time is an instant with nanosecond precision from year 1 to beyond 9999 plus the UTC offset it
// was read or written with (so a stored "+02:00" survives a decode/encode round trip). Its zero
// value is 0001-01-01T00:00:00Z. Comparison is by instant only.
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace vantrel {

using Duration = std::chrono::nanoseconds;
using namespace std::chrono_literals;

inline const Sentinel ErrTimeOutOfRange{"time outside of range [0,9999]"};

class Time {
 public:
  Time() = default;  // the zero time

  static Time FromUnix(int64_t seconds, int64_t nanos = 0);
  static Time FromUnixNano(int64_t nanos);
  static Time FromSystem(std::chrono::system_clock::time_point tp);
  // Civil UTC date and time.
  static Time FromCivil(int year, int month, int day, int hour = 0, int minute = 0, int second = 0,
                        int64_t nanos = 0);

  bool IsZero() const { return sec_ == kZeroSec && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  int32_t Nanosecond() const { return nsec_; }
  // Wraps around outside the years 1678..2262, without undefined behaviour.
  int64_t UnixNano() const {
    return static_cast<int64_t>(static_cast<uint64_t>(sec_) * 1000000000ULL + static_cast<uint64_t>(nsec_));
  }
  std::chrono::system_clock::time_point ToSystem() const;

  // Offset in seconds east of UTC that the text form uses; 0 means "Z".
  int32_t Offset() const { return offset_; }
  Time UTC() const { Time t = *this; t.offset_ = 0; return t; }
  Time WithOffset(int32_t seconds_east) const { Time t = *this; t.offset_ = seconds_east; return t; }

  Time Add(Duration d) const;
  Duration Sub(Time other) const;  // saturates at the limits of Duration
  bool Before(Time o) const { return *this < o; }
  bool After(Time o) const { return *this > o; }
  // Truncated towards the zero time to a multiple of d (d > 0), like the usual Truncate.
  Time Truncate(Duration d) const;

  // Civil fields in the time's own offset.
  struct Civil {
    int year, month, day, hour, minute, second;
    int32_t nanos;
    int weekday;  // 0 = Sunday
    int yearday;  // 1..366
  };
  Civil ToCivil() const;

  friend bool operator==(const Time& a, const Time& b) { return a.sec_ == b.sec_ && a.nsec_ == b.nsec_; }
  friend std::strong_ordering operator<=>(const Time& a, const Time& b) {
    if (auto c = a.sec_ <=> b.sec_; c != 0) return c;
    return a.nsec_ <=> b.nsec_;
  }

 private:
  static constexpr int64_t kZeroSec = -62135596800LL;  // 0001-01-01T00:00:00Z in Unix seconds
  int64_t sec_ = kZeroSec;
  int32_t nsec_ = 0;
  int32_t offset_ = 0;
};

// RFC 3339 with nanoseconds, trailing fraction zeros dropped, "Z" for a zero offset
// ("2024-05-01T10:00:00.5Z", "2024-05-01T12:00:00+02:00"). Fails outside the years 0..9999.
Result<std::string> FormatRFC3339Nano(Time t);
// Same, but never fails (out-of-range years are clamped in the text); for logs.
std::string FormatRFC3339NanoLoose(Time t);
// RFC 3339 with whole seconds ("2024-05-01T10:00:00Z").
std::string FormatRFC3339(Time t);
// Accepts "YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)"; 't' and 'z' in either case.
Result<Time> ParseRFC3339(std::string_view text);

// The instants a time from outside may name: 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z,
// judged in UTC whatever offset the text carried. Every time outside them fails somewhere later
// (written back as RFC 3339, stepped through by a window, stored), so input stops here.
Time MinimumInputTime();
Time MaximumInputTime();
bool InInputRange(Time t);

// The instant with the offset of the process's local time zone at that instant (TZ, else the
// system's zone; read once by the C library). UTC when the zone cannot be read.
Time InLocalZone(Time t);

// Duration text: "1h30m0s", "15m0s", "1.5s", "500ms", "1.5µs", "12ns", "0s".
std::string FormatDuration(Duration d);
// Parses the same forms, with signs, fractions and the units ns, us, µs, μs, ms, s, m, h.
Result<Duration> ParseDuration(std::string_view text);

// An injectable clock. Loops, limiters and services take one so tests run in milliseconds.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
  // Monotonic time for intervals.
  virtual std::chrono::steady_clock::time_point Steady() const = 0;
};

// The process's real clock (UTC).
std::shared_ptr<const Clock> SystemClock();
// Convenience: SystemClock()->Now().
Time Now();

// A clock for tests, moved by hand. Thread-safe.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start);
  Time Now() const override;
  std::chrono::steady_clock::time_point Steady() const override;
  void Advance(Duration d);
  void Set(Time t);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace vantrel
