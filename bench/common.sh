# Shared by the backup benchmarks: sourced, not run.

# bench_binary ROOT: the Release vantrel_bench_backup, built in build-bench/ beside the tree unless
# VANTREL_BENCH_BIN names one.
bench_binary() {
  if [ -n "${VANTREL_BENCH_BIN:-}" ]; then
    echo "$VANTREL_BENCH_BIN"
    return
  fi
  cmake -S "$1" -B "$1/../build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
    -DVANTREL_TESTS=OFF >/dev/null
  ninja -C "$1/../build-bench" vantrel_bench_backup >/dev/null
  echo "$1/../build-bench/bin/vantrel_bench_backup"
}

# timed WORK NAME COMMAND...: runs the command with a cold page cache, its output in WORK/NAME.log,
# and prints "NAME <wall seconds> <peak RSS in MB>".
timed() {
  local work="$1" name="$2"; shift 2
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/time.out" "$@" > "$work/$name.log" 2>&1
  end=$(date +%s.%N)
  printf '%s %.2f %d\n' "$name" "$(echo "$end - $start" | bc -l)" "$(( $(tail -n1 "$work/time.out") / 1024 ))"
}

# agent_binaries ROOT: the Release vantrel-agent and vantrel-repo, built in build-bench/ beside the
# tree unless VANTREL_AGENT_BIN and VANTREL_REPO_BIN name them; prints both paths, one per line.
agent_binaries() {
  if [ -n "${VANTREL_AGENT_BIN:-}" ] && [ -n "${VANTREL_REPO_BIN:-}" ]; then
    printf '%s\n%s\n' "$VANTREL_AGENT_BIN" "$VANTREL_REPO_BIN"
    return
  fi
  cmake -S "$1" -B "$1/../build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
    -DVANTREL_TESTS=OFF >/dev/null
  ninja -C "$1/../build-bench" vantrel-agent vantrel-repo >/dev/null
  printf '%s\n%s\n' "$1/../build-bench/bin/vantrel-agent" "$1/../build-bench/bin/vantrel-repo"
}
