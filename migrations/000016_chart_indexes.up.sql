-- Indexes for the charts over long histories. The age of the newest recovery point is looked up
-- once per bucket as the newest complete backup before it; without an index on completion time
-- every lookup reads the whole backups table. The samples charts probe each repository's newest
-- sample per bucket; with the value in the series index the probe never visits the table.

CREATE INDEX backups_complete_idx ON backups (completed_at) WHERE status = 'complete' AND deleted_at IS NULL;
DROP INDEX metric_samples_series_idx;
CREATE INDEX metric_samples_series_idx ON metric_samples (metric_name, subject_id, measured_at DESC) INCLUDE (value);
