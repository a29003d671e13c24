-- Repositories --------------------------------------------------------------

-- Nothing in the system deletes a repository row.
CREATE TABLE repositories (
    id              UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    name            TEXT        NOT NULL,
    repository_type TEXT        NOT NULL DEFAULT 'local',
    location        TEXT        NOT NULL,
    repository_uuid TEXT,
    status          TEXT        NOT NULL DEFAULT 'active',
    hardened        BOOLEAN     NOT NULL DEFAULT FALSE,
    capacity_bytes  BIGINT,
    used_bytes      BIGINT,
    last_checked_at TIMESTAMPTZ,
    created_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at      TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT repositories_name_key UNIQUE (name),
    CONSTRAINT repositories_status_valid CHECK (status IN ('active', 'read_only', 'unavailable', 'maintenance'))
);

-- Retention policies (the keep columns follow with the immutability migration) ---

CREATE TABLE retention_policies (
    id         UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    name       TEXT        NOT NULL UNIQUE,
    rules      JSONB       NOT NULL,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

-- Jobs ----------------------------------------------------------------------

CREATE TABLE backup_jobs (
    id                     UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    -- Unique over soft-deleted rows as well.
    name                   TEXT        NOT NULL UNIQUE,
    description            TEXT,
    status                 TEXT        NOT NULL DEFAULT 'active',
    priority               TEXT        NOT NULL DEFAULT 'normal',
    schedule_type          TEXT        NOT NULL,
    schedule_config        JSONB       NOT NULL DEFAULT '{}'::jsonb,
    repository_id          UUID        REFERENCES repositories (id) ON DELETE RESTRICT,
    retention_policy_id    UUID        REFERENCES retention_policies (id) ON DELETE SET NULL,
    encryption_policy_id   UUID,
    verification_policy_id UUID,
    notification_policy_id UUID,
    rpo_seconds            BIGINT,
    rto_seconds            BIGINT,
    bandwidth_limit_bps    BIGINT,
    max_concurrency        INTEGER     NOT NULL DEFAULT 1,
    retry_policy           JSONB       NOT NULL DEFAULT '{}'::jsonb,
    -- Stored rather than computed: due jobs are asked for continuously.
    next_run_at            TIMESTAMPTZ,
    last_run_at            TIMESTAMPTZ,
    last_outcome           TEXT,
    paused_at              TIMESTAMPTZ,
    paused_by              UUID        REFERENCES users (id) ON DELETE SET NULL,
    created_by             UUID        REFERENCES users (id) ON DELETE SET NULL,
    created_at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at             TIMESTAMPTZ NOT NULL DEFAULT now(),
    -- Soft delete: the row stays so that its runs stay in the history.
    deleted_at             TIMESTAMPTZ,
    CONSTRAINT backup_jobs_status_valid CHECK (status IN ('active', 'paused', 'disabled', 'error')),
    CONSTRAINT backup_jobs_priority_valid CHECK (priority IN ('critical', 'high', 'normal', 'low')),
    CONSTRAINT backup_jobs_schedule_type_valid
        CHECK (schedule_type IN ('manual', 'interval', 'hourly', 'daily', 'weekly', 'monthly', 'cron')),
    CONSTRAINT backup_jobs_bandwidth_positive CHECK (bandwidth_limit_bps IS NULL OR bandwidth_limit_bps > 0),
    CONSTRAINT backup_jobs_concurrency_positive CHECK (max_concurrency >= 1)
);

CREATE INDEX backup_jobs_due_idx ON backup_jobs (next_run_at) WHERE status = 'active' AND deleted_at IS NULL;
CREATE INDEX backup_jobs_status_idx ON backup_jobs (status) WHERE deleted_at IS NULL;
CREATE INDEX backup_jobs_repository_idx ON backup_jobs (repository_id);

CREATE TABLE backup_job_sources (
    id               UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    job_id           UUID        NOT NULL REFERENCES backup_jobs (id) ON DELETE CASCADE,
    source_type      TEXT        NOT NULL,
    -- Text, not UUID: a guest such as qemu/100 or a path such as /daten.
    source_id        TEXT        NOT NULL,
    source_name      TEXT,
    agent_id         UUID        REFERENCES agents (id) ON DELETE SET NULL,
    include_patterns JSONB       NOT NULL DEFAULT '[]'::jsonb,
    exclude_patterns JSONB       NOT NULL DEFAULT '[]'::jsonb,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT backup_job_sources_type_valid
        CHECK (source_type IN ('filesystem', 'proxmox_vm', 'proxmox_container', 'windows_system', 'linux_system')),
    CONSTRAINT backup_job_sources_unique UNIQUE (job_id, source_type, source_id)
);

CREATE INDEX backup_job_sources_job_idx ON backup_job_sources (job_id);
CREATE INDEX backup_job_sources_source_idx ON backup_job_sources (source_type, source_id);

-- Longer cycles than a self-reference are not prevented here.
CREATE TABLE backup_job_dependencies (
    job_id            UUID        NOT NULL REFERENCES backup_jobs (id) ON DELETE CASCADE,
    depends_on_job_id UUID        NOT NULL REFERENCES backup_jobs (id) ON DELETE CASCADE,
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (job_id, depends_on_job_id),
    CONSTRAINT backup_job_dependencies_no_self CHECK (job_id <> depends_on_job_id)
);

CREATE INDEX backup_job_dependencies_reverse_idx ON backup_job_dependencies (depends_on_job_id);

-- Maintenance windows: in the schema only, no operation reads or writes them yet.
CREATE TABLE maintenance_windows (
    id          UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    name        TEXT        NOT NULL,
    window_kind TEXT        NOT NULL DEFAULT 'blackout',
    starts_at   TIMESTAMPTZ,
    ends_at     TIMESTAMPTZ,
    recurrence  JSONB,
    enabled     BOOLEAN     NOT NULL DEFAULT TRUE,
    created_by  UUID        REFERENCES users (id) ON DELETE SET NULL,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT maintenance_windows_kind_valid CHECK (window_kind IN ('blackout', 'allowed')),
    CONSTRAINT maintenance_windows_definition_complete CHECK (
        (recurrence IS NOT NULL AND starts_at IS NULL AND ends_at IS NULL)
        OR (recurrence IS NULL AND starts_at IS NOT NULL AND ends_at IS NOT NULL AND ends_at > starts_at))
);

CREATE INDEX maintenance_windows_enabled_idx ON maintenance_windows (enabled) WHERE enabled;

-- A window without rows here applies to every job.
CREATE TABLE maintenance_window_jobs (
    window_id UUID NOT NULL REFERENCES maintenance_windows (id) ON DELETE CASCADE,
    job_id    UUID NOT NULL REFERENCES backup_jobs (id) ON DELETE CASCADE,
    PRIMARY KEY (window_id, job_id)
);

-- Runs ----------------------------------------------------------------------

CREATE TABLE backup_job_runs (
    id                 UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    job_id             UUID        NOT NULL REFERENCES backup_jobs (id) ON DELETE CASCADE,
    status             TEXT        NOT NULL DEFAULT 'queued',
    trigger            TEXT        NOT NULL DEFAULT 'schedule',
    attempt_number     INTEGER     NOT NULL DEFAULT 1,
    scheduled_for      TIMESTAMPTZ,
    started_at         TIMESTAMPTZ,
    completed_at       TIMESTAMPTZ,
    bytes_processed    BIGINT      NOT NULL DEFAULT 0,
    bytes_written      BIGINT      NOT NULL DEFAULT 0,
    bytes_transferred  BIGINT      NOT NULL DEFAULT 0,
    throughput_bps     BIGINT,
    files_processed    BIGINT      NOT NULL DEFAULT 0,
    files_skipped      BIGINT      NOT NULL DEFAULT 0,
    error_code         TEXT,
    error_message      TEXT,
    failure_class      TEXT,
    correlation_id     UUID        NOT NULL,
    triggered_by       UUID        REFERENCES users (id) ON DELETE SET NULL,
    scheduler_instance TEXT,
    heartbeat_at       TIMESTAMPTZ,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT backup_job_runs_status_valid
        CHECK (status IN ('queued', 'running', 'succeeded', 'partial_failure', 'failed', 'cancelled')),
    CONSTRAINT backup_job_runs_trigger_valid CHECK (trigger IN ('schedule', 'manual', 'retry', 'dependency')),
    CONSTRAINT backup_job_runs_attempt_positive CHECK (attempt_number >= 1),
    CONSTRAINT backup_job_runs_completion_consistent CHECK (status IN ('queued', 'running') OR completed_at IS NOT NULL),
    CONSTRAINT backup_job_runs_skipped_is_not_success CHECK (files_skipped = 0 OR status <> 'succeeded')
);

CREATE INDEX backup_job_runs_job_started_idx ON backup_job_runs (job_id, started_at DESC);
CREATE INDEX backup_job_runs_status_idx ON backup_job_runs (status) WHERE status IN ('queued', 'running');
CREATE INDEX backup_job_runs_correlation_idx ON backup_job_runs (correlation_id);
-- One queued or running run per job, whichever instance inserts it.
CREATE UNIQUE INDEX backup_job_runs_single_active_idx ON backup_job_runs (job_id) WHERE status IN ('queued', 'running');

-- Chains and backups --------------------------------------------------------

CREATE TABLE backup_chains (
    id               UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    source_reference TEXT        NOT NULL,
    repository_id    UUID        NOT NULL REFERENCES repositories (id) ON DELETE RESTRICT,
    status           TEXT        NOT NULL DEFAULT 'active',
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT backup_chains_status_valid CHECK (status IN ('active', 'broken', 'closed'))
);

CREATE INDEX backup_chains_source_idx ON backup_chains (source_reference, repository_id);

-- Metadata only: the contents stay in the repository.
CREATE TABLE backups (
    id                      UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    job_run_id              UUID        REFERENCES backup_job_runs (id) ON DELETE SET NULL,
    chain_id                UUID        REFERENCES backup_chains (id) ON DELETE SET NULL,
    repository_id           UUID        NOT NULL REFERENCES repositories (id) ON DELETE RESTRICT,
    parent_backup_id        UUID        REFERENCES backups (id) ON DELETE SET NULL,
    backup_id_in_repository TEXT        NOT NULL,
    backup_type             TEXT        NOT NULL,
    consistency_level       TEXT,
    status                  TEXT        NOT NULL DEFAULT 'in_progress',
    manifest_ref            TEXT        NOT NULL,
    manifest_hash           TEXT,
    logical_bytes           BIGINT,
    unique_bytes            BIGINT,
    compressed_bytes        BIGINT,
    encrypted_bytes         BIGINT,
    started_at              TIMESTAMPTZ,
    completed_at            TIMESTAMPTZ,
    integrity_status        TEXT,
    verified_at             TIMESTAMPTZ,
    immutable_until         TIMESTAMPTZ,
    created_at              TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT backups_type_valid CHECK (backup_type IN ('full', 'incremental', 'differential', 'synthetic_full')),
    CONSTRAINT backups_consistency_valid CHECK (consistency_level IS NULL
        OR consistency_level IN ('crash_consistent', 'filesystem_consistent', 'application_consistent')),
    CONSTRAINT backups_status_valid CHECK (status IN ('in_progress', 'complete', 'incomplete', 'corrupt', 'deleted')),
    CONSTRAINT backups_incremental_has_parent CHECK (backup_type <> 'incremental' OR parent_backup_id IS NOT NULL),
    CONSTRAINT backups_repository_unique UNIQUE (repository_id, backup_id_in_repository)
);

CREATE INDEX backups_chain_idx ON backups (chain_id, started_at DESC);
CREATE INDEX backups_repository_status_idx ON backups (repository_id, status);
CREATE INDEX backups_job_run_idx ON backups (job_run_id);
CREATE INDEX backups_immutable_idx ON backups (immutable_until) WHERE immutable_until IS NOT NULL;

-- Permission ----------------------------------------------------------------

INSERT INTO permissions (name, description) VALUES
    ('maintenance_windows.write', 'Wartungsfenster einrichten und ändern');

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name = 'maintenance_windows.write'
WHERE r.name IN ('super_administrator', 'infrastructure_administrator');
