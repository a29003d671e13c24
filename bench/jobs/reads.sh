#!/usr/bin/env bash
# Measures the job store's reads behind the job, backup-list and dashboard routes and the two
# claims of the execution loop on a seeded database, and prints p50/p95/max per statement (ms).
#
#   bench/jobs/reads.sh CONNINFO [--seed] [TRANSACTIONS]
#
# CONNINFO names a migrated database; --seed first loads seed.sql into it (1,000 jobs, 1,000,000
# runs, 100,000 backups, 1,000,000 agent tasks; takes about two minutes). Each statement file under queries/ runs
# TRANSACTIONS times (default 50) on one connection with pgbench; for every statement whose p95
# is above the 50 ms budget the plan (EXPLAIN ANALYZE, BUFFERS) follows the table. The statements
# are those the store runs (or, for the backup list and the dashboard, the ones their routes
# describe); a "_rewritten" file gives the same answer by a plan that reads far fewer rows.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
conninfo="${1:?CONNINFO}"
shift
seed=0
transactions=50
for arg in "$@"; do
  case "$arg" in
    --seed) seed=1 ;;
    *) transactions="$arg" ;;
  esac
done
pgbin="${PGBIN:-/usr/lib/postgresql/15/bin}"
budget_ms=50

if [ "$seed" = 1 ]; then
  psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$here/seed.sql"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
slow=()
printf '%-34s %9s %9s %9s\n' statement p50_ms p95_ms max_ms
for file in "$here"/queries/*.sql; do
  name="$(basename "$file" .sql)"
  (cd "$work" && "$pgbin/pgbench" -n -f "$file" -t "$transactions" -l --log-prefix="$name" "$conninfo" >/dev/null 2>&1)
  # Column 3 of pgbench's transaction log is the latency in microseconds.
  read -r p50 p95 max < <(cat "$work/$name".* | awk '{print $3}' | sort -n |
    awk '{v[NR]=$1} END {i50=int(NR*0.50); if (i50<1) i50=1; i95=int(NR*0.95); if (i95<1) i95=1;
                         printf "%.2f %.2f %.2f\n", v[i50]/1000, v[i95]/1000, v[NR]/1000}')
  printf '%-34s %9s %9s %9s\n' "$name" "$p50" "$p95" "$max"
  if awk -v p="$p95" -v b="$budget_ms" 'BEGIN {exit !(p > b)}'; then slow+=("$file"); fi
done

for file in "${slow[@]}"; do
  echo
  echo "== $(basename "$file" .sql): EXPLAIN (ANALYZE, BUFFERS) of its first statement"
  statement="$(grep -v '^\\set' "$file" | grep -v '^BEGIN;' | grep -v '^ROLLBACK;' | sed 's/:n\b/1/g' |
    awk 'BEGIN{RS=";"} NR==1 {print; exit}')"
  psql "$conninfo" -q -c "BEGIN" -c "EXPLAIN (ANALYZE, BUFFERS) $statement" -c "ROLLBACK"
done
