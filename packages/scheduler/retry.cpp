/*
 * Decides whether and when a failed run is repeated. Decide first checks the failure class against
 * the four retried classes and then the attempt count. Only for a retry does it ask
 * delayForAttempt for the wait, which backs off from InitialDelay up to MaximumDelay and loses a
 * random share of up to JitterFraction. That random share comes from one lock-guarded,
 * process-wide engine that tests can replace. Decide does not call Validate itself.
 */
#include "scheduler/retry.h"

#include <array>
#include <cmath>
#include <limits>
#include <mutex>
#include <random>

#include "core/durations.h"
#include "core/text.h"

namespace vantrel::scheduler {

namespace {

// Fixed when the program starts.
constexpr std::array<std::string_view, 4> kRetriedClasses{FailureClassTransient, FailureClassNetwork,
                                                          FailureClassRepository, FailureClassSource};

// The comparison is exact and case-sensitive, so the empty text and any unknown class are not
// retried.
bool isRetried(std::string_view c) {
  for (auto r : kRetriedClasses) {
    if (r == c) return true;
  }
  return false;
}

// Truncates towards zero; values beyond the range of a duration stop at its limits.
vantrel::Duration saturatingNanos(double v) {
  // Values at or above 2^63 would overflow int64_t in the cast, so they saturate. -2^63 itself
  // fits, hence the strict comparison below.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (std::isnan(v)) return vantrel::Duration(0);
  if (v >= kLimit) return vantrel::Duration(std::numeric_limits<int64_t>::max());
  if (v < -kLimit) return vantrel::Duration(std::numeric_limits<int64_t>::min());
  return vantrel::Duration(static_cast<int64_t>(v));
}

struct FractionSource {
  std::mutex mutex;
  std::mt19937_64 engine{std::random_device{}()};
  std::function<double()> override;
};

// Never destroyed: a run thread left behind at exit may still draw from it.
FractionSource& fractionSource() {
  static auto* source = new FractionSource();
  return *source;
}

}  // namespace

bool IsValid(std::string_view priority) {
  return priority == PriorityCritical || priority == PriorityHigh || priority == PriorityNormal ||
         priority == PriorityLow;
}

double RandomFraction() {
  FractionSource& s = fractionSource();
  std::lock_guard lock(s.mutex);
  if (s.override) return s.override();
  // The top 53 bits of the draw times 2^-53 give a value in [0, 1); the largest draw gives 1 -
  // 2^-53.
  return static_cast<double>(s.engine() >> 11) * 0x1.0p-53;
}

void SetRandomFractionSourceForTesting(std::function<double()> source) {
  FractionSource& s = fractionSource();
  std::lock_guard lock(s.mutex);
  s.override = std::move(source);
}

Status RetryPolicy::Validate() const {
  if (MaximumAttempts < 1) return Fail(Error("es muss mindestens ein versuch zugelassen sein"));
  if (MaximumAttempts > 10) {
    return Fail(Error(fmt::format("mehr als 10 versuche sind nicht zugelassen, angegeben waren {}", MaximumAttempts)));
  }
  if (InitialDelay.count() < 0 || MaximumDelay.count() < 0) {
    return Fail(Error("die wartezeiten dürfen nicht negativ sein"));
  }
  // A zero MaximumDelay means no cap, so only a positive cap has to be at least InitialDelay.
  if (MaximumDelay.count() > 0 && MaximumDelay < InitialDelay) {
    return Fail(Error("die obere grenze der wartezeit liegt unter der anfänglichen wartezeit"));
  }
  // Written so that a fraction that is not a number is refused as well.
  if (!(JitterFraction >= 0 && JitterFraction <= 1)) return Fail(Error("die streuung muss zwischen 0 und 1 liegen"));
  return Ok();
}

vantrel::Duration RetryPolicy::delayForAttempt(int attempt) const {
  // A zero initial delay retries at once and draws no jitter.
  if (InitialDelay.count() <= 0) return vantrel::Duration(0);
  const vantrel::Duration d =
      ExponentialBackoff(InitialDelay, attempt, MaximumDelay.count() > 0 ? MaximumDelay : vantrel::Duration::max());
  // Also taken for a NaN fraction, which gets no jitter.
  if (!(JitterFraction > 0)) return d;
  const double r = RandomFraction();
  const double base = static_cast<double>(d.count());
  // Jitter only shortens the wait. For example, a 60 s base with fraction 0.5 and r = 0.4 gives 60
  // - 0.4 × 30 = 48 s.
  return saturatingNanos(base - r * (JitterFraction * base));
}

RetryDecision RetryPolicy::Decide(int attempt, std::string_view failureClass) const {
  RetryDecision out;
  // With MaximumAttempts 3, failures of attempts 1 and 2 are retried and attempt 3 ends the run.
  if (isRetried(failureClass) && attempt < MaximumAttempts) {
    out.Retry = true;
    out.Delay = delayForAttempt(attempt);
    out.Reason = fmt::format("Versuch {} von {} scheiterte an einem Fehler der Art {}; ein weiterer Versuch folgt.",
                             attempt, MaximumAttempts, Quote(failureClass));
  } else if (isRetried(failureClass)) {
    out.Reason = fmt::format("Alle {} zugelassenen Versuche sind aufgebraucht.", MaximumAttempts);
  } else {
    out.Reason = fmt::format("Ein Fehler der Art {} behebt sich nicht durch einen weiteren Versuch.", Quote(failureClass));
  }
  return out;
}

}  // namespace vantrel::scheduler
