#!/usr/bin/env bash
# Times one security inspection on a seeded installation: the seven aggregate statements that
# GET /api/v1/security, each report and each security score sample run, one after another on one
# connection, as one pgbench transaction. Prints p50/p95/max in ms; the budget is 300 ms.
# CLIENTS (default 1) runs that many inspections at once, each on its own connection.
#
#   bench/security/inspection.sh CONNINFO [--seed] [TRANSACTIONS]
#
# CONNINFO names a migrated database; --seed first loads bench/jobs/seed.sql (1,000,000 runs,
# 100,000 backups) and seed_extra.sql (1,000 agents, 200 accounts, 200,000 audit events). The
# statements are copied from packages/security/checks.cpp: keep them equal.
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

if [ "$seed" = 1 ]; then
  psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$here/../jobs/seed.sql"
  psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$here/seed_extra.sql"
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
cat > "$work/statements.sql" <<'SQL'
SELECT COUNT(*) FILTER (WHERE enforcement_level = 'filesystem'), COUNT(*) FILTER (WHERE enforcement_level IS NULL OR enforcement_level = ''), COUNT(*) FROM repositories WHERE status <> 'unavailable';
SELECT COUNT(*) FILTER (WHERE legal_hold OR (immutable_until IS NOT NULL AND immutable_until > now())), COUNT(*) FILTER (WHERE encrypted_bytes > 0), COUNT(*), (SELECT COUNT(*) FROM alerts WHERE rule_name = 'unusual_change_rate' AND status IN ('open', 'acknowledged')) FROM backups WHERE status = 'complete' AND deleted_at IS NULL;
SELECT COUNT(*) FILTER (WHERE u.mfa_enabled), COUNT(*), COUNT(*) FILTER (WHERE NOT u.mfa_enabled AND EXISTS (SELECT 1 FROM user_roles ur JOIN role_permissions rp ON rp.role_id = ur.role_id JOIN permissions p ON p.id = rp.permission_id WHERE ur.user_id = u.id AND p.name IN ('backups.delete', 'immutability.manage', 'users.write'))) FROM users u WHERE u.status = 'active';
SELECT (SELECT COUNT(DISTINCT u.id) FROM users u JOIN user_roles ur ON ur.user_id = u.id JOIN role_permissions rp ON rp.role_id = ur.role_id JOIN permissions p ON p.id = rp.permission_id WHERE u.status = 'active' AND p.name = 'backups.delete'), (SELECT COUNT(DISTINCT u.id) FROM users u JOIN user_roles ur ON ur.user_id = u.id JOIN role_permissions rp ON rp.role_id = ur.role_id JOIN permissions p ON p.id = rp.permission_id WHERE u.status = 'active' AND p.name = 'immutability.manage'), (SELECT COUNT(*) FROM users WHERE status = 'active');
SELECT (SELECT COUNT(*) FROM agents WHERE status = 'active'), (SELECT COUNT(*) FROM agents WHERE status = 'revoked'), (SELECT COUNT(*) FROM agent_tokens WHERE revoked_at IS NULL AND issued_at < now() - interval '365 days'), (SELECT COUNT(*) FROM agent_enrollment_tokens WHERE used_at IS NULL AND expires_at > now());
SELECT (SELECT COUNT(*) FROM audit_events), (SELECT MAX(created_at) FROM audit_events), (SELECT COUNT(*) FROM audit_events WHERE result = 'denied' AND created_at > now() - interval '24 hours');
SELECT COUNT(*) FILTER (WHERE version <> 'v1.0.0'), COUNT(*) FROM agents WHERE status = 'active';
SQL
clients="${CLIENTS:-1}"
(cd "$work" && "$pgbin/pgbench" -n -f statements.sql -c "$clients" -j "$clients" -t "$transactions" -l \
  --log-prefix=inspection "$conninfo" >/dev/null 2>&1)
# Column 3 of pgbench's transaction log is the latency in microseconds.
cat "$work"/inspection.* | awk '{print $3}' | sort -n |
  awk '{v[NR]=$1} END {i50=int(NR*0.50); if (i50<1) i50=1; i95=int(NR*0.95); if (i95<1) i95=1;
       printf "inspection  p50 %.2f ms  p95 %.2f ms  max %.2f ms  (%d inspections, %d at once, budget 300 ms)\n",
              v[i50]/1000, v[i95]/1000, v[NR]/1000, NR, c}' c="$clients"
