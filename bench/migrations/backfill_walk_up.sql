-- The first form of migration 20's up file, kept for bench/migrations/backfill.sh: its backfill
-- walks up from every backup that read nothing to the nearest ancestor that read something.
-- Whether a backup's data lies encrypted is recorded of its own: the stored amount cannot tell
-- (a backup that wrote nothing new into an encrypted repository stored 0 bytes, yet its manifest
-- names the key its data is sealed with).
ALTER TABLE backups ADD COLUMN encrypted BOOLEAN NOT NULL DEFAULT false;

-- Rows recorded before held the amount read in encrypted_bytes when the data was encrypted, and
-- 0 otherwise.
UPDATE backups SET encrypted = true WHERE encrypted_bytes > 0;

-- A backup that read nothing carried its objects over from its parent by reference: its data
-- lies as that of its nearest ancestor that read something. UNION ends a walk that meets a
-- cycle of parents.
WITH RECURSIVE walk (id, ancestor) AS (
    SELECT id, parent_backup_id FROM backups
    WHERE COALESCE(logical_bytes, 0) = 0 AND COALESCE(encrypted_bytes, 0) = 0 AND parent_backup_id IS NOT NULL
  UNION
    SELECT w.id, p.parent_backup_id FROM walk w JOIN backups p ON p.id = w.ancestor
    WHERE COALESCE(p.logical_bytes, 0) = 0 AND COALESCE(p.encrypted_bytes, 0) = 0 AND p.parent_backup_id IS NOT NULL
)
UPDATE backups b SET encrypted = true
FROM walk w JOIN backups a ON a.id = w.ancestor
WHERE b.id = w.id AND a.encrypted_bytes > 0;

-- encrypted_bytes is the stored amount, as unique_bytes always was.
UPDATE backups SET encrypted_bytes = unique_bytes
WHERE unique_bytes IS NOT NULL AND encrypted_bytes IS DISTINCT FROM unique_bytes;

-- The security inspection counts encrypted restore points from this index alone.
DROP INDEX backups_complete_idx;
CREATE INDEX backups_complete_idx ON backups (completed_at)
  INCLUDE (legal_hold, immutable_until, encrypted, logical_bytes, unique_bytes)
  WHERE status = 'complete' AND deleted_at IS NULL;
