DROP INDEX IF EXISTS metric_samples_series_time_idx;
DROP INDEX IF EXISTS backup_job_runs_created_idx;
DROP INDEX IF EXISTS backup_job_runs_completed_idx;
DROP INDEX IF EXISTS backup_job_runs_job_finished_idx;
