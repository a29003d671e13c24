#!/usr/bin/env bash
# Long fuzzing runs: fuzz/run.sh TARGET SECONDS [libFuzzer options...]
#
# Builds the libFuzzer programs (-DVANTREL_FUZZ=ON) in build/fuzz when needed, fuzzes TARGET for
# SECONDS starting from its seed corpus and regression inputs, and keeps what it finds: new
# coverage in build/fuzz/corpus/TARGET (outside the tree), crashers in fuzz/regressions/TARGET.
# Run it niced on a shared machine; the final statistics go to standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"

if [[ $# -lt 2 ]]; then
  echo "usage: fuzz/run.sh TARGET SECONDS [libFuzzer options...]" >&2
  exit 2
fi
target="$1"
seconds="$2"
shift 2
if [[ ! -d "$root/fuzz/corpus/$target" ]]; then
  echo "unknown target $target (no fuzz/corpus/$target)" >&2
  exit 2
fi

build="$root/build/fuzz"
export CCACHE_DIR="${CCACHE_DIR:-${HOME:-$(getent passwd "$(id -u)" | cut -d: -f6)}/.cache/ccache}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVANTREL_FUZZ=ON \
    -DVANTREL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-3}" --target "fuzz_$target" >/dev/null

work="$build/corpus/$target"
regressions="$root/fuzz/regressions/$target"
mkdir -p "$work" "$regressions"

# Targets that write scratch files keep them in memory when they can.
if [[ -z "${TMPDIR:-}" && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi

# Leaks are reported by the sanitizer at exit; inside a run they are checked per input.
export ASAN_OPTIONS="${ASAN_OPTIONS:-abort_on_error=1:detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

status=0
# The first directory takes the new inputs; the seed and regression inputs are read only.
"$build/fuzz/fuzz_$target" "$work" "$root/fuzz/corpus/$target" "$regressions" \
  -max_total_time="$seconds" -timeout=25 -rss_limit_mb=4096 -print_final_stats=1 \
  -artifact_prefix="$regressions/" "$@" || status=$?
if [[ $status -ne 0 ]]; then
  echo "fuzz/run.sh: $target found a failing input (status $status); it is in $regressions" >&2
fi
exit "$status"
