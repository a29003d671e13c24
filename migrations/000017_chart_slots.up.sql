-- Running totals per minute and per hour of what the run, deduplication and verification charts
-- add up, kept current by triggers in the same transaction as the change of the row. A chart over
-- a month then reads a few hundred totals, and only the rows in the pieces of a bucket that do not
-- fill a whole minute come from the event tables themselves. Sums of seconds and bytes are NUMERIC,
-- so that totals added up in any order give exactly the sums the event rows give.
--
-- Slots are aligned to UTC (date_bin with a UTC origin), whatever the session's time zone.
-- The file can run again: tables, functions and triggers are replaced and the totals rebuilt
-- from the event tables while their writers wait.

CREATE TABLE IF NOT EXISTS backup_run_chart_slots (
    span_seconds    INTEGER     NOT NULL,
    slot_start      TIMESTAMPTZ NOT NULL,
    succeeded       BIGINT      NOT NULL DEFAULT 0,
    partial_failure BIGINT      NOT NULL DEFAULT 0,
    failed          BIGINT      NOT NULL DEFAULT 0,
    finished        BIGINT      NOT NULL DEFAULT 0,
    bytes_processed NUMERIC     NOT NULL DEFAULT 0,
    bytes_written   NUMERIC     NOT NULL DEFAULT 0,
    timed           BIGINT      NOT NULL DEFAULT 0,
    timed_seconds   NUMERIC     NOT NULL DEFAULT 0,
    rated           BIGINT      NOT NULL DEFAULT 0,
    rated_bytes     NUMERIC     NOT NULL DEFAULT 0,
    rated_seconds   NUMERIC     NOT NULL DEFAULT 0,
    PRIMARY KEY (span_seconds, slot_start)
);

CREATE TABLE IF NOT EXISTS backup_savings_chart_slots (
    span_seconds  INTEGER     NOT NULL,
    slot_start    TIMESTAMPTZ NOT NULL,
    backups       BIGINT      NOT NULL DEFAULT 0,
    unique_bytes  NUMERIC     NOT NULL DEFAULT 0,
    logical_bytes NUMERIC     NOT NULL DEFAULT 0,
    PRIMARY KEY (span_seconds, slot_start)
);

CREATE TABLE IF NOT EXISTS verification_chart_slots (
    span_seconds INTEGER     NOT NULL,
    slot_start   TIMESTAMPTZ NOT NULL,
    jobs         BIGINT      NOT NULL DEFAULT 0,
    clean        BIGINT      NOT NULL DEFAULT 0,
    finding      BIGINT      NOT NULL DEFAULT 0,
    failed       BIGINT      NOT NULL DEFAULT 0,
    PRIMARY KEY (span_seconds, slot_start)
);

-- The seconds beside bucket edges are read from the event tables by completion time; the
-- verification jobs had no index for it.
CREATE INDEX IF NOT EXISTS verification_jobs_completed_idx ON verification_jobs (completed_at) INCLUDE (status, result);

-- The upsert that adds the signed rows of SOURCE (a query with a column "sign" beside the table's
-- columns) to the totals; slots whose change is zero are not written at all, so an update of
-- columns the charts do not read locks no total.
CREATE OR REPLACE FUNCTION backup_run_chart_slots_upsert(source TEXT) RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $fn$
SELECT format($q$
INSERT INTO backup_run_chart_slots AS t (span_seconds, slot_start, succeeded, partial_failure, failed, finished,
    bytes_processed, bytes_written, timed, timed_seconds, rated, rated_bytes, rated_seconds)
SELECT span, slot, sum(sign * succeeded), sum(sign * partial_failure), sum(sign * failed), sum(sign * finished),
       sum(sign * bytes_processed), sum(sign * bytes_written), sum(sign * timed), sum(sign * timed_seconds),
       sum(sign * rated), sum(sign * rated_bytes), sum(sign * rated_seconds)
FROM (
    SELECT r.sign, sp.span, date_bin(make_interval(secs => sp.span), r.completed_at, TIMESTAMPTZ '2000-01-01 00:00:00+00') AS slot,
           (r.status = 'succeeded')::int AS succeeded, (r.status = 'partial_failure')::int AS partial_failure,
           (r.status = 'failed')::int AS failed, c.finished::int AS finished,
           CASE WHEN c.finished THEN r.bytes_processed ELSE 0 END::numeric AS bytes_processed,
           CASE WHEN c.finished THEN r.bytes_written ELSE 0 END::numeric AS bytes_written,
           c.timed::int AS timed,
           CASE WHEN c.timed THEN extract(epoch FROM r.completed_at - r.started_at) ELSE 0 END AS timed_seconds,
           c.rated::int AS rated,
           CASE WHEN c.rated THEN r.bytes_processed ELSE 0 END::numeric AS rated_bytes,
           CASE WHEN c.rated THEN extract(epoch FROM r.completed_at - r.started_at) ELSE 0 END AS rated_seconds
    FROM (%s) r
    CROSS JOIN (VALUES (60), (3600)) sp(span)
    CROSS JOIN LATERAL (SELECT r.status IN ('succeeded', 'partial_failure') AS finished,
                               r.status IN ('succeeded', 'partial_failure') AND r.started_at IS NOT NULL AS timed,
                               r.status IN ('succeeded', 'partial_failure') AND r.started_at IS NOT NULL
                                 AND r.completed_at - r.started_at >= interval '1 second'
                                 AND r.bytes_processed > 0 AS rated) c
    WHERE r.completed_at IS NOT NULL AND r.status IN ('succeeded', 'partial_failure', 'failed')
) d
GROUP BY span, slot
HAVING sum(sign * succeeded) <> 0 OR sum(sign * partial_failure) <> 0 OR sum(sign * failed) <> 0
    OR sum(sign * bytes_processed) <> 0 OR sum(sign * bytes_written) <> 0 OR sum(sign * timed) <> 0
    OR sum(sign * timed_seconds) <> 0 OR sum(sign * rated) <> 0 OR sum(sign * rated_bytes) <> 0
    OR sum(sign * rated_seconds) <> 0
ORDER BY span, slot
ON CONFLICT (span_seconds, slot_start) DO UPDATE SET
    succeeded = t.succeeded + EXCLUDED.succeeded, partial_failure = t.partial_failure + EXCLUDED.partial_failure,
    failed = t.failed + EXCLUDED.failed, finished = t.finished + EXCLUDED.finished,
    bytes_processed = t.bytes_processed + EXCLUDED.bytes_processed,
    bytes_written = t.bytes_written + EXCLUDED.bytes_written, timed = t.timed + EXCLUDED.timed,
    timed_seconds = t.timed_seconds + EXCLUDED.timed_seconds, rated = t.rated + EXCLUDED.rated,
    rated_bytes = t.rated_bytes + EXCLUDED.rated_bytes, rated_seconds = t.rated_seconds + EXCLUDED.rated_seconds
$q$, source)
$fn$;

CREATE OR REPLACE FUNCTION backup_savings_chart_slots_upsert(source TEXT) RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $fn$
SELECT format($q$
INSERT INTO backup_savings_chart_slots AS t (span_seconds, slot_start, backups, unique_bytes, logical_bytes)
SELECT sp.span, date_bin(make_interval(secs => sp.span), b.completed_at, TIMESTAMPTZ '2000-01-01 00:00:00+00') AS slot,
       sum(b.sign), sum(b.sign * b.unique_bytes::numeric), sum(b.sign * b.logical_bytes::numeric)
FROM (%s) b
CROSS JOIN (VALUES (60), (3600)) sp(span)
WHERE b.status = 'complete' AND b.deleted_at IS NULL AND b.completed_at IS NOT NULL AND b.logical_bytes > 0
  AND b.unique_bytes IS NOT NULL
GROUP BY 1, 2
HAVING sum(b.sign) <> 0 OR sum(b.sign * b.unique_bytes::numeric) <> 0 OR sum(b.sign * b.logical_bytes::numeric) <> 0
ORDER BY 1, 2
ON CONFLICT (span_seconds, slot_start) DO UPDATE SET
    backups = t.backups + EXCLUDED.backups, unique_bytes = t.unique_bytes + EXCLUDED.unique_bytes,
    logical_bytes = t.logical_bytes + EXCLUDED.logical_bytes
$q$, source)
$fn$;

CREATE OR REPLACE FUNCTION verification_chart_slots_upsert(source TEXT) RETURNS TEXT
LANGUAGE sql IMMUTABLE AS $fn$
SELECT format($q$
INSERT INTO verification_chart_slots AS t (span_seconds, slot_start, jobs, clean, finding, failed)
SELECT sp.span, date_bin(make_interval(secs => sp.span), v.completed_at, TIMESTAMPTZ '2000-01-01 00:00:00+00') AS slot,
       sum(v.sign), sum(v.sign * (v.result = 'clean' IS TRUE)::int),
       sum(v.sign * (v.result IN ('corrupted', 'incomplete') IS TRUE)::int), sum(v.sign * (v.status = 'failed')::int)
FROM (%s) v
CROSS JOIN (VALUES (60), (3600)) sp(span)
WHERE v.completed_at IS NOT NULL
GROUP BY 1, 2
HAVING sum(v.sign) <> 0 OR sum(v.sign * (v.result = 'clean' IS TRUE)::int) <> 0
    OR sum(v.sign * (v.result IN ('corrupted', 'incomplete') IS TRUE)::int) <> 0 OR sum(v.sign * (v.status = 'failed')::int) <> 0
ORDER BY 1, 2
ON CONFLICT (span_seconds, slot_start) DO UPDATE SET
    jobs = t.jobs + EXCLUDED.jobs, clean = t.clean + EXCLUDED.clean, finding = t.finding + EXCLUDED.finding,
    failed = t.failed + EXCLUDED.failed
$q$, source)
$fn$;

-- One trigger function for all three tables: the old rows count negative, the new ones positive.
-- Inserts and deletes run once per statement over the transition tables, which only this function
-- sees, so it runs the upsert itself. Updates run per row and only when a column that the totals
-- read has changed on a finished row (the WHEN of their triggers), so that progress, heartbeat and
-- score updates cost nothing here.
CREATE OR REPLACE FUNCTION chart_slots_track() RETURNS trigger
LANGUAGE plpgsql AS $fn$
DECLARE
    source TEXT;
    upsert TEXT;
BEGIN
    IF TG_LEVEL = 'ROW' THEN
        source := 'SELECT -1 AS sign, ($1).* UNION ALL SELECT 1 AS sign, ($2).*';
    ELSIF TG_OP = 'INSERT' THEN
        source := 'SELECT 1 AS sign, * FROM chart_new_rows';
    ELSE
        source := 'SELECT -1 AS sign, * FROM chart_old_rows';
    END IF;
    IF TG_TABLE_NAME = 'backup_job_runs' THEN
        upsert := backup_run_chart_slots_upsert(source);
    ELSIF TG_TABLE_NAME = 'backups' THEN
        upsert := backup_savings_chart_slots_upsert(source);
    ELSE
        upsert := verification_chart_slots_upsert(source);
    END IF;
    IF TG_LEVEL = 'ROW' THEN
        EXECUTE upsert USING OLD, NEW;
        RETURN NULL;
    END IF;
    EXECUTE upsert;
    RETURN NULL;
END
$fn$;

CREATE OR REPLACE TRIGGER backup_job_runs_chart_slots_insert AFTER INSERT ON backup_job_runs
    REFERENCING NEW TABLE AS chart_new_rows FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER backup_job_runs_chart_slots_update
    AFTER UPDATE OF status, started_at, completed_at, bytes_processed, bytes_written ON backup_job_runs FOR EACH ROW
    WHEN ((OLD.completed_at IS NOT NULL OR NEW.completed_at IS NOT NULL)
          AND (OLD.status, OLD.started_at, OLD.completed_at, OLD.bytes_processed, OLD.bytes_written)
              IS DISTINCT FROM (NEW.status, NEW.started_at, NEW.completed_at, NEW.bytes_processed, NEW.bytes_written))
    EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER backup_job_runs_chart_slots_delete AFTER DELETE ON backup_job_runs
    REFERENCING OLD TABLE AS chart_old_rows FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();

CREATE OR REPLACE TRIGGER backups_chart_slots_insert AFTER INSERT ON backups
    REFERENCING NEW TABLE AS chart_new_rows FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER backups_chart_slots_update
    AFTER UPDATE OF status, deleted_at, completed_at, logical_bytes, unique_bytes ON backups FOR EACH ROW
    WHEN ((OLD.completed_at IS NOT NULL OR NEW.completed_at IS NOT NULL)
          AND (OLD.status, OLD.deleted_at, OLD.completed_at, OLD.logical_bytes, OLD.unique_bytes)
              IS DISTINCT FROM (NEW.status, NEW.deleted_at, NEW.completed_at, NEW.logical_bytes, NEW.unique_bytes))
    EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER backups_chart_slots_delete AFTER DELETE ON backups
    REFERENCING OLD TABLE AS chart_old_rows FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();

CREATE OR REPLACE TRIGGER verification_jobs_chart_slots_insert AFTER INSERT ON verification_jobs
    REFERENCING NEW TABLE AS chart_new_rows FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER verification_jobs_chart_slots_update
    AFTER UPDATE OF status, result, completed_at ON verification_jobs FOR EACH ROW
    WHEN ((OLD.completed_at IS NOT NULL OR NEW.completed_at IS NOT NULL)
          AND (OLD.status, OLD.result, OLD.completed_at) IS DISTINCT FROM (NEW.status, NEW.result, NEW.completed_at))
    EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER verification_jobs_chart_slots_delete AFTER DELETE ON verification_jobs
    REFERENCING OLD TABLE AS chart_old_rows FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();

-- TRUNCATE fires no row trigger; the totals of a truncated table go with it.
CREATE OR REPLACE FUNCTION chart_slots_truncate() RETURNS trigger
LANGUAGE plpgsql AS $fn$
BEGIN
    IF TG_TABLE_NAME = 'backup_job_runs' THEN
        DELETE FROM backup_run_chart_slots;
    ELSIF TG_TABLE_NAME = 'backups' THEN
        DELETE FROM backup_savings_chart_slots;
    ELSE
        DELETE FROM verification_chart_slots;
    END IF;
    RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER backup_job_runs_chart_slots_truncate AFTER TRUNCATE ON backup_job_runs
    FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_truncate();
CREATE OR REPLACE TRIGGER backups_chart_slots_truncate AFTER TRUNCATE ON backups
    FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_truncate();
CREATE OR REPLACE TRIGGER verification_jobs_chart_slots_truncate AFTER TRUNCATE ON verification_jobs
    FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_truncate();

-- Backfill: the writers wait until the totals of the rows that exist now are in place.
LOCK TABLE backup_job_runs, backups, verification_jobs IN SHARE MODE;
DELETE FROM backup_run_chart_slots;
DELETE FROM backup_savings_chart_slots;
DELETE FROM verification_chart_slots;
DO $$
BEGIN
    EXECUTE backup_run_chart_slots_upsert('SELECT 1 AS sign, * FROM backup_job_runs');
    EXECUTE backup_savings_chart_slots_upsert('SELECT 1 AS sign, * FROM backups');
    EXECUTE verification_chart_slots_upsert('SELECT 1 AS sign, * FROM verification_jobs');
END
$$;
