-- Adds to bench/jobs/seed.sql (and bench/alerting/seed.sql) what the charts and reports read
-- beyond runs and backups: 90 more repositories (100 in all), the samples the collector writes
-- and keeps, one verification per backup and a restore for every 20th backup.
--
-- Samples: the collector writes three series per repository (used bytes, capacity, used percent)
-- and the security score every 5 minutes and keeps them 400 days: 100 repositories give
-- 3 * 100 * 288 * 400 = 34,560,000 repository samples plus 115,200 scores. sample_minutes sets
-- the spacing (default 5, the collector's); a wider one gives a lighter seed for trying a script:
--   psql "$conninfo" -v ON_ERROR_STOP=1 -v sample_minutes=60 -f seed.sql
-- The indexes of metric_samples are dropped for the load and built again from their own
-- definitions afterwards, which is several times faster than maintaining them row by row.
\set ON_ERROR_STOP on
\if :{?sample_minutes}
\else
\set sample_minutes 5
\endif
SET maintenance_work_mem = '1GB';
BEGIN;

INSERT INTO repositories (id, name, location, status, hardened, capacity_bytes, used_bytes)
SELECT md5('repo' || r)::uuid, 'repo-' || r, '/srv/backup/repo-' || r, 'active', r % 2 = 0,
       10::bigint << 40, (r::bigint % 10 + 1) << 39
FROM generate_series(10, 99) r;

CREATE TEMP TABLE sample_indexes ON COMMIT DROP AS
SELECT c.relname AS name, pg_get_indexdef(i.indexrelid) AS definition
FROM pg_index i JOIN pg_class c ON c.oid = i.indexrelid
WHERE i.indrelid = 'metric_samples'::regclass AND NOT i.indisprimary;
SELECT format('DROP INDEX %I', name) FROM sample_indexes \gexec

DELETE FROM metric_samples;
-- Repository r fills from 30 % to 80 % of its 10 TiB over the 400 days, with a daily wobble.
INSERT INTO metric_samples (metric_name, subject_type, subject_id, value, unit, measured_at)
SELECT s.metric_name, 'repository', md5('repo' || r)::uuid, s.value, s.unit, t.at
FROM generate_series(0, 400 * 1440 / :sample_minutes - 1) m
CROSS JOIN LATERAL (SELECT date_trunc('minute', now()) - m * (:sample_minutes * interval '1 minute') AS at,
                           m::float8 / (400 * 1440 / :sample_minutes) AS age) t
CROSS JOIN generate_series(0, 99) r
CROSS JOIN LATERAL (SELECT (0.8 - 0.5 * t.age + 0.002 * sin(m + r)) * (r % 10 + 1) / 10 AS share) u
CROSS JOIN LATERAL (VALUES ('repository_used_bytes', u.share * 10995116277760, 'bytes'),
                           ('repository_capacity_bytes', 10995116277760::float8, 'bytes'),
                           ('repository_used_percent', u.share * 100, 'percent')) s(metric_name, value, unit);

INSERT INTO metric_samples (metric_name, subject_type, subject_id, value, unit, measured_at)
SELECT 'security_score', 'system', '00000000-0000-0000-0000-000000000001', 60 + (m / 2016) % 30, 'percent',
       date_trunc('minute', now()) - m * (:sample_minutes * interval '1 minute')
FROM generate_series(0, 400 * 1440 / :sample_minutes - 1) m;

SELECT definition FROM sample_indexes \gexec

-- Every backup checked once, an hour after it completed: nine in ten clean, one in fifty with a
-- finding, one in a hundred not carried out.
INSERT INTO verification_jobs (backup_id, verification_type, status, result, chunks_checked, chunks_missing,
                               chunks_corrupted, bytes_read, started_at, completed_at, error_message, correlation_id,
                               created_at)
SELECT b.id, (ARRAY['manifest', 'chunk_presence', 'chunk_integrity', 'chain'])[1 + n % 4],
       CASE WHEN n % 100 = 1 THEN 'failed' ELSE 'completed' END,
       CASE WHEN n % 100 = 1 THEN 'failed' WHEN n % 50 = 3 THEN 'corrupted' ELSE 'clean' END,
       1000, 0, CASE WHEN n % 50 = 3 AND n % 100 <> 1 THEN 2 ELSE 0 END, 104857600,
       b.completed_at + interval '1 hour', b.completed_at + interval '1 hour 5 minutes',
       CASE WHEN n % 100 = 1 THEN 'Das Repository war nicht erreichbar.' END, gen_random_uuid(),
       b.completed_at + interval '1 hour'
FROM (SELECT id, completed_at, row_number() OVER (ORDER BY id) AS n FROM backups WHERE completed_at IS NOT NULL) b;

-- A restore of every 20th backup, a day after it was taken, into a directory of its own.
INSERT INTO restore_jobs (backup_id, source_type, target_type, target_ref, status, started_at, completed_at,
                          bytes_restored, files_restored, files_skipped, error_code, error_message, correlation_id,
                          created_by, created_at)
SELECT b.id, 'filesystem', 'filesystem', '/wiederherstellung/' || n, s.status,
       b.completed_at + interval '1 day', b.completed_at + interval '1 day' + (5 + n % 40) * interval '1 minute',
       CASE WHEN s.status = 'failed' THEN 0 ELSE 1073741824 END, CASE WHEN s.status = 'failed' THEN 0 ELSE 5000 END,
       CASE WHEN s.status = 'partial_failure' THEN 4 ELSE 0 END,
       CASE s.status WHEN 'failed' THEN 'RESTORE_FAILED' WHEN 'partial_failure' THEN 'PARTIAL_FAILURE' END,
       CASE s.status WHEN 'failed' THEN 'Das Ziel war voll.' END, gen_random_uuid(), md5('user')::uuid,
       b.completed_at + interval '1 day'
FROM (SELECT id, completed_at, row_number() OVER (ORDER BY id) AS n FROM backups WHERE completed_at IS NOT NULL) b
CROSS JOIN LATERAL (SELECT CASE WHEN n % 380 = 0 THEN 'failed' WHEN n % 260 = 0 THEN 'partial_failure'
                                ELSE 'succeeded' END AS status) s
WHERE n % 20 = 0;

COMMIT;
ANALYZE;
