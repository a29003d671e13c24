BEGIN;
SELECT j.id, j.next_run_at, j.schedule_config::text FROM backup_jobs j
WHERE j.status = 'active' AND j.deleted_at IS NULL AND j.next_run_at IS NOT NULL AND j.next_run_at <= now()
  AND NOT EXISTS (SELECT 1 FROM backup_job_runs r WHERE r.job_id = j.id AND r.status IN ('queued', 'running'))
ORDER BY j.next_run_at LIMIT 8 FOR UPDATE OF j SKIP LOCKED;
SELECT j.id FROM backup_jobs j
WHERE j.id = ANY(ARRAY(SELECT md5('job' || g)::uuid FROM generate_series(1, 8) g))
  AND EXISTS (SELECT 1 FROM backup_job_runs r WHERE r.job_id = j.id AND r.status IN ('queued', 'running')
              AND r.trigger = 'schedule' AND r.scheduled_for = j.next_run_at);
ROLLBACK;
