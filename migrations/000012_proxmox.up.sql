-- Secrets only as ciphertext beside the key version that sealed them.
CREATE TABLE proxmox_clusters (
    id                         UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    name                       TEXT        NOT NULL UNIQUE,
    api_endpoint               TEXT        NOT NULL,
    api_token_id               TEXT        NOT NULL,
    api_token_ciphertext       BYTEA       NOT NULL,
    api_token_key_version      TEXT        NOT NULL,
    tls_fingerprint            TEXT,
    backup_storage_id          TEXT        NOT NULL,
    archive_transport          TEXT        NOT NULL CHECK (archive_transport IN ('local', 'ssh')),
    archive_mount_roots        JSONB       NOT NULL DEFAULT '{}'::jsonb,
    ssh_username               TEXT,
    ssh_port                   INTEGER     CHECK (ssh_port IS NULL OR (ssh_port > 0 AND ssh_port <= 65535)),
    ssh_private_key_ciphertext BYTEA,
    ssh_private_key_version    TEXT,
    ssh_host_fingerprints      JSONB       NOT NULL DEFAULT '{}'::jsonb,
    keep_archive_on_node       BOOLEAN     NOT NULL DEFAULT FALSE,
    status                     TEXT        NOT NULL DEFAULT 'unknown'
        CHECK (status IN ('unknown', 'reachable', 'unreachable', 'unauthorized')),
    last_error                 TEXT,
    last_seen_at               TIMESTAMPTZ,
    last_discovery_at          TIMESTAMPTZ,
    created_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at                 TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    -- In the database so that no writer can forget them.
    CONSTRAINT proxmox_clusters_ssh_complete CHECK (archive_transport <> 'ssh' OR (
        ssh_username IS NOT NULL AND ssh_username <> ''
        AND ssh_private_key_ciphertext IS NOT NULL AND ssh_private_key_version IS NOT NULL)),
    CONSTRAINT proxmox_clusters_local_complete
        CHECK (archive_transport <> 'local' OR archive_mount_roots <> '{}'::jsonb)
);

COMMENT ON TABLE proxmox_clusters IS 'Eingerichtete Proxmox-VE-Verbünde samt Zugang und Weg zu den Sicherungsarchiven.';

CREATE INDEX proxmox_clusters_status_idx ON proxmox_clusters (status);

CREATE TABLE proxmox_hosts (
    id           UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    cluster_id   UUID        NOT NULL REFERENCES proxmox_clusters (id) ON DELETE CASCADE,
    node_name    TEXT        NOT NULL,
    status       TEXT        NOT NULL DEFAULT 'unknown',
    cpu_count    INTEGER,
    memory_bytes BIGINT,
    last_seen_at TIMESTAMPTZ,
    created_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at   TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (cluster_id, node_name)
);

COMMENT ON TABLE proxmox_hosts IS 'Knoten eines Verbunds, wie er zuletzt aufgenommen wurde.';

CREATE TABLE virtual_machines (
    id                  UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    cluster_id          UUID        NOT NULL REFERENCES proxmox_clusters (id) ON DELETE CASCADE,
    host_id             UUID        REFERENCES proxmox_hosts (id) ON DELETE SET NULL,
    -- The kind is part of the identifier: a virtual machine 100 and a container 100 can coexist.
    provider_vm_id      TEXT        NOT NULL,
    name                TEXT        NOT NULL,
    guest_kind          TEXT        NOT NULL DEFAULT 'qemu' CHECK (guest_kind IN ('qemu', 'lxc')),
    status              TEXT,
    cpu_count           INTEGER,
    memory_bytes        BIGINT,
    config_json         JSONB,
    disks_json          JSONB,
    guest_agent_running BOOLEAN,
    last_discovered_at  TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    missing_since       TIMESTAMPTZ,
    created_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    updated_at          TIMESTAMPTZ NOT NULL DEFAULT NOW(),
    UNIQUE (cluster_id, provider_vm_id)
);

COMMENT ON TABLE virtual_machines IS 'Aufgenommener Gästebestand. Der Bestand ist eine Momentaufnahme, keine Quelle der Wahrheit.';

CREATE INDEX virtual_machines_cluster_idx ON virtual_machines (cluster_id, name);
CREATE INDEX virtual_machines_missing_idx ON virtual_machines (missing_since) WHERE missing_since IS NOT NULL;

ALTER TABLE backup_job_sources
    ADD COLUMN cluster_id UUID REFERENCES proxmox_clusters (id) ON DELETE RESTRICT;

COMMENT ON COLUMN backup_job_sources.cluster_id IS 'Verbund einer Proxmox-Quelle; bei Dateisystem- und Agentenquellen NULL.';

ALTER TABLE backup_job_sources
    ADD CONSTRAINT backup_job_sources_cluster_required
        CHECK (source_type NOT IN ('proxmox_vm', 'proxmox_container') OR cluster_id IS NOT NULL);

CREATE INDEX backup_job_sources_cluster_idx ON backup_job_sources (cluster_id) WHERE cluster_id IS NOT NULL;
