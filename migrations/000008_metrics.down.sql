ALTER TABLE IF EXISTS repositories DROP COLUMN IF EXISTS metrics_collected_at;
DROP TABLE IF EXISTS metric_samples;
