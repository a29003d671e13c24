-- Adds to bench/jobs/seed.sql what the security inspection reads beyond repositories and backups:
-- 1,000 agents (every 50th revoked, every 7th on an older version) with one token each (every
-- 10th issued over a year ago), 20 open enrolment tokens, 200 accounts on the system roles (half
-- with a second factor), 200,000 audit events over 30 days (every 100th a refusal) and 50 alerts
-- of the ransomware rule. Run once after seed.sql.
\set ON_ERROR_STOP on
BEGIN;

INSERT INTO agents (id, name, platform, version, status, last_heartbeat_at)
SELECT md5('agent' || a)::uuid, 'agent-' || a, 'linux', CASE WHEN a % 7 = 0 THEN 'v0.9.0' ELSE 'v1.0.0' END,
       CASE WHEN a % 50 = 0 THEN 'revoked' ELSE 'active' END, now() - (a % 600) * interval '1 second'
FROM generate_series(0, 999) a;

INSERT INTO agent_tokens (agent_id, token_hash, issued_at)
SELECT md5('agent' || a)::uuid, md5('token' || a), now() - CASE WHEN a % 10 = 0 THEN interval '400 days' ELSE interval '30 days' END
FROM generate_series(0, 999) a;

INSERT INTO agent_enrollment_tokens (token_hash, agent_name, expires_at)
SELECT md5('enrol' || e), 'neu-' || e, now() + interval '1 hour' FROM generate_series(0, 19) e;

INSERT INTO users (id, username, mfa_enabled)
SELECT md5('account' || u)::uuid, 'account-' || u, u % 2 = 0 FROM generate_series(0, 199) u;
INSERT INTO user_roles (user_id, role_id)
SELECT md5('account' || u)::uuid, r.id FROM generate_series(0, 199) u
JOIN roles r ON r.name = (ARRAY['viewer', 'backup_operator', 'restore_operator', 'auditor', 'super_administrator'])[1 + u % 5];

INSERT INTO audit_events (action, result, created_at)
SELECT 'LOGIN_SUCCEEDED', CASE WHEN e % 100 = 0 THEN 'denied' ELSE 'success' END,
       now() - (e % 43200) * interval '1 minute'
FROM generate_series(0, 199999) e;

INSERT INTO alerts (rule_name, severity, status, fingerprint, title, message, resolved_at)
SELECT 'unusual_change_rate', 'high', CASE WHEN a % 2 = 0 THEN 'open' ELSE 'resolved' END, 'bench-' || a, 't', 'm',
       CASE WHEN a % 2 = 1 THEN now() END
FROM generate_series(0, 49) a;

COMMIT;
ANALYZE;
