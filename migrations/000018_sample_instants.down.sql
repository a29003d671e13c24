DROP INDEX IF EXISTS metric_samples_series_time_idx;
CREATE INDEX metric_samples_series_time_idx ON metric_samples (metric_name, measured_at);
