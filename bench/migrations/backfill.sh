#!/usr/bin/env bash
# Times migration 20's up file on a chain of backups that read nothing (an unchanged source backed
# up hourly), against its first form (backfill_walk_up.sql), and prints seconds and the backend's
# peak memory per run.
#
#   bench/migrations/backfill.sh ADMIN_CONNINFO
#
# ADMIN_CONNINFO names a throw-away cluster (as VANTREL_TEST_PG does; the backend's memory is read
# from /proc, so the cluster runs on this machine). A database is made there with migrations 1 to
# 19 and dropped at the end. Each chain starts with one encrypted backup that read something and
# is ANALYZEd; the file runs in a transaction that is rolled back. Environment: SIZES (chain
# lengths for the current file, default "2000 4000 20000 100000"), WALK_SIZES (for the first form,
# default "500 1000 2000"), WALK_LIMIT (seconds after which a run of the first form is stopped,
# default 120).
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/../.." && pwd)"
admin="${1:?ADMIN_CONNINFO}"
sizes="${SIZES:-2000 4000 20000 100000}"
walk_sizes="${WALK_SIZES:-500 1000 2000}"
walk_limit="${WALK_LIMIT:-120}"
base="vantrel_bench_backfill"

with_db() { printf '%s dbname=%s' "$admin" "$1"; }
drop() { psql "$admin" -qc "DROP DATABASE IF EXISTS $1 WITH (FORCE)" >/dev/null 2>&1; }
cleanup() { drop "${base}_run"; drop "$base"; }
trap cleanup EXIT

cleanup
psql "$admin" -qc "CREATE DATABASE $base" >/dev/null
for file in "$root"/migrations/0000{0[1-9],1[0-9]}_*.up.sql; do
  psql "$(with_db "$base")" -q -1 -v ON_ERROR_STOP=1 -f "$file" >/dev/null
done

# run LABEL FILE SIZE LIMIT: one run of FILE on a fresh chain of SIZE backups.
run() {
  local label="$1" file="$2" size="$3" limit="$4" db="${base}_run"
  drop "$db"
  psql "$admin" -qc "CREATE DATABASE $db TEMPLATE $base" >/dev/null
  psql "$(with_db "$db")" -q -v ON_ERROR_STOP=1 -v n="$size" >/dev/null <<'SQL'
INSERT INTO repositories (id, name, location) VALUES ('00000000-0000-0000-0000-00000000000a', 'r', '/r');
INSERT INTO backups (id, repository_id, backup_id_in_repository, backup_type, status, manifest_ref, parent_backup_id,
                     logical_bytes, unique_bytes, encrypted_bytes)
SELECT ('00000000-0000-0000-0000-' || lpad(to_hex(i), 12, '0'))::uuid, '00000000-0000-0000-0000-00000000000a',
       'b' || i, CASE WHEN i = 1 THEN 'full' ELSE 'incremental' END, 'complete', 'm',
       CASE WHEN i > 1 THEN ('00000000-0000-0000-0000-' || lpad(to_hex(i - 1), 12, '0'))::uuid END,
       CASE WHEN i = 1 THEN 100 ELSE 0 END, CASE WHEN i = 1 THEN 40 ELSE 0 END, CASE WHEN i = 1 THEN 100 ELSE 0 END
FROM generate_series(1, :n) i;
ANALYZE backups;
SQL
  local start end out
  start=$(date +%s.%N)
  if out="$(psql "$(with_db "$db")" -qAt -v ON_ERROR_STOP=1 2>&1 <<SQL
SELECT pg_backend_pid() AS pid \gset
\setenv BACKEND :pid
SET statement_timeout = '${limit}s';
BEGIN;
\i $file
SELECT count(*) FILTER (WHERE encrypted) FROM backups;
\! grep VmHWM /proc/\$BACKEND/status
ROLLBACK;
SQL
  )"; then
    end=$(date +%s.%N)
    local encrypted peak
    encrypted="$(echo "$out" | grep -E '^[0-9]+$' | tail -n1)"
    peak="$(echo "$out" | awk '/VmHWM/ {printf "%d", $2 / 1024}')"
    printf '%-10s %8d %9.2f %8s %10s\n' "$label" "$size" \
      "$(echo "$end - $start" | bc -l)" "$peak" "$encrypted"
  else
    printf '%-10s %8d %9s %8s %10s\n' "$label" "$size" ">$limit" "-" "stopped"
  fi
}

printf '%-10s %8s %9s %8s %10s\n' file backups seconds peak_mb encrypted
for n in $walk_sizes; do run walk-up "$here/backfill_walk_up.sql" "$n" "$walk_limit"; done
for n in $sizes; do run current "$(ls "$root"/migrations/000020_*.up.sql)" "$n" 0; done
