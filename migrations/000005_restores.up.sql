CREATE TABLE restore_jobs (
    id                  UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    -- RESTRICT: a backup with restore jobs cannot be deleted.
    backup_id           UUID        NOT NULL REFERENCES backups (id) ON DELETE RESTRICT,
    source_type         TEXT        NOT NULL,
    target_type         TEXT        NOT NULL,
    target_ref          TEXT        NOT NULL,
    path_prefix         TEXT,
    status              TEXT        NOT NULL DEFAULT 'queued',
    overwrite_existing  BOOLEAN     NOT NULL DEFAULT FALSE,
    restore_permissions BOOLEAN     NOT NULL DEFAULT TRUE,
    verify_content      BOOLEAN     NOT NULL DEFAULT TRUE,
    validation_result   JSONB,
    started_at          TIMESTAMPTZ,
    completed_at        TIMESTAMPTZ,
    bytes_restored      BIGINT      NOT NULL DEFAULT 0,
    files_restored      BIGINT      NOT NULL DEFAULT 0,
    files_skipped       BIGINT      NOT NULL DEFAULT 0,
    error_code          TEXT,
    error_message       TEXT,
    correlation_id      UUID        NOT NULL,
    scheduler_instance  TEXT,
    heartbeat_at        TIMESTAMPTZ,
    created_by          UUID        REFERENCES users (id) ON DELETE SET NULL,
    created_at          TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT restore_jobs_status_valid
        CHECK (status IN ('queued', 'running', 'succeeded', 'partial_failure', 'failed', 'cancelled')),
    CONSTRAINT restore_jobs_target_type_valid
        CHECK (target_type IN ('filesystem', 'original_location', 'proxmox_vm', 'new_proxmox_vm')),
    CONSTRAINT restore_jobs_completion_consistent CHECK (status IN ('queued', 'running') OR completed_at IS NOT NULL),
    CONSTRAINT restore_jobs_skipped_is_not_success CHECK (files_skipped = 0 OR status <> 'succeeded')
);

CREATE INDEX restore_jobs_backup_idx ON restore_jobs (backup_id, created_at DESC);
CREATE INDEX restore_jobs_status_idx ON restore_jobs (status) WHERE status IN ('queued', 'running');
CREATE INDEX restore_jobs_created_idx ON restore_jobs (created_at DESC);
-- Two instances must never both accept one target.
CREATE UNIQUE INDEX restore_jobs_single_active_target_idx ON restore_jobs (target_ref)
    WHERE status IN ('queued', 'running');

CREATE TABLE restore_sessions (
    id             UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    restore_job_id UUID        NOT NULL REFERENCES restore_jobs (id) ON DELETE CASCADE,
    state          TEXT        NOT NULL DEFAULT 'active',
    checkpoint     JSONB       NOT NULL DEFAULT '{}'::jsonb,
    attempt_number INTEGER     NOT NULL DEFAULT 1,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT restore_sessions_state_valid CHECK (state IN ('active', 'suspended', 'completed', 'abandoned')),
    CONSTRAINT restore_sessions_attempt_positive CHECK (attempt_number >= 1)
);

CREATE INDEX restore_sessions_job_idx ON restore_sessions (restore_job_id, created_at DESC);
CREATE UNIQUE INDEX restore_sessions_single_active_idx ON restore_sessions (restore_job_id) WHERE state = 'active';

INSERT INTO permissions (name, description) VALUES
    ('restores.overwrite', 'Wiederherstellungen ausfuehren, die vorhandene Daten ueberschreiben');

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name = 'restores.overwrite'
WHERE r.name IN ('super_administrator', 'infrastructure_administrator', 'restore_operator');
