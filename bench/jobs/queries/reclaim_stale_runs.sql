BEGIN;
UPDATE backup_job_runs SET status = 'failed', completed_at = now(), error_code = 'SCHEDULER_LOST', error_message = 'x', failure_class = 'transient'
WHERE status IN ('queued', 'running')
  AND coalesce(lease_expires_at, heartbeat_at + '5m0s'::interval) < now()
  AND id <> ALL('{}'::uuid[])
RETURNING job_id, started_at;
ROLLBACK;
