-- Seeds a migrated database with the volume the job store must serve: 10 repositories, 1,000 jobs
-- with one source each, 1,000,000 runs (1,000 per job, one every 6 hours back from now) and
-- 100,000 backups. Identifiers are derived from numbers (md5(...)::uuid) so that the read script
-- can address a job without looking it up. Run once on an empty migrated database:
--   psql "$conninfo" -v ON_ERROR_STOP=1 -f seed.sql
\set ON_ERROR_STOP on
BEGIN;

INSERT INTO repositories (id, name, location, status, hardened, capacity_bytes, used_bytes)
SELECT md5('repo' || r)::uuid, 'repo-' || r, '/srv/backup/repo-' || r,
       CASE WHEN r = 9 THEN 'read_only' ELSE 'active' END, r % 2 = 0, 10::bigint << 40, (r::bigint + 1) << 39
FROM generate_series(0, 9) r;

INSERT INTO users (id, username) VALUES (md5('user')::uuid, 'seed-operator');

-- Every tenth job is paused, every hundredth deleted; half declare a recovery point objective.
INSERT INTO backup_jobs (id, name, status, schedule_type, schedule_config, repository_id, rpo_seconds, retry_policy,
                         next_run_at, last_outcome, last_run_at, created_by, deleted_at)
SELECT md5('job' || j)::uuid, 'job-' || lpad(j::text, 4, '0'),
       CASE WHEN j % 100 = 0 THEN 'disabled' WHEN j % 10 = 0 THEN 'paused' ELSE 'active' END,
       'interval', '{"type":"interval","interval":21600000000000}', md5('repo' || (j % 10))::uuid,
       CASE WHEN j % 2 = 0 THEN 86400 END,
       '{"maximum_attempts":3,"initial_delay":30000000000,"maximum_delay":900000000000,"jitter_fraction":0.2}',
       now() + (j % 360) * interval '1 minute' - interval '3 hours',
       (ARRAY['succeeded', 'succeeded', 'succeeded', 'partial_failure', 'failed'])[1 + j % 5],
       now() - interval '6 hours', md5('user')::uuid, CASE WHEN j % 100 = 0 THEN now() END
FROM generate_series(0, 999) j;

INSERT INTO backup_job_sources (job_id, source_type, source_id, include_patterns)
SELECT md5('job' || j)::uuid, 'filesystem', '/daten/' || j, '["*"]' FROM generate_series(0, 999) j;

-- Run k of job j started k*6 hours ago; the newest run of every 25th job is still running and of
-- every 40th job queued (at most one active run per job).
INSERT INTO backup_job_runs (id, job_id, status, trigger, scheduled_for, started_at, completed_at, bytes_processed,
                             bytes_written, throughput_bps, files_processed, files_skipped, error_code, error_message,
                             failure_class, correlation_id, scheduler_instance, heartbeat_at, created_at)
SELECT md5('run' || j || '-' || k)::uuid, md5('job' || j)::uuid, s.status,
       CASE WHEN k % 17 = 0 THEN 'manual' ELSE 'schedule' END,
       t.planned, CASE WHEN s.status <> 'queued' THEN t.planned END,
       CASE WHEN s.status NOT IN ('queued', 'running') THEN t.planned + interval '20 minutes' END,
       1073741824, 104857600, 894784, 5000, CASE WHEN s.status = 'partial_failure' THEN 3 ELSE 0 END,
       CASE s.status WHEN 'failed' THEN 'EXECUTION_FAILED' WHEN 'partial_failure' THEN 'PARTIAL_FAILURE' END,
       CASE s.status WHEN 'failed' THEN 'Die Quelle war nicht lesbar.' END,
       CASE s.status WHEN 'failed' THEN 'permanent' END,
       gen_random_uuid(), 'control-seed', t.planned + interval '19 minutes', t.planned
FROM generate_series(0, 999) j
CROSS JOIN generate_series(0, 999) k
CROSS JOIN LATERAL (SELECT now() - k * interval '6 hours' AS planned) t
CROSS JOIN LATERAL (SELECT CASE
    WHEN k = 0 AND j % 25 = 0 THEN 'running'
    WHEN k = 0 AND j % 40 = 1 THEN 'queued'
    WHEN (j + k) % 53 = 0 THEN 'failed'
    WHEN (j + k) % 31 = 0 THEN 'partial_failure'
    WHEN (j + k) % 97 = 0 THEN 'cancelled'
    ELSE 'succeeded' END AS status) s;

INSERT INTO backup_chains (id, source_reference, repository_id)
SELECT md5('chain' || j)::uuid, 'filesystem:/daten/' || j, md5('repo' || (j % 10))::uuid FROM generate_series(0, 999) j;

-- 100 backups per job, from its newest 100 succeeded-or-not runs, one full then incrementals.
INSERT INTO backups (id, job_run_id, chain_id, repository_id, parent_backup_id, backup_id_in_repository, backup_type,
                     status, manifest_ref, logical_bytes, unique_bytes, encrypted_bytes, encrypted, started_at,
                     completed_at, created_at, classification, last_verified_at, last_restore_test_at, assurance_score,
                     immutable_until, legal_hold, legal_hold_reason, deleted_at, deletion_reason,
                     incompressible_chunks, new_chunk_count, changed_file_count, deleted_file_count)
SELECT md5('backup' || j || '-' || k)::uuid, md5('run' || j || '-' || k)::uuid, md5('chain' || j)::uuid,
       md5('repo' || (j % 10))::uuid, NULL, 'run-' || md5('run' || j || '-' || k)::uuid || '-daten',
       'full', CASE WHEN k % 50 = 7 THEN 'incomplete' ELSE 'complete' END, 'manifests/' || j || '-' || k,
       1073741824, 104857600, 104857600, true, now() - k * interval '6 hours', now() - k * interval '6 hours' + interval '20 minutes',
       now() - k * interval '6 hours' + interval '20 minutes',
       (ARRAY[NULL, 'successful', 'verified', 'recoverable', 'corrupted', 'failed'])[1 + (j + k) % 6],
       CASE WHEN (j + k) % 6 IN (2, 3) THEN now() - interval '1 day' END,
       CASE WHEN (j + k) % 6 = 3 THEN now() - interval '1 day' END,
       CASE WHEN (j + k) % 6 >= 2 THEN (j + k) % 101 END,
       CASE WHEN k % 10 = 0 THEN now() + interval '30 days' END,
       k % 100 = 3, CASE WHEN k % 100 = 3 THEN 'Rechtsstreit' END,
       CASE WHEN k % 33 = 32 THEN now() - interval '1 hour' END, CASE WHEN k % 33 = 32 THEN 'Aufbewahrung' END,
       0, 10, 100, 0
FROM generate_series(0, 999) j CROSS JOIN generate_series(1, 100) k;

INSERT INTO agents (name, platform, status)
SELECT 'agent-' || a, 'linux', CASE WHEN a % 7 = 0 THEN 'disabled' ELSE 'active' END FROM generate_series(0, 49) a;

COMMIT;
ANALYZE;
