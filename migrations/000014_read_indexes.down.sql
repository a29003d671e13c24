DROP INDEX IF EXISTS backup_job_runs_started_idx;
DROP INDEX IF EXISTS backups_assurance_idx;
DROP INDEX IF EXISTS backups_created_idx;
