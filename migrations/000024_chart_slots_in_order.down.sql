-- The chart totals' update triggers as migration 17 defined them: once per row, with the columns
-- and the condition under which they run.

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

CREATE OR REPLACE TRIGGER backup_job_runs_chart_slots_update
    AFTER UPDATE OF status, started_at, completed_at, bytes_processed, bytes_written ON backup_job_runs FOR EACH ROW
    WHEN ((OLD.completed_at IS NOT NULL OR NEW.completed_at IS NOT NULL)
          AND (OLD.status, OLD.started_at, OLD.completed_at, OLD.bytes_processed, OLD.bytes_written)
              IS DISTINCT FROM (NEW.status, NEW.started_at, NEW.completed_at, NEW.bytes_processed, NEW.bytes_written))
    EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER backups_chart_slots_update
    AFTER UPDATE OF status, deleted_at, completed_at, logical_bytes, unique_bytes ON backups FOR EACH ROW
    WHEN ((OLD.completed_at IS NOT NULL OR NEW.completed_at IS NOT NULL)
          AND (OLD.status, OLD.deleted_at, OLD.completed_at, OLD.logical_bytes, OLD.unique_bytes)
              IS DISTINCT FROM (NEW.status, NEW.deleted_at, NEW.completed_at, NEW.logical_bytes, NEW.unique_bytes))
    EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER verification_jobs_chart_slots_update
    AFTER UPDATE OF status, result, completed_at ON verification_jobs FOR EACH ROW
    WHEN ((OLD.completed_at IS NOT NULL OR NEW.completed_at IS NOT NULL)
          AND (OLD.status, OLD.result, OLD.completed_at) IS DISTINCT FROM (NEW.status, NEW.result, NEW.completed_at))
    EXECUTE FUNCTION chart_slots_track();
