-- Agents are revoked, never deleted: their rows stay for the audit trail.
CREATE TABLE agents (
    id                UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    name              TEXT        NOT NULL,
    hostname          TEXT,
    platform          TEXT        NOT NULL,
    architecture      TEXT,
    version           TEXT,
    status            TEXT        NOT NULL DEFAULT 'active',
    last_heartbeat_at TIMESTAMPTZ,
    last_ip_address   INET,
    registered_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    created_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    revoked_at        TIMESTAMPTZ,
    CONSTRAINT agents_platform_valid CHECK (platform IN ('windows', 'linux', 'darwin')),
    CONSTRAINT agents_status_valid CHECK (status IN ('active', 'disabled', 'revoked'))
);

COMMENT ON TABLE agents IS 'Registrierte Backup-Agents. Melden sich ausschließlich mit eigenen Tokens an, nie mit Benutzerzugangsdaten.';

CREATE INDEX agents_status_idx ON agents (status) WHERE revoked_at IS NULL;
CREATE INDEX agents_heartbeat_idx ON agents (last_heartbeat_at) WHERE revoked_at IS NULL;

CREATE TABLE agent_tokens (
    id                   UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    agent_id             UUID        NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
    token_hash           TEXT        NOT NULL UNIQUE,
    issued_at            TIMESTAMPTZ NOT NULL DEFAULT now(),
    expires_at           TIMESTAMPTZ,
    last_used_at         TIMESTAMPTZ,
    revoked_at           TIMESTAMPTZ,
    replaced_by_token_id UUID        REFERENCES agent_tokens (id) ON DELETE SET NULL
);

COMMENT ON TABLE agent_tokens IS 'Betriebstokens der Agents. Ausschließlich als Hash gespeichert, einzeln widerrufbar.';

CREATE INDEX agent_tokens_agent_idx ON agent_tokens (agent_id) WHERE revoked_at IS NULL;

CREATE TABLE agent_enrollment_tokens (
    id               UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    token_hash       TEXT        NOT NULL UNIQUE,
    agent_name       TEXT        NOT NULL,
    expires_at       TIMESTAMPTZ NOT NULL,
    used_at          TIMESTAMPTZ,
    used_by_agent_id UUID        REFERENCES agents (id) ON DELETE SET NULL,
    created_by       UUID        REFERENCES users (id) ON DELETE SET NULL,
    created_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE agent_enrollment_tokens IS 'Einmalige, zeitlich begrenzte Tokens zur Aufnahme eines Agents. Taugen nicht für den Betrieb.';

CREATE INDEX agent_enrollment_tokens_expiry_idx ON agent_enrollment_tokens (expires_at) WHERE used_at IS NULL;

CREATE TABLE agent_certificates (
    id          UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    agent_id    UUID        NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
    fingerprint TEXT        NOT NULL UNIQUE,
    not_before  TIMESTAMPTZ,
    not_after   TIMESTAMPTZ,
    status      TEXT        NOT NULL DEFAULT 'active',
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT agent_certificates_status_valid CHECK (status IN ('active', 'revoked', 'expired'))
);

COMMENT ON TABLE agent_certificates IS 'Zertifikate der Agents. Vorbereitet für die Anmeldung über Zertifikate; derzeit ungenutzt.';

INSERT INTO permissions (name, description) VALUES
    ('agents.enroll', 'Aufnahme-Tokens für neue Agents ausstellen');

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name = 'agents.enroll'
WHERE r.name IN ('super_administrator', 'infrastructure_administrator');
