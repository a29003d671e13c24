-- Indexes for the operators' overview. The backup list reads the newest records first; the
-- dashboard counts complete, undeleted records by classification and the last week's runs by
-- status. Without them each of these reads a whole table on every request.

CREATE INDEX backups_created_idx ON backups (created_at DESC, id DESC);
CREATE INDEX backups_assurance_idx ON backups (status, classification) WHERE deleted_at IS NULL;
CREATE INDEX backup_job_runs_started_idx ON backup_job_runs (started_at) INCLUDE (status);
