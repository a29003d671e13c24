-- Whether a backup's data lies encrypted is recorded of its own: the stored amount cannot tell
-- (a backup that wrote nothing new into an encrypted repository stored 0 bytes, yet its manifest
-- names the key its data is sealed with).
ALTER TABLE backups ADD COLUMN encrypted BOOLEAN NOT NULL DEFAULT false;

-- Rows recorded before held the amount read in encrypted_bytes when the data was encrypted, and
-- 0 otherwise.
UPDATE backups SET encrypted = true WHERE encrypted_bytes > 0;

-- A backup that read nothing carried its objects over from its parent by reference: its data
-- lies as that of its nearest ancestor that read something. The verdict is carried down from each
-- encrypted backup that read something through its descendants that read nothing, each visited
-- once: a walk up from every backup costs the square of a run of them. A cycle of parents that
-- read nothing has no such ancestor; it is never entered and stays unencrypted.
-- The backups that read nothing are indexed by parent in a table of their own: an index built on
-- backups in this transaction may not be usable before it ends (rows updated in place earlier).
CREATE TEMPORARY TABLE carried_over AS
SELECT id, parent_backup_id FROM backups
WHERE COALESCE(logical_bytes, 0) = 0 AND COALESCE(encrypted_bytes, 0) = 0 AND parent_backup_id IS NOT NULL;
CREATE INDEX ON carried_over (parent_backup_id);
ANALYZE carried_over;
-- Each level's children are looked up in that index per backup reached (OFFSET 0 keeps the join
-- in that order): a scan per level, or per backup where many share a parent, costs the square.
-- A backup has one parent, so none is reached twice.
SET LOCAL enable_seqscan = off;
WITH RECURSIVE carried (id) AS (
    SELECT c.id FROM carried_over c JOIN backups p ON p.id = c.parent_backup_id
    WHERE p.encrypted_bytes > 0
  UNION ALL
    SELECT c.id FROM carried w CROSS JOIN LATERAL (
        SELECT c.id FROM carried_over c WHERE c.parent_backup_id = w.id OFFSET 0) c
)
UPDATE backups b SET encrypted = true FROM carried w WHERE b.id = w.id;
RESET enable_seqscan;
DROP TABLE carried_over;

-- encrypted_bytes is the stored amount, as unique_bytes always was.
UPDATE backups SET encrypted_bytes = unique_bytes
WHERE unique_bytes IS NOT NULL AND encrypted_bytes IS DISTINCT FROM unique_bytes;

-- The security inspection counts encrypted restore points from this index alone.
DROP INDEX backups_complete_idx;
CREATE INDEX backups_complete_idx ON backups (completed_at)
  INCLUDE (legal_hold, immutable_until, encrypted, logical_bytes, unique_bytes)
  WHERE status = 'complete' AND deleted_at IS NULL;
