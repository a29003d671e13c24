#!/usr/bin/env bash
# Times one alert evaluation pass, and each rule's check on its own, on a seeded database.
#
#   bench/alerting/pass.sh CONNINFO BUILD_DIR [--seed] [REPETITIONS]
#
# CONNINFO names a migrated database; --seed first loads bench/jobs/seed.sql and then
# bench/alerting/seed.sql into it (10,000 jobs, 1,000 agents, 1,000,000 runs, 100,000 backups).
# BUILD_DIR is a Release build with -DVANTREL_BENCH=ON. Prints each rule's best time of the
# repetitions (default 5) with its number of findings and its share, and the best whole pass.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
conninfo="${1:?CONNINFO}"
build="${2:?BUILD_DIR}"
shift 2
reps=5
for arg in "$@"; do
  case "$arg" in
    --seed)
      psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$here/../jobs/seed.sql"
      psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$here/seed.sql"
      ;;
    *) reps="$arg" ;;
  esac
done
"$build/bin/vantrel_bench_alert_pass" "$conninfo" "$reps"
