DELETE FROM role_permissions
WHERE permission_id IN (SELECT id FROM permissions WHERE name = 'maintenance_windows.write');
DELETE FROM permissions WHERE name = 'maintenance_windows.write';

DROP TABLE IF EXISTS backups;
DROP TABLE IF EXISTS backup_chains;
DROP TABLE IF EXISTS backup_job_runs;
DROP TABLE IF EXISTS maintenance_window_jobs;
DROP TABLE IF EXISTS maintenance_windows;
DROP TABLE IF EXISTS backup_job_dependencies;
DROP TABLE IF EXISTS backup_job_sources;
DROP TABLE IF EXISTS backup_jobs;
DROP TABLE IF EXISTS retention_policies;
DROP TABLE IF EXISTS repositories;
