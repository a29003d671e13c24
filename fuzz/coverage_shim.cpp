// Coverage feedback for libFuzzer from g++'s instrumentation. g++ offers only the trace-pc hook (a
// call at every basic block) and the comparison hooks. Each trace-pc call site is counted into a
// byte array in libFuzzer's extra-counters section, which libFuzzer reads as coverage after every
// input; the comparison hooks go straight to libFuzzer's own. Nothing here may be instrumented
// itself, or the hook would call itself.
#include <cstddef>
#include <cstdint>

namespace {

constexpr size_t kCounterBits = 16;

}  // namespace

__attribute__((section("__libfuzzer_extra_counters"), used)) uint8_t vantrelCoverageCounters[size_t{1}
                                                                                            << kCounterBits];

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize("address", "undefined"), visibility("default"))) void
__sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<uintptr_t>(__builtin_return_address(0));
  // Fibonacci hashing spreads neighbouring call sites over the array.
  const size_t slot = static_cast<size_t>((pc * 0x9E3779B97F4A7C15ULL) >> (64 - kCounterBits));
  uint8_t& counter = vantrelCoverageCounters[slot];
  // Saturating: libFuzzer buckets the counts, a wrap to 0 would read as "not reached".
  if (counter != 0xFF) ++counter;
}

// g++ also traces floating-point comparisons, for which libFuzzer has no hook.
__attribute__((no_sanitize_coverage, visibility("default"))) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage, visibility("default"))) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
