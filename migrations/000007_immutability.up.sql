-- Mirrors of what the repository decides and enforces; the repository stays the authority.

ALTER TABLE repositories
    ADD COLUMN enforcement_level         TEXT,
    ADD COLUMN enforcement_measured_at   TIMESTAMPTZ,
    ADD COLUMN enforcement_report        JSONB,
    ADD COLUMN retention_seconds         BIGINT,
    ADD COLUMN minimum_retention_seconds BIGINT;

ALTER TABLE repositories
    ADD CONSTRAINT repositories_enforcement_level_valid CHECK (enforcement_level IS NULL
        OR enforcement_level IN ('none', 'advisory', 'filesystem', 'storage')),
    ADD CONSTRAINT repositories_retention_not_negative
        CHECK (retention_seconds IS NULL OR retention_seconds >= 0),
    ADD CONSTRAINT repositories_minimum_retention_not_negative
        CHECK (minimum_retention_seconds IS NULL OR minimum_retention_seconds >= 0);

-- A deletion is marked by deleted_at alone; the row stays.
ALTER TABLE backups
    ADD COLUMN legal_hold           BOOLEAN NOT NULL DEFAULT FALSE,
    ADD COLUMN legal_hold_reason    TEXT,
    ADD COLUMN legal_hold_placed_at TIMESTAMPTZ,
    ADD COLUMN legal_hold_placed_by UUID REFERENCES users (id) ON DELETE SET NULL,
    ADD COLUMN deleted_at           TIMESTAMPTZ,
    ADD COLUMN deleted_by           UUID REFERENCES users (id) ON DELETE SET NULL,
    ADD COLUMN deletion_reason      TEXT;

ALTER TABLE backups
    ADD CONSTRAINT backups_legal_hold_needs_reason
        CHECK (legal_hold = FALSE OR (legal_hold_reason IS NOT NULL AND legal_hold_reason <> '')),
    ADD CONSTRAINT backups_legal_hold_not_deleted CHECK (legal_hold = FALSE OR deleted_at IS NULL);

CREATE INDEX backups_legal_hold_idx ON backups (repository_id) WHERE legal_hold = TRUE;
CREATE INDEX backups_not_deleted_idx ON backups (repository_id, completed_at DESC) WHERE deleted_at IS NULL;

ALTER TABLE retention_policies
    ADD COLUMN keep_within_seconds BIGINT,
    ADD COLUMN keep_last           INTEGER NOT NULL DEFAULT 1,
    ADD COLUMN keep_daily          INTEGER,
    ADD COLUMN keep_weekly         INTEGER,
    ADD COLUMN keep_monthly        INTEGER,
    ADD COLUMN keep_yearly         INTEGER,
    ADD COLUMN time_zone           TEXT,
    ADD COLUMN created_by          UUID REFERENCES users (id) ON DELETE SET NULL;

ALTER TABLE retention_policies
    ADD CONSTRAINT retention_policies_keeps_something CHECK (
        COALESCE(keep_within_seconds, 0) > 0
        OR keep_last > 0
        OR COALESCE(keep_daily, 0) > 0
        OR COALESCE(keep_weekly, 0) > 0
        OR COALESCE(keep_monthly, 0) > 0
        OR COALESCE(keep_yearly, 0) > 0),
    ADD CONSTRAINT retention_policies_counts_not_negative CHECK (
        keep_last >= 0
        AND COALESCE(keep_daily, 0) >= 0
        AND COALESCE(keep_weekly, 0) >= 0
        AND COALESCE(keep_monthly, 0) >= 0
        AND COALESCE(keep_yearly, 0) >= 0
        AND COALESCE(keep_within_seconds, 0) >= 0);

-- One row per preview or application; written, never read by the system.
CREATE TABLE retention_runs (
    id                  UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    repository_id       UUID        NOT NULL REFERENCES repositories (id) ON DELETE CASCADE,
    retention_policy_id UUID        REFERENCES retention_policies (id) ON DELETE SET NULL,
    policy_name         TEXT        NOT NULL,
    dry_run             BOOLEAN     NOT NULL DEFAULT TRUE,
    evaluated_count     INTEGER     NOT NULL DEFAULT 0,
    kept_count          INTEGER     NOT NULL DEFAULT 0,
    deleted_count       INTEGER     NOT NULL DEFAULT 0,
    protected_count     INTEGER     NOT NULL DEFAULT 0,
    failed_count        INTEGER     NOT NULL DEFAULT 0,
    chunks_removed      BIGINT      NOT NULL DEFAULT 0,
    bytes_freed         BIGINT      NOT NULL DEFAULT 0,
    plan                JSONB,
    error_message       TEXT,
    correlation_id      UUID        NOT NULL,
    triggered_by        UUID        REFERENCES users (id) ON DELETE SET NULL,
    started_at          TIMESTAMPTZ NOT NULL DEFAULT now(),
    completed_at        TIMESTAMPTZ,
    CONSTRAINT retention_runs_dry_run_deletes_nothing
        CHECK (dry_run = FALSE OR (deleted_count = 0 AND chunks_removed = 0 AND bytes_freed = 0)),
    CONSTRAINT retention_runs_counts_not_negative CHECK (
        evaluated_count >= 0 AND kept_count >= 0 AND deleted_count >= 0 AND protected_count >= 0
        AND failed_count >= 0 AND chunks_removed >= 0 AND bytes_freed >= 0)
);

CREATE INDEX retention_runs_repository_idx ON retention_runs (repository_id, started_at DESC);
CREATE INDEX retention_runs_correlation_idx ON retention_runs (correlation_id);

INSERT INTO permissions (name, description) VALUES
    ('backups.delete',      'Backups löschen'),
    ('retention.write',     'Aufbewahrungsregeln anlegen, ändern und anwenden'),
    ('immutability.manage', 'Aufbewahrungsschutz verlängern und Legal Holds setzen oder aufheben');

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name IN ('backups.delete', 'retention.write')
WHERE r.name IN ('super_administrator', 'backup_operator');

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name = 'immutability.manage'
WHERE r.name IN ('super_administrator', 'security_administrator');
