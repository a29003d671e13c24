DROP INDEX IF EXISTS restore_jobs_held_target_idx;
ALTER TABLE restore_jobs DROP COLUMN IF EXISTS executing;
ALTER TABLE restore_jobs DROP COLUMN IF EXISTS target_real_path;
