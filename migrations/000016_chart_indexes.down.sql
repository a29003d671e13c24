DROP INDEX IF EXISTS audit_events_denied_idx;
DROP INDEX IF EXISTS backup_job_runs_completed_idx;
CREATE INDEX backup_job_runs_completed_idx ON backup_job_runs (completed_at);
DROP INDEX IF EXISTS metric_samples_series_idx;
CREATE INDEX metric_samples_series_idx ON metric_samples (metric_name, subject_id, measured_at DESC);
DROP INDEX IF EXISTS backups_complete_idx;
