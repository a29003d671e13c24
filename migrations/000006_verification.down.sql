DELETE FROM role_permissions
WHERE permission_id IN (SELECT id FROM permissions WHERE name = 'verification.restore_test');
DELETE FROM permissions WHERE name = 'verification.restore_test';

DROP INDEX IF EXISTS backups_classification_idx;
DROP INDEX IF EXISTS backups_never_verified_idx;

ALTER TABLE IF EXISTS backups
    DROP CONSTRAINT IF EXISTS backups_verified_needs_verification,
    DROP CONSTRAINT IF EXISTS backups_recoverable_needs_test,
    DROP CONSTRAINT IF EXISTS backups_assurance_score_range,
    DROP CONSTRAINT IF EXISTS backups_classification_valid;

ALTER TABLE IF EXISTS backups
    DROP COLUMN IF EXISTS assurance_calculated_at,
    DROP COLUMN IF EXISTS assurance_unknown_inputs,
    DROP COLUMN IF EXISTS assurance_score,
    DROP COLUMN IF EXISTS last_restore_test_duration_seconds,
    DROP COLUMN IF EXISTS last_restore_test_at,
    DROP COLUMN IF EXISTS last_verified_at,
    DROP COLUMN IF EXISTS classification;

DROP TABLE IF EXISTS verification_jobs;
