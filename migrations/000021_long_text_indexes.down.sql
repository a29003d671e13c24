DROP INDEX IF EXISTS restore_jobs_held_target_idx;
CREATE UNIQUE INDEX restore_jobs_held_target_idx ON restore_jobs ((coalesce(target_real_path, target_ref)))
    WHERE status IN ('queued', 'running') OR executing;
DROP INDEX IF EXISTS restore_jobs_single_active_target_idx;
CREATE UNIQUE INDEX restore_jobs_single_active_target_idx ON restore_jobs (target_ref)
    WHERE status IN ('queued', 'running');

DROP INDEX IF EXISTS backup_chains_source_idx;
CREATE INDEX backup_chains_source_idx ON backup_chains (source_reference, repository_id);

DROP INDEX IF EXISTS backup_job_sources_source_idx;
CREATE INDEX backup_job_sources_source_idx ON backup_job_sources (source_type, source_id);
DROP INDEX IF EXISTS backup_job_sources_unique;
ALTER TABLE backup_job_sources ADD CONSTRAINT backup_job_sources_unique UNIQUE (job_id, source_type, source_id);

DROP INDEX IF EXISTS repositories_location_key;
ALTER TABLE repositories ADD CONSTRAINT repositories_location_key UNIQUE (location);
COMMENT ON CONSTRAINT repositories_location_key ON repositories IS 'Ein Verzeichnis traegt genau ein Repository; zwei Eintraege darauf ergaeben Wettlauf und Doppelzaehlung.';

DROP INDEX IF EXISTS users_email_key;
ALTER TABLE users ADD CONSTRAINT users_email_key UNIQUE (email);
