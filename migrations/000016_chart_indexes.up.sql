-- Indexes for the charts over long histories. The age of the newest recovery point is looked up
-- once per bucket as the newest complete backup before it; without an index on completion time
-- every lookup reads the whole backups table. The samples charts probe each repository's newest
-- sample per bucket; with the value in the series index the probe never visits the table.
--
-- The run charts and the security inspection aggregate a month of runs or every restore point
-- per request; with the columns they read in the index they scan it alone instead of the much
-- wider rows. The inspection's count of recent refusals has a small index of its own.

CREATE INDEX backups_complete_idx ON backups (completed_at)
  INCLUDE (legal_hold, immutable_until, encrypted_bytes, logical_bytes, unique_bytes)
  WHERE status = 'complete' AND deleted_at IS NULL;
DROP INDEX metric_samples_series_idx;
CREATE INDEX metric_samples_series_idx ON metric_samples (metric_name, subject_id, measured_at DESC) INCLUDE (value);
DROP INDEX backup_job_runs_completed_idx;
CREATE INDEX backup_job_runs_completed_idx ON backup_job_runs (completed_at)
  INCLUDE (status, started_at, bytes_processed, bytes_written);
CREATE INDEX audit_events_denied_idx ON audit_events (created_at) WHERE result = 'denied';
