-- Extends the seed of bench/jobs (1,000 jobs, 1,000,000 runs, 100,000 backups) with what the
-- assurance score reads besides: recovery time objectives on half the jobs, the measured duration
-- of every restore test, and a history of verification jobs (a chunk check for every verified,
-- recoverable or corrupted backup, a restore test for every recoverable one). Run once after
-- bench/jobs/seed.sql:
--   psql "$conninfo" -v ON_ERROR_STOP=1 -f seed.sql
\set ON_ERROR_STOP on
BEGIN;

UPDATE backup_jobs SET rto_seconds = 14400 WHERE rpo_seconds IS NOT NULL;

UPDATE backups SET last_restore_test_duration_seconds = 600 + (logical_bytes % 1800)
WHERE last_restore_test_at IS NOT NULL;

INSERT INTO verification_jobs (backup_id, verification_type, status, result, chunks_checked, chunks_missing,
                               chunks_corrupted, bytes_read, started_at, completed_at, correlation_id,
                               scheduler_instance, created_at)
SELECT b.id, 'chunk_integrity', 'completed', CASE WHEN b.classification = 'corrupted' THEN 'corrupted' ELSE 'clean' END,
       2500, 0, CASE WHEN b.classification = 'corrupted' THEN 3 ELSE 0 END, 104857600,
       now() - interval '1 day', now() - interval '1 day' + interval '90 seconds', gen_random_uuid(), 'verification-seed',
       now() - interval '1 day'
FROM backups b WHERE b.classification IN ('verified', 'recoverable', 'corrupted');

INSERT INTO verification_jobs (backup_id, verification_type, status, result, chunks_checked, bytes_read, started_at,
                               completed_at, correlation_id, scheduler_instance, created_at)
SELECT b.id, 'restore_test', 'completed', 'clean', 2500, 1073741824, b.last_restore_test_at,
       b.last_restore_test_at + b.last_restore_test_duration_seconds * interval '1 second', gen_random_uuid(),
       'verification-seed', b.last_restore_test_at
FROM backups b WHERE b.classification = 'recoverable';

COMMIT;
ANALYZE;
