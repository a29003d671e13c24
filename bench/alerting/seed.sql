-- Extends the seed of bench/jobs (1,000 jobs, 1,000,000 runs, 100,000 backups, 50 agents) to the
-- volume one alert evaluation must handle: 10,000 jobs (the 9,000 added have no runs; half of
-- them declare a recovery point objective), 1,000 agents (some silent) and a usage sample of every
-- repository. Run once after bench/jobs/seed.sql:
--   psql "$conninfo" -v ON_ERROR_STOP=1 -f seed.sql
\set ON_ERROR_STOP on
BEGIN;

INSERT INTO backup_jobs (id, name, status, schedule_type, schedule_config, repository_id, rpo_seconds)
SELECT md5('job' || j)::uuid, 'job-' || lpad(j::text, 5, '0'), CASE WHEN j % 10 = 0 THEN 'paused' ELSE 'active' END,
       'interval', '{"type":"interval","interval":21600000000000}', md5('repo' || (j % 10))::uuid,
       CASE WHEN j % 2 = 0 THEN 86400 END
FROM generate_series(1000, 9999) j;

INSERT INTO agents (name, platform, status, last_heartbeat_at)
SELECT 'agent-' || a, 'linux', CASE WHEN a % 11 = 0 THEN 'disabled' ELSE 'active' END,
       now() - (a % 30) * interval '1 minute'
FROM generate_series(50, 999) a;

INSERT INTO metric_samples (metric_name, subject_type, subject_id, value, unit, measured_at)
SELECT 'repository_used_percent', 'repository', md5('repo' || r)::uuid, 70 + r * 3, 'percent',
       now() - m * interval '5 minutes'
FROM generate_series(0, 9) r CROSS JOIN generate_series(0, 11) m;

COMMIT;
ANALYZE;
