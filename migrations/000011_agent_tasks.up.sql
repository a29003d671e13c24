CREATE TABLE agent_tasks (
    id                      UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    agent_id                UUID        NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
    job_run_id              UUID        NOT NULL REFERENCES backup_job_runs (id) ON DELETE CASCADE,
    job_source_id           UUID        NOT NULL REFERENCES backup_job_sources (id) ON DELETE CASCADE,
    task_type               TEXT        NOT NULL DEFAULT 'backup',
    status                  TEXT        NOT NULL DEFAULT 'pending',
    task_payload            JSONB       NOT NULL,
    bytes_processed         BIGINT      NOT NULL DEFAULT 0,
    bytes_written           BIGINT      NOT NULL DEFAULT 0,
    files_processed         BIGINT      NOT NULL DEFAULT 0,
    files_skipped           BIGINT      NOT NULL DEFAULT 0,
    backup_id_in_repository TEXT,
    error_code              TEXT,
    error_message           TEXT,
    failure_class           TEXT,
    heartbeat_at            TIMESTAMPTZ,
    claimed_at              TIMESTAMPTZ,
    started_at              TIMESTAMPTZ,
    completed_at            TIMESTAMPTZ,
    created_at              TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT agent_tasks_type_valid CHECK (task_type IN ('backup', 'restore')),
    CONSTRAINT agent_tasks_status_valid
        CHECK (status IN ('pending', 'claimed', 'running', 'succeeded', 'partial_failure', 'failed', 'cancelled')),
    CONSTRAINT agent_tasks_completed_when_done
        CHECK (status IN ('pending', 'claimed', 'running') OR completed_at IS NOT NULL),
    CONSTRAINT agent_tasks_skipped_is_not_success CHECK (files_skipped = 0 OR status <> 'succeeded'),
    CONSTRAINT agent_tasks_failure_is_classified CHECK (status <> 'failed' OR failure_class IS NOT NULL)
);

-- An agent holds at most one task at a time, across all control-plane processes.
CREATE UNIQUE INDEX agent_tasks_single_active_idx ON agent_tasks (agent_id) WHERE status IN ('claimed', 'running');
CREATE INDEX agent_tasks_pending_idx ON agent_tasks (agent_id, created_at) WHERE status = 'pending';
CREATE INDEX agent_tasks_job_run_idx ON agent_tasks (job_run_id);
CREATE INDEX agent_tasks_heartbeat_idx ON agent_tasks (heartbeat_at) WHERE status IN ('claimed', 'running');
