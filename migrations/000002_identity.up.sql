-- Accounts ------------------------------------------------------------------

CREATE TABLE users (
    id                    UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    -- The store recognises conflicts by the default names users_username_key and users_email_key.
    username              TEXT        NOT NULL UNIQUE,
    email                 TEXT        UNIQUE,
    password_hash         TEXT,
    status                TEXT        NOT NULL DEFAULT 'active',
    mfa_enabled           BOOLEAN     NOT NULL DEFAULT FALSE,
    failed_login_attempts INTEGER     NOT NULL DEFAULT 0,
    locked_until          TIMESTAMPTZ,
    created_at            TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at            TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_login_at         TIMESTAMPTZ,
    deleted_at            TIMESTAMPTZ,
    CONSTRAINT users_status_valid CHECK (status IN ('active', 'disabled', 'locked'))
);

COMMENT ON TABLE users IS 'Benutzerkonten der Control Plane. Passwörter ausschließlich als Argon2id-Hash.';
COMMENT ON COLUMN users.password_hash IS 'Argon2id-Hash im PHC-Format. Niemals ein Klartextpasswort.';

CREATE INDEX users_status_idx ON users (status) WHERE deleted_at IS NULL;

-- Second factors ------------------------------------------------------------

CREATE TABLE user_mfa_methods (
    id                  UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id             UUID        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    type                TEXT        NOT NULL,
    secret_ciphertext   BYTEA       NOT NULL,
    key_version         TEXT        NOT NULL,
    enabled             BOOLEAN     NOT NULL DEFAULT FALSE,
    last_used_time_step BIGINT,
    created_at          TIMESTAMPTZ NOT NULL DEFAULT now(),
    confirmed_at        TIMESTAMPTZ,
    CONSTRAINT user_mfa_methods_type_valid CHECK (type IN ('totp')),
    CONSTRAINT user_mfa_methods_unique_per_type UNIQUE (user_id, type)
);

COMMENT ON TABLE user_mfa_methods IS 'Zweite Faktoren je Benutzer. Secrets ausschließlich verschlüsselt.';
COMMENT ON COLUMN user_mfa_methods.last_used_time_step IS 'Verhindert die Wiederverwendung eines bereits benutzten TOTP-Codes.';

CREATE TABLE user_recovery_codes (
    id         UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id    UUID        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    code_hash  TEXT        NOT NULL,
    used_at    TIMESTAMPTZ,
    created_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE user_recovery_codes IS 'Einmalige Wiederherstellungscodes für den Verlust des zweiten Faktors.';

CREATE INDEX user_recovery_codes_user_idx ON user_recovery_codes (user_id) WHERE used_at IS NULL;

-- Roles and permissions -----------------------------------------------------

CREATE TABLE roles (
    id          UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    name        TEXT        NOT NULL UNIQUE,
    description TEXT,
    is_system   BOOLEAN     NOT NULL DEFAULT FALSE,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE roles IS 'Rollen der rollenbasierten Zugriffssteuerung.';

CREATE TABLE permissions (
    id          UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    name        TEXT NOT NULL UNIQUE,
    description TEXT NOT NULL
);

COMMENT ON TABLE permissions IS 'Einzelberechtigungen im Format bereich.aktion.';

CREATE TABLE role_permissions (
    role_id       UUID NOT NULL REFERENCES roles (id) ON DELETE CASCADE,
    permission_id UUID NOT NULL REFERENCES permissions (id) ON DELETE CASCADE,
    PRIMARY KEY (role_id, permission_id)
);

-- RESTRICT: the database itself refuses to delete a role that is still assigned.
CREATE TABLE user_roles (
    user_id     UUID        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    role_id     UUID        NOT NULL REFERENCES roles (id) ON DELETE RESTRICT,
    assigned_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    PRIMARY KEY (user_id, role_id)
);

COMMENT ON TABLE user_roles IS 'Zuordnung von Benutzern zu Rollen. ON DELETE RESTRICT schützt vor dem Löschen benutzter Rollen.';

-- Sessions and login challenges ---------------------------------------------

CREATE TABLE sessions (
    id                 UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id            UUID        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    access_token_hash  TEXT        NOT NULL UNIQUE,
    refresh_token_hash TEXT        NOT NULL UNIQUE,
    access_expires_at  TIMESTAMPTZ NOT NULL,
    refresh_expires_at TIMESTAMPTZ NOT NULL,
    revoked_at         TIMESTAMPTZ,
    ip_address         INET,
    user_agent         TEXT,
    created_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_used_at       TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE sessions IS 'Aktive Sitzungen. Tokens ausschließlich als Hash gespeichert, damit ein Datenbankleck keine Sitzungsübernahme erlaubt.';

CREATE INDEX sessions_user_idx ON sessions (user_id) WHERE revoked_at IS NULL;
CREATE INDEX sessions_access_expiry_idx ON sessions (access_expires_at) WHERE revoked_at IS NULL;

CREATE TABLE mfa_challenges (
    id          UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id     UUID        NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    expires_at  TIMESTAMPTZ NOT NULL,
    attempts    INTEGER     NOT NULL DEFAULT 0,
    consumed_at TIMESTAMPTZ,
    ip_address  INET,
    created_at  TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE mfa_challenges IS 'Offene MFA-Anmeldeversuche zwischen Passwortprüfung und zweitem Faktor.';

CREATE INDEX mfa_challenges_expiry_idx ON mfa_challenges (expires_at) WHERE consumed_at IS NULL;

-- Audit trail ---------------------------------------------------------------

CREATE TABLE audit_events (
    id             UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id        UUID        REFERENCES users (id) ON DELETE SET NULL,
    actor_username TEXT,
    action         TEXT        NOT NULL,
    entity_type    TEXT,
    entity_id      UUID,
    result         TEXT        NOT NULL,
    ip_address     INET,
    user_agent     TEXT,
    details        JSONB,
    correlation_id UUID,
    created_at     TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT audit_events_result_valid CHECK (result IN ('success', 'failure', 'denied'))
);

COMMENT ON TABLE audit_events IS 'Append-only Protokoll sicherheitsrelevanter Handlungen. Änderungen und Löschungen sind per Trigger unterbunden.';
COMMENT ON COLUMN audit_events.details IS 'Unbedenklicher Zusatzkontext. Enthält niemals Secrets.';

CREATE INDEX audit_events_created_at_idx ON audit_events (created_at DESC);
CREATE INDEX audit_events_user_idx ON audit_events (user_id, created_at DESC);
CREATE INDEX audit_events_action_idx ON audit_events (action, created_at DESC);

-- The rule lives in the database so that no one with database access can rewrite the trail.
-- ON DELETE SET NULL is an update too: a user who appears in the trail cannot be hard-deleted.
CREATE FUNCTION reject_audit_modification() RETURNS trigger
LANGUAGE plpgsql AS $$
BEGIN
    RAISE EXCEPTION 'Auditereignisse duerfen nicht veraendert oder geloescht werden (append-only).';
END;
$$;

CREATE TRIGGER audit_events_no_update
    BEFORE UPDATE ON audit_events
    FOR EACH ROW EXECUTE FUNCTION reject_audit_modification();

CREATE TRIGGER audit_events_no_delete
    BEFORE DELETE ON audit_events
    FOR EACH ROW EXECUTE FUNCTION reject_audit_modification();

-- Permission catalogue and system roles -------------------------------------

INSERT INTO permissions (name, description) VALUES
    ('users.read',         'Benutzer und deren Rollen einsehen'),
    ('users.write',        'Benutzer anlegen, ändern und löschen'),
    ('roles.read',         'Rollen und Berechtigungen einsehen'),
    ('roles.write',        'Rollen anlegen, ändern und löschen'),
    ('jobs.read',          'Backup-Jobs und deren Läufe einsehen'),
    ('jobs.write',         'Backup-Jobs anlegen, ändern und löschen'),
    ('jobs.run',           'Backup-Jobs sofort starten, pausieren und fortsetzen'),
    ('backups.read',       'Backups und Wiederherstellungspunkte einsehen'),
    ('restores.read',      'Wiederherstellungsvorgänge einsehen'),
    ('restores.execute',   'Wiederherstellungen durchführen'),
    ('repositories.read',  'Repositories und deren Zustand einsehen'),
    ('repositories.write', 'Repositories anlegen, ändern und prüfen'),
    ('agents.read',        'Agents und deren Zustand einsehen'),
    ('agents.write',       'Agents registrieren, sperren und Zugangsdaten wechseln'),
    ('providers.read',     'Virtualisierungsumgebungen einsehen'),
    ('providers.write',    'Virtualisierungsumgebungen verwalten'),
    ('verification.read',  'Verifikationsläufe und Ergebnisse einsehen'),
    ('verification.write', 'Verifikationen auslösen und abbrechen'),
    ('alerts.read',        'Meldungen und Ereignisse einsehen'),
    ('alerts.write',       'Meldungen bestätigen, auflösen und Regeln verwalten'),
    ('security.read',      'Sicherheitszustand und Befunde einsehen'),
    ('security.write',     'Sicherheitseinstellungen und Richtlinien ändern'),
    ('audit.read',         'Auditprotokoll einsehen'),
    ('reports.read',       'Berichte einsehen und erzeugen'),
    ('settings.read',      'Systemeinstellungen einsehen'),
    ('settings.write',     'Systemeinstellungen ändern'),
    ('monitoring.read',    'Zustand, Metriken und Statistiken einsehen');

INSERT INTO roles (name, description, is_system) VALUES
    ('viewer',                       'Nur lesender Zugriff auf den Systemzustand',                      TRUE),
    ('backup_operator',              'Verwaltet Backup-Jobs und deren Ausführung',                      TRUE),
    ('restore_operator',             'Führt Wiederherstellungen durch',                                 TRUE),
    ('security_administrator',       'Verwaltet Sicherheitseinstellungen, Benutzer und Rollen',         TRUE),
    ('infrastructure_administrator', 'Verwaltet Repositories, Agents und Virtualisierungsumgebungen',   TRUE),
    ('auditor',                      'Liest Auditprotokoll und Berichte',                               TRUE),
    ('super_administrator',          'Vollzugriff auf alle Funktionen',                                 TRUE);

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name IN (
    'jobs.read', 'backups.read', 'restores.read', 'repositories.read', 'agents.read',
    'providers.read', 'verification.read', 'alerts.read', 'reports.read', 'monitoring.read')
WHERE r.name = 'viewer';

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name IN (
    'jobs.read', 'jobs.write', 'jobs.run', 'backups.read', 'repositories.read', 'agents.read',
    'providers.read', 'verification.read', 'verification.write', 'alerts.read', 'reports.read',
    'monitoring.read')
WHERE r.name = 'backup_operator';

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name IN (
    'jobs.read', 'backups.read', 'restores.read', 'restores.execute', 'repositories.read',
    'agents.read', 'providers.read', 'verification.read', 'alerts.read', 'monitoring.read')
WHERE r.name = 'restore_operator';

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name IN (
    'users.read', 'users.write', 'roles.read', 'roles.write', 'alerts.read', 'alerts.write',
    'security.read', 'security.write', 'audit.read', 'settings.read', 'monitoring.read')
WHERE r.name = 'security_administrator';

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name IN (
    'jobs.read', 'backups.read', 'repositories.read', 'repositories.write', 'agents.read',
    'agents.write', 'providers.read', 'providers.write', 'verification.read', 'alerts.read',
    'alerts.write', 'settings.read', 'settings.write', 'monitoring.read')
WHERE r.name = 'infrastructure_administrator';

INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r JOIN permissions p ON p.name IN (
    'users.read', 'roles.read', 'jobs.read', 'backups.read', 'restores.read',
    'repositories.read', 'alerts.read', 'security.read', 'audit.read', 'reports.read',
    'monitoring.read')
WHERE r.name = 'auditor';

-- Every permission that exists at this point; later migrations grant their own explicitly.
INSERT INTO role_permissions (role_id, permission_id)
SELECT r.id, p.id FROM roles r CROSS JOIN permissions p
WHERE r.name = 'super_administrator';

-- Settings get their author now that users exist ----------------------------

ALTER TABLE system_settings ADD COLUMN updated_by UUID REFERENCES users (id) ON DELETE SET NULL;

COMMENT ON COLUMN system_settings.updated_by IS 'Benutzer, der die Einstellung zuletzt geändert hat.';
