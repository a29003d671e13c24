DROP INDEX IF EXISTS metric_samples_series_idx;
CREATE INDEX metric_samples_series_idx ON metric_samples (metric_name, subject_id, measured_at DESC);
DROP INDEX IF EXISTS backups_complete_idx;
