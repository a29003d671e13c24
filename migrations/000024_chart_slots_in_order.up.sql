-- The chart totals were kept by update triggers that ran once per row, so a statement that changed
-- several rows took their slots in the order of its rows: two statements (two retentions marking
-- the backups of two repositories) could take shared minute and hour slots in opposite orders and
-- deadlock. The update triggers now run once per statement over transition tables, like those of
-- inserts and deletes, and each upsert writes its slots sorted by (span_seconds, slot_start), so
-- every statement takes the slots it changes in that one order.
--
-- A trigger with transition tables takes neither a column list nor a WHEN condition: the function
-- leaves out statements that changed no finished row, and the upsert still writes no slot whose
-- change is zero, so progress, heartbeat and score updates lock no total.

CREATE OR REPLACE FUNCTION chart_slots_track() RETURNS trigger
LANGUAGE plpgsql AS $fn$
DECLARE
    source TEXT;
    upsert TEXT;
BEGIN
    IF TG_OP = 'INSERT' THEN
        source := 'SELECT 1 AS sign, * FROM chart_new_rows';
    ELSIF TG_OP = 'DELETE' THEN
        source := 'SELECT -1 AS sign, * FROM chart_old_rows';
    ELSE
        IF NOT EXISTS (SELECT 1 FROM chart_old_rows WHERE completed_at IS NOT NULL)
           AND NOT EXISTS (SELECT 1 FROM chart_new_rows WHERE completed_at IS NOT NULL) THEN
            RETURN NULL;
        END IF;
        source := 'SELECT -1 AS sign, * FROM chart_old_rows UNION ALL SELECT 1 AS sign, * FROM chart_new_rows';
    END IF;
    IF TG_TABLE_NAME = 'backup_job_runs' THEN
        upsert := backup_run_chart_slots_upsert(source);
    ELSIF TG_TABLE_NAME = 'backups' THEN
        upsert := backup_savings_chart_slots_upsert(source);
    ELSE
        upsert := verification_chart_slots_upsert(source);
    END IF;
    EXECUTE upsert;
    RETURN NULL;
END
$fn$;

CREATE OR REPLACE TRIGGER backup_job_runs_chart_slots_update AFTER UPDATE ON backup_job_runs
    REFERENCING OLD TABLE AS chart_old_rows NEW TABLE AS chart_new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER backups_chart_slots_update AFTER UPDATE ON backups
    REFERENCING OLD TABLE AS chart_old_rows NEW TABLE AS chart_new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();
CREATE OR REPLACE TRIGGER verification_jobs_chart_slots_update AFTER UPDATE ON verification_jobs
    REFERENCING OLD TABLE AS chart_old_rows NEW TABLE AS chart_new_rows
    FOR EACH STATEMENT EXECUTE FUNCTION chart_slots_track();
