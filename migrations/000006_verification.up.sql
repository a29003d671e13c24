CREATE TABLE verification_jobs (
    id                 UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    backup_id          UUID        NOT NULL REFERENCES backups (id) ON DELETE CASCADE,
    verification_type  TEXT        NOT NULL,
    status             TEXT        NOT NULL DEFAULT 'queued',
    result             TEXT,
    report             JSONB,
    chunks_checked     BIGINT      NOT NULL DEFAULT 0,
    chunks_missing     BIGINT      NOT NULL DEFAULT 0,
    chunks_corrupted   BIGINT      NOT NULL DEFAULT 0,
    bytes_read         BIGINT      NOT NULL DEFAULT 0,
    started_at         TIMESTAMPTZ,
    completed_at       TIMESTAMPTZ,
    error_message      TEXT,
    correlation_id     UUID        NOT NULL,
    scheduler_instance TEXT,
    heartbeat_at       TIMESTAMPTZ,
    -- NULL for automatic checks.
    created_by         UUID        REFERENCES users (id) ON DELETE SET NULL,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT verification_jobs_type_valid
        CHECK (verification_type IN ('manifest', 'chunk_presence', 'chunk_integrity', 'chain', 'restore_test')),
    CONSTRAINT verification_jobs_status_valid
        CHECK (status IN ('queued', 'running', 'completed', 'failed', 'cancelled')),
    CONSTRAINT verification_jobs_result_valid
        CHECK (result IS NULL OR result IN ('clean', 'corrupted', 'incomplete', 'failed')),
    CONSTRAINT verification_jobs_completion_consistent
        CHECK (status IN ('queued', 'running') OR completed_at IS NOT NULL),
    CONSTRAINT verification_jobs_completed_has_result CHECK (status <> 'completed' OR result IS NOT NULL),
    CONSTRAINT verification_jobs_clean_means_clean
        CHECK (result <> 'clean' OR (chunks_missing = 0 AND chunks_corrupted = 0))
);

CREATE INDEX verification_jobs_backup_idx ON verification_jobs (backup_id, completed_at DESC);
CREATE INDEX verification_jobs_status_idx ON verification_jobs (status) WHERE status IN ('queued', 'running');
CREATE INDEX verification_jobs_created_idx ON verification_jobs (created_at DESC);
-- One backup has at most one active verification.
CREATE UNIQUE INDEX verification_jobs_single_active_idx ON verification_jobs (backup_id)
    WHERE status IN ('queued', 'running');

-- Verdicts on the backup itself; whatever was never measured stays NULL, never 0.
ALTER TABLE backups
    ADD COLUMN classification                     TEXT,
    ADD COLUMN last_verified_at                   TIMESTAMPTZ,
    ADD COLUMN last_restore_test_at               TIMESTAMPTZ,
    ADD COLUMN last_restore_test_duration_seconds DOUBLE PRECISION,
    ADD COLUMN assurance_score                    INTEGER,
    ADD COLUMN assurance_unknown_inputs           INTEGER,
    ADD COLUMN assurance_calculated_at            TIMESTAMPTZ;

ALTER TABLE backups
    ADD CONSTRAINT backups_classification_valid CHECK (classification IS NULL
        OR classification IN ('failed', 'corrupted', 'successful', 'verified', 'recoverable')),
    ADD CONSTRAINT backups_assurance_score_range
        CHECK (assurance_score IS NULL OR (assurance_score >= 0 AND assurance_score <= 100)),
    ADD CONSTRAINT backups_recoverable_needs_test
        CHECK (classification <> 'recoverable' OR last_restore_test_at IS NOT NULL),
    ADD CONSTRAINT backups_verified_needs_verification
        CHECK (classification <> 'verified' OR last_verified_at IS NOT NULL);

CREATE INDEX backups_never_verified_idx ON backups (repository_id)
    WHERE last_verified_at IS NULL AND status = 'complete';
CREATE INDEX backups_classification_idx ON backups (classification)
    WHERE classification IN ('corrupted', 'failed');

INSERT INTO permissions (name, description) VALUES
    ('verification.restore_test', 'Wiederherstellungstests ausloesen');

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name = 'verification.restore_test'
WHERE r.name IN ('super_administrator', 'backup_operator');
