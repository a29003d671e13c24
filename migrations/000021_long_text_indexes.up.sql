-- A B-tree entry holds at most about 2.7 kB, and PostgreSQL refuses a row whose indexed text is
-- longer: a restore target, a repository's location, a job's source or an e-mail address can be.
-- Unique indexes keep their names and their rule over the SHA-256 digest of such a text; lookup
-- indexes become hash indexes, which keep only a hash of the text and serve the same equality
-- queries unchanged.
ALTER TABLE users DROP CONSTRAINT users_email_key;
CREATE UNIQUE INDEX users_email_key ON users (digest(email, 'sha256'));

ALTER TABLE repositories DROP CONSTRAINT repositories_location_key;
CREATE UNIQUE INDEX repositories_location_key ON repositories (digest(location, 'sha256'));
COMMENT ON INDEX repositories_location_key IS 'Ein Verzeichnis traegt genau ein Repository; zwei Eintraege darauf ergaeben Wettlauf und Doppelzaehlung.';

ALTER TABLE backup_job_sources DROP CONSTRAINT backup_job_sources_unique;
CREATE UNIQUE INDEX backup_job_sources_unique ON backup_job_sources (job_id, source_type, digest(source_id, 'sha256'));
DROP INDEX backup_job_sources_source_idx;
CREATE INDEX backup_job_sources_source_idx ON backup_job_sources USING hash (source_id);

DROP INDEX backup_chains_source_idx;
CREATE INDEX backup_chains_source_idx ON backup_chains USING hash (source_reference);

DROP INDEX restore_jobs_single_active_target_idx;
CREATE UNIQUE INDEX restore_jobs_single_active_target_idx ON restore_jobs (digest(target_ref, 'sha256'))
    WHERE status IN ('queued', 'running');
DROP INDEX restore_jobs_held_target_idx;
CREATE UNIQUE INDEX restore_jobs_held_target_idx ON restore_jobs (digest(coalesce(target_real_path, target_ref), 'sha256'))
    WHERE status IN ('queued', 'running') OR executing;
