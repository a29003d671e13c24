/*
 * Time is held as Unix seconds, nanoseconds kept in [0, 1e9) and a zone offset in seconds. Split
 * turns one into local civil fields using FloorDiv and CivilFromDays, and Render writes those
 * fields as RFC 3339. ParseRFC3339 goes the other way, through FromCivil and FromUnix, then
 * attaches the parsed offset. Durations are signed 64-bit nanosecond counts, written and read with
 * the units h, m, s, ms, µs and ns. SystemClock hands out one real clock; FakeClock keeps its
 * readings under a mutex and moves its steady reading only forward.
 */
#include "core/time.h"

#include <ctime>
#include <limits>
#include <mutex>

#include "core/calendar.h"

namespace vantrel {

namespace {

constexpr int64_t kNanosPerSecond = 1000000000LL;
constexpr int64_t kSecondsPerDay = 86400;

// month must be 1..12, since it indexes the table directly.
int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && IsLeapYear(year)) return 29;
  return kDays[month - 1];
}

struct Fields {
  int64_t year;
  int month, day, hour, minute, second;
  int32_t nanos;
  int64_t days;  // days since the Unix epoch, local
};

// The floor division keeps rem in [0, 86400) for times before the epoch: sec -1 at offset 0 gives
// days -1 and rem 86399, which is 23:59:59 of the day before.
Fields Split(int64_t sec, int32_t nsec, int32_t offset) {
  int64_t local = sec + offset;
  int64_t days = FloorDiv(local, kSecondsPerDay);
  int64_t rem = local - days * kSecondsPerDay;
  CivilDay cd = CivilFromDays(days);
  Fields f{};
  f.year = cd.year;
  f.month = cd.month;
  f.day = cd.day;
  f.hour = static_cast<int>(rem / 3600);
  f.minute = static_cast<int>(rem % 3600 / 60);
  f.second = static_cast<int>(rem % 60);
  f.nanos = nsec;
  f.days = days;
  return f;
}

// Pads with zeros to width, so (7, 2) writes "07". A negative v is written as 0.
void AppendDigits(std::string& out, int64_t v, int width) {
  char buf[24];
  int n = 0;
  uint64_t u = v < 0 ? 0 : static_cast<uint64_t>(v);
  do {
    buf[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// Writes the RFC 3339 text of fields with the given year (already checked or clamped).
std::string Render(const Fields& f, int64_t year, int32_t offset, bool with_fraction) {
  std::string out;
  out.reserve(35);
  AppendDigits(out, year, 4);
  out.push_back('-');
  AppendDigits(out, f.month, 2);
  out.push_back('-');
  AppendDigits(out, f.day, 2);
  out.push_back('T');
  AppendDigits(out, f.hour, 2);
  out.push_back(':');
  AppendDigits(out, f.minute, 2);
  out.push_back(':');
  AppendDigits(out, f.second, 2);
  // Trailing zeros of the fraction are dropped, so 500000000 ns prints ".5" and zero nanoseconds
  // print no fraction.
  if (with_fraction && f.nanos != 0) {
    std::string frac;
    AppendDigits(frac, f.nanos, 9);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out.push_back('.');
    out += frac;
  }
  // Offset -19800 prints "-05:30". Seconds of an offset are not written.
  if (offset == 0) {
    out.push_back('Z');
  } else {
    int32_t abs = offset < 0 ? -offset : offset;
    out.push_back(offset < 0 ? '-' : '+');
    AppendDigits(out, abs / 3600, 2);
    out.push_back(':');
    AppendDigits(out, abs % 3600 / 60, 2);
  }
  return out;
}

// Go's time.quote: non-ASCII and control bytes as \xNN.
std::string QuoteForTime(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  // Works byte by byte, so "é" becomes "\xc3\xa9".
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      if (c == '"' || c == '\\') out.push_back('\\');
      out.push_back(ch);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // Whole seconds are carried out of nanos so nsec_ stays in [0, 1e9): (5, -1) gives 4 s and
  // 999999999 ns.
  if (nanos < 0 || nanos >= kNanosPerSecond) {
    int64_t carry = FloorDiv(nanos, kNanosPerSecond);
    seconds += carry;
    nanos -= carry * kNanosPerSecond;
  }
  Time t;
  t.sec_ = seconds;
  t.nsec_ = static_cast<int32_t>(nanos);
  t.offset_ = 0;
  return t;
}

Time Time::FromUnixNano(int64_t nanos) { return FromUnix(0, nanos); }

Time Time::FromSystem(std::chrono::system_clock::time_point tp) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(tp.time_since_epoch()).count();
  return FromUnixNano(ns);
}

Time Time::FromCivil(int year, int month, int day, int hour, int minute, int second, int64_t nanos) {
  // Out-of-range months normalise into the year, as the usual Date does.
  int64_t m = month - 1;
  // Month 13 of 2023 gives m = 12, so y = 2024 and m = 0, which is January 2024. Month 0 gives
  // December of the year before.
  int64_t y = year + FloorDiv(m, 12);
  m -= FloorDiv(m, 12) * 12;
  int64_t days = DaysFromCivil(y, static_cast<int>(m + 1), day);
  int64_t sec = days * kSecondsPerDay + int64_t{hour} * 3600 + int64_t{minute} * 60 + second;
  return FromUnix(sec, nanos);
}

std::chrono::system_clock::time_point Time::ToSystem() const {
  using namespace std::chrono;
  // This bound keeps sec_ * 1e9 + nsec_ inside int64; times beyond it saturate to the time_point
  // extremes.
  constexpr int64_t kMaxSec = std::numeric_limits<int64_t>::max() / kNanosPerSecond - 1;
  if (sec_ > kMaxSec) return system_clock::time_point::max();
  if (sec_ < -kMaxSec) return system_clock::time_point::min();
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(sec_ * kNanosPerSecond + nsec_)));
}

Time Time::Add(Duration d) const {
  int64_t ns = d.count();
  // Both parts share the sign of d, because % truncates toward zero. With nsec_ = 200 and d = -500
  // ns, n = -300, so one second is borrowed and n becomes 999999700.
  int64_t dsec = ns / kNanosPerSecond;
  int64_t dnsec = ns % kNanosPerSecond;
  Time t = *this;
  t.sec_ += dsec;
  int64_t n = int64_t{nsec_} + dnsec;
  if (n >= kNanosPerSecond) {
    t.sec_++;
    n -= kNanosPerSecond;
  } else if (n < 0) {
    t.sec_--;
    n += kNanosPerSecond;
  }
  t.nsec_ = static_cast<int32_t>(n);
  return t;
}

Duration Time::Sub(Time other) const {
  // Computed in 128 bits so distant times do not overflow, then clamped to the int64 range.
  __int128 diff = (static_cast<__int128>(sec_) - other.sec_) * kNanosPerSecond + (nsec_ - other.nsec_);
  if (diff > std::numeric_limits<int64_t>::max()) return Duration(std::numeric_limits<int64_t>::max());
  if (diff < std::numeric_limits<int64_t>::min()) return Duration(std::numeric_limits<int64_t>::min());
  return Duration(static_cast<int64_t>(diff));
}

Time Time::Truncate(Duration d) const {
  if (d.count() <= 0) return *this;
  // The remainder is measured from kZeroSec and made non-negative, so even times before that point
  // round down to the earlier multiple of d.
  __int128 since_zero = (static_cast<__int128>(sec_) - kZeroSec) * kNanosPerSecond + nsec_;
  __int128 r = since_zero % d.count();
  if (r < 0) r += d.count();
  return Add(Duration(-static_cast<int64_t>(r)));
}

Time::Civil Time::ToCivil() const {
  Fields f = Split(sec_, nsec_, offset_);
  Civil c{};
  c.year = static_cast<int>(f.year);
  c.month = f.month;
  c.day = f.day;
  c.hour = f.hour;
  c.minute = f.minute;
  c.second = f.second;
  c.nanos = f.nanos;
  c.weekday = CivilFromDays(f.days).weekday;
  // Day of the year counts from 1, so 1 January gives 1.
  c.yearday = static_cast<int>(f.days - DaysFromCivil(f.year, 1, 1)) + 1;
  return c;
}

Result<std::string> FormatRFC3339Nano(Time t) {
  Fields f = Split(t.Unix(), t.Nanosecond(), t.Offset());
  // Years outside 0..9999 are an error marked ErrTimeOutOfRange, because the text form only has
  // four year digits.
  if (f.year < 0 || f.year > 9999) {
    return Fail(Error("Time.MarshalJSON: year outside of range [0,9999]").Mark(ErrTimeOutOfRange));
  }
  return Render(f, f.year, t.Offset(), true);
}

std::string FormatRFC3339NanoLoose(Time t) {
  Fields f = Split(t.Unix(), t.Nanosecond(), t.Offset());
  // Only the year is clamped; the other fields keep their true values.
  int64_t year = f.year < 0 ? 0 : (f.year > 9999 ? 9999 : f.year);
  return Render(f, year, t.Offset(), true);
}

Time InLocalZone(Time t) {
  time_t secs = static_cast<time_t>(t.Unix());
  struct tm tm{};
  // Relies on the tm_gmtoff extension of struct tm. If localtime_r fails, the time is returned in
  // UTC.
  if (localtime_r(&secs, &tm) == nullptr) return t.UTC();
  return t.WithOffset(static_cast<int32_t>(tm.tm_gmtoff));
}

std::string FormatRFC3339(Time t) {
  Fields f = Split(t.Unix(), t.Nanosecond(), t.Offset());
  int64_t year = f.year < 0 ? 0 : (f.year > 9999 ? 9999 : f.year);
  return Render(f, year, t.Offset(), false);
}

Time MinimumInputTime() { return Time{}; }

Time MaximumInputTime() { return Time::FromCivil(9999, 12, 31, 23, 59, 59, 999'999'999); }

// Both ends are inclusive.
bool InInputRange(Time t) { return !(t < MinimumInputTime()) && !(t > MaximumInputTime()); }

Result<Time> ParseRFC3339(std::string_view text) {
  auto bad = [&] {
    return Fail(Error(fmt::format("parsing time {}: not an RFC 3339 time", QuoteForTime(text))));
  };
  bool ok = true;
  // Reads len digits at pos and clears ok on a non-digit or a value outside [min, max]; on a
  // non-digit it returns 0 at once.
  auto num = [&](size_t pos, size_t len, int min, int max) {
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      char c = text[i];
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    if (v < min || v > max) ok = false;
    return v;
  };
  // The fixed "YYYY-MM-DDTHH:MM:SS" layout takes 19 characters, and a zone needs at least one
  // more.
  if (text.size() < 20) return bad();
  if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return bad();
  }
  int year = num(0, 4, 0, 9999);
  int month = num(5, 2, 1, 12);
  // month is checked before the day is read, because DaysIn indexes its table by month.
  if (!ok) return bad();
  int day = num(8, 2, 1, DaysIn(month, year));
  int hour = num(11, 2, 0, 23);
  int minute = num(14, 2, 0, 59);
  int second = num(17, 2, 0, 59);
  if (!ok) return bad();
  std::string_view rest = text.substr(19);
  int64_t nanos = 0;
  if (!rest.empty() && rest[0] == '.') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n == 1) return bad();
    // Digits beyond nanoseconds are dropped.
    int64_t scale = 100000000;
    // Up to nine digits are read, each scaled into nanoseconds: ".5" gives 500000000.
    for (size_t i = 1; i < n && i <= 9; ++i) {
      nanos += (rest[i] - '0') * scale;
      scale /= 10;
    }
    rest.remove_prefix(n);
  }
  int32_t offset = 0;
  if (rest.size() == 1 && (rest[0] == 'Z' || rest[0] == 'z')) {
    offset = 0;
  } else if (rest.size() == 6 && (rest[0] == '+' || rest[0] == '-') && rest[3] == ':') {
    std::string_view zone = rest;
    // rest is the last six characters here, so base is where the zone starts in text.
    size_t base = text.size() - 6;
    int oh = num(base + 1, 2, 0, 23);
    int om = num(base + 4, 2, 0, 59);
    if (!ok) return bad();
    offset = (oh * 60 + om) * 60;
    if (zone[0] == '-') offset = -offset;
  } else {
    return bad();
  }
  Time t = Time::FromCivil(year, month, day, hour, minute, second, nanos);
  // The civil fields are local time, so the offset is subtracted to get Unix seconds: 12:00+05:30
  // is 06:30 UTC.
  return Time::FromUnix(t.Unix() - offset, nanos).WithOffset(offset);
}

// The text is built backwards from the end of buf. 5400 s gives "1h30m0s" and 1500 ns gives
// "1.5µs".
std::string FormatDuration(Duration d) {
  char buf[40];
  int w = sizeof buf;
  int64_t v = d.count();
  bool neg = v < 0;
  // The magnitude is computed unsigned so the most negative count does not overflow.
  uint64_t u = neg ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);

  // Writes prec digits of val, skipping trailing zeros, and adds the point only if a digit was
  // written. It returns val with those digits removed.
  auto fmt_frac = [&](uint64_t val, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      int digit = static_cast<int>(val % 10);
      print = print || digit != 0;
      if (print) buf[--w] = static_cast<char>('0' + digit);
      val /= 10;
    }
    if (print) buf[--w] = '.';
    return val;
  };
  auto fmt_int = [&](uint64_t val) {
    if (val == 0) {
      buf[--w] = '0';
      return;
    }
    while (val > 0) {
      buf[--w] = static_cast<char>('0' + val % 10);
      val /= 10;
    }
  };

  // Below one second a single unit is chosen (ns, µs or ms), with the fraction at matching
  // precision.
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';  // U+00B5 micro sign
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = fmt_frac(u, prec);
    fmt_int(u);
  } else {
    buf[--w] = 's';
    u = fmt_frac(u, 9);
    fmt_int(u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      fmt_int(u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        fmt_int(u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string_view orig = text;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + QuoteForTime(orig))); };
  // The limit is 2^63 because a negative total may reach the magnitude of INT64_MIN; a positive
  // total must stay at or below 2^63 - 1.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number allowed without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Once f is full, further fraction digits are consumed but ignored.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A number needs digits before or after the point, so "." and ".s" are rejected.
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    // The unit runs up to the next digit or point, which lets "1h30m" hold several terms.
    for (; k < s.size(); ++k) {
      char c = s[k];
      if (c == '.' || (c >= '0' && c <= '9')) break;
    }
    if (k == 0) return Fail(Error("time: missing unit in duration " + QuoteForTime(orig)));
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = 0;
    if (unit_text == "ns") unit = 1;
    else if (unit_text == "us" || unit_text == "\xC2\xB5s" || unit_text == "\xCE\xBCs") unit = 1000;
    else if (unit_text == "ms") unit = 1000000;
    else if (unit_text == "s") unit = 1000000000ULL;
    else if (unit_text == "m") unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h") unit = 3600ULL * 1000000000ULL;
    else {
      return Fail(Error("time: unknown unit " + QuoteForTime(unit_text) + " in duration " +
                        QuoteForTime(orig)));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // The fraction is scaled in double, so "1.5h" adds 5 * (3.6e12 / 10) = 1.8e12 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Unsigned negation turns a total of exactly 2^63 into INT64_MIN.
  if (neg) return Duration(static_cast<int64_t>(static_cast<uint64_t>(0) - total));
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

namespace {

class RealClock final : public Clock {
 public:
  Time Now() const override { return Time::FromSystem(std::chrono::system_clock::now()); }
  std::chrono::steady_clock::time_point Steady() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

std::shared_ptr<const Clock> SystemClock() {
  // A function-local static, so one instance is created on first use and every caller shares it.
  static const std::shared_ptr<const Clock> clock = std::make_shared<RealClock>();
  return clock;
}

Time Now() { return SystemClock()->Now(); }

struct FakeClock::State {
  std::mutex mu;
  Time now;
  std::chrono::steady_clock::time_point steady;
};

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) {
  state_->now = start;
  // The steady reading starts 24 hours past the clock's zero rather than at it.
  state_->steady = std::chrono::steady_clock::time_point{} + std::chrono::hours(24);
}

Time FakeClock::Now() const {
  std::lock_guard lock(state_->mu);
  return state_->now;
}

std::chrono::steady_clock::time_point FakeClock::Steady() const {
  std::lock_guard lock(state_->mu);
  return state_->steady;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(state_->mu);
  state_->now = state_->now.Add(d);
  // Wall time may go back, but the steady reading only moves for a positive d.
  if (d.count() > 0) state_->steady += d;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(state_->mu);
  // The monotonic reading only moves forward.
  Duration diff = t.Sub(state_->now);
  if (diff.count() > 0) state_->steady += diff;
  state_->now = t;
}

}  // namespace vantrel
