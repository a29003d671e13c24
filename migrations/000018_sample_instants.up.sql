-- The sample charts read, per bucket, every repository's sample at the bucket's newest instant
-- (the collector measures all of them at one instant). With the subject and the value in the
-- time index, and the subjects in order, those reads never visit the table. The index keeps its
-- name and leading columns, so every reader of series by time still finds it.
DROP INDEX IF EXISTS metric_samples_series_time_idx;
CREATE INDEX metric_samples_series_time_idx ON metric_samples (metric_name, measured_at, subject_id) INCLUDE (value);
