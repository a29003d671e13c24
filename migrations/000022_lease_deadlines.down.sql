ALTER TABLE verification_jobs DROP COLUMN IF EXISTS lease_expires_at;
ALTER TABLE restore_jobs DROP COLUMN IF EXISTS lease_expires_at;
ALTER TABLE backup_job_runs DROP COLUMN IF EXISTS lease_expires_at;
