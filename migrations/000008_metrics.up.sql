-- Only snapshots that nothing else remembers (a repository's occupancy has no memory of
-- yesterday). Everything else is aggregated at query time from the event tables: two sources
-- for the same statement drift apart unnoticed.
CREATE TABLE metric_samples (
    -- A running number: the series is only appended to and read by time windows.
    id           BIGSERIAL        PRIMARY KEY,
    metric_name  TEXT             NOT NULL,
    subject_type TEXT             NOT NULL,
    subject_id   UUID             NOT NULL,
    value        DOUBLE PRECISION NOT NULL,
    unit         TEXT             NOT NULL,
    measured_at  TIMESTAMPTZ      NOT NULL DEFAULT now(),
    -- NaN = NaN holds in PostgreSQL, so NaN needs its own inequality; one NaN or infinity
    -- would turn every sum and average of the series into NaN without an error.
    CONSTRAINT metric_samples_value_finite CHECK (
        value <> 'NaN'::float8 AND value <> 'Infinity'::float8 AND value <> '-Infinity'::float8)
);

CREATE INDEX metric_samples_series_idx ON metric_samples (metric_name, subject_id, measured_at DESC);
CREATE INDEX metric_samples_age_idx ON metric_samples (measured_at);
-- Two instances collecting at the same instant would otherwise falsify every sum.
CREATE UNIQUE INDEX metric_samples_unique_idx ON metric_samples (metric_name, subject_id, measured_at);

-- Separate from last_checked_at: a repository can be reachable without its fill level recorded.
ALTER TABLE repositories ADD COLUMN metrics_collected_at TIMESTAMPTZ;
