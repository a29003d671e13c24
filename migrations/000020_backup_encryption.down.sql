-- Back to the earlier form, which judges encryption by encrypted_bytes alone: the amount read
-- when the data is encrypted, 0 otherwise.
UPDATE backups SET encrypted_bytes = CASE WHEN encrypted THEN logical_bytes ELSE 0 END
WHERE encrypted OR encrypted_bytes IS NOT NULL;
DROP INDEX IF EXISTS backups_complete_idx;
ALTER TABLE backups DROP COLUMN IF EXISTS encrypted;
CREATE INDEX backups_complete_idx ON backups (completed_at)
  INCLUDE (legal_hold, immutable_until, encrypted_bytes, logical_bytes, unique_bytes)
  WHERE status = 'complete' AND deleted_at IS NULL;
