-- Seeds a migrated database with the volume the job store must serve: 10 repositories, 1,000 jobs
-- with one source each, 1,000,000 runs (1,000 per job, one every 6 hours back from now) and
-- 100,000 backups, 50 agents and 1,000,000 agent tasks (one per run). Identifiers are derived from
-- numbers (md5(...)::uuid) so that the read script can address a job without looking it up. Run
-- once on an empty migrated database:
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

-- One backup task per run, for the job's source, on agent-(j / 20): each agent serves 20
-- neighbouring jobs, so the 40 running runs fall on 40 different agents. The tasks of 20 running
-- runs (every 50th job) are running, those of the other active runs still pending. Running tasks
-- beat a day ahead, so that they stay alive (as an agent beating every few seconds keeps them)
-- through the benchmarks that follow the seed. Of the rest 5 % failed with the agent's codes and
-- 0.5 % as AGENT_LOST, all of those at least five runs back (older than a day), so that the
-- reclaim of the job loop finds nothing to do; the others succeeded. Task outcomes do not follow
-- the runs' outcomes.
INSERT INTO agent_tasks (id, agent_id, job_run_id, job_source_id, task_type, status, task_payload, bytes_processed,
                         bytes_written, files_processed, files_skipped, backup_id_in_repository, error_code,
                         error_message, failure_class, heartbeat_at, claimed_at, started_at, completed_at, created_at)
SELECT md5('task' || j || '-' || k)::uuid, a.id, md5('run' || j || '-' || k)::uuid, src.id, 'backup', s.status,
       jsonb_build_object('backup_id', 'run-' || md5('run' || j || '-' || k)::uuid,
                          'repository_path', '/srv/backup/repo-' || (j % 10)),
       CASE WHEN s.status = 'succeeded' THEN 1073741824 ELSE 0 END,
       CASE WHEN s.status = 'succeeded' THEN 104857600 ELSE 0 END,
       CASE WHEN s.status = 'succeeded' THEN 5000 ELSE 0 END, 0,
       CASE WHEN s.status = 'succeeded' THEN 'run-' || md5('run' || j || '-' || k)::uuid || '-daten' END,
       s.error_code,
       CASE s.error_code WHEN 'AGENT_LOST' THEN 'Der Agent hat sich nicht mehr gemeldet.'
                         WHEN 'AGENT_BACKUP_FAILED' THEN 'Die Quelle war nicht lesbar.'
                         WHEN 'REPOSITORY_UNREACHABLE' THEN 'Das Repository war nicht erreichbar.' END,
       CASE WHEN s.error_code = 'AGENT_BACKUP_FAILED' THEN 'permanent' WHEN s.error_code IS NOT NULL THEN 'transient' END,
       CASE WHEN s.status = 'running' THEN now() + interval '1 day'
            WHEN s.status <> 'pending' THEN t.planned + interval '19 minutes' END,
       CASE WHEN s.status <> 'pending' THEN t.planned END, CASE WHEN s.status <> 'pending' THEN t.planned END,
       CASE WHEN s.status NOT IN ('pending', 'running') THEN t.planned + interval '20 minutes' END, t.planned
FROM generate_series(0, 999) j
CROSS JOIN generate_series(0, 999) k
CROSS JOIN LATERAL (SELECT now() - k * interval '6 hours' AS planned) t
JOIN agents a ON a.name = 'agent-' || (j / 20)
JOIN backup_job_sources src ON src.job_id = md5('job' || j)::uuid
CROSS JOIN LATERAL (SELECT CASE
    WHEN k = 0 AND j % 50 = 0 THEN 'running'
    WHEN k = 0 AND (j % 25 = 0 OR j % 40 = 1) THEN 'pending'
    WHEN (j + k) % 20 = 3 OR (k >= 5 AND (j + k) % 200 = 7) THEN 'failed'
    ELSE 'succeeded' END AS status) s0
CROSS JOIN LATERAL (SELECT s0.status, CASE
    WHEN s0.status <> 'failed' THEN NULL
    WHEN (j + k) % 200 = 7 THEN 'AGENT_LOST'
    WHEN (j + k) / 20 % 2 = 0 THEN 'AGENT_BACKUP_FAILED'
    ELSE 'REPOSITORY_UNREACHABLE' END AS error_code) s;

COMMIT;
ANALYZE;
