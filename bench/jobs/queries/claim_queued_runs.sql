BEGIN;
SELECT id, job_id, status, trigger, attempt_number, scheduled_for, started_at, completed_at, bytes_processed, bytes_written, files_processed, files_skipped, COALESCE(error_code, ''), COALESCE(error_message, ''), COALESCE(failure_class, ''), correlation_id, COALESCE(scheduler_instance, ''), created_at FROM backup_job_runs WHERE status = 'queued' AND (scheduled_for IS NULL OR scheduled_for <= now())
  AND job_id IN (SELECT id FROM backup_jobs WHERE status = 'active' AND deleted_at IS NULL)
ORDER BY scheduled_for NULLS FIRST LIMIT 4 FOR UPDATE SKIP LOCKED;
ROLLBACK;
