BEGIN;
UPDATE backup_job_runs SET status = 'failed', completed_at = now(), error_code = 'SCHEDULER_LOST', error_message = 'x', failure_class = 'transient'
WHERE status IN ('queued', 'running') AND heartbeat_at IS NOT NULL AND heartbeat_at < now() - '5m0s'::interval
RETURNING job_id, started_at;
ROLLBACK;
