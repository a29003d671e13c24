-- Indexes for the alert rules, charts and reports. The run rules look up each job's latest
-- finished runs; charts and reports cut runs by completion or creation time and samples by
-- series and time. Without them each of these reads the whole runs table on every pass.

CREATE INDEX backup_job_runs_job_finished_idx ON backup_job_runs (job_id, completed_at DESC)
  WHERE status IN ('succeeded', 'partial_failure', 'failed');
CREATE INDEX backup_job_runs_completed_idx ON backup_job_runs (completed_at);
CREATE INDEX backup_job_runs_created_idx ON backup_job_runs (created_at);
CREATE INDEX metric_samples_series_time_idx ON metric_samples (metric_name, measured_at);
