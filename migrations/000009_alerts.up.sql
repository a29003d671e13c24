CREATE TABLE alerts (
    id                   UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    rule_name            TEXT        NOT NULL,
    severity             TEXT        NOT NULL,
    status               TEXT        NOT NULL DEFAULT 'open',
    -- Rule and affected entity, never a time: one cause gives one alert.
    fingerprint          TEXT        NOT NULL,
    title                TEXT        NOT NULL,
    message              TEXT        NOT NULL,
    entity_type          TEXT,
    -- No foreign key: the alert outlives the thing it is about.
    entity_id            UUID,
    entity_name          TEXT,
    details              JSONB,
    occurrence_count     INTEGER     NOT NULL DEFAULT 1,
    first_seen_at        TIMESTAMPTZ NOT NULL DEFAULT now(),
    last_seen_at         TIMESTAMPTZ NOT NULL DEFAULT now(),
    acknowledged_at      TIMESTAMPTZ,
    acknowledged_by      UUID        REFERENCES users (id) ON DELETE SET NULL,
    acknowledgement_note TEXT,
    resolved_at          TIMESTAMPTZ,
    resolved_by          UUID        REFERENCES users (id) ON DELETE SET NULL,
    resolution_note      TEXT,
    created_at           TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT alerts_severity_valid CHECK (severity IN ('information', 'warning', 'high', 'critical')),
    CONSTRAINT alerts_status_valid CHECK (status IN ('open', 'acknowledged', 'resolved')),
    CONSTRAINT alerts_resolved_has_time CHECK (status <> 'resolved' OR resolved_at IS NOT NULL),
    CONSTRAINT alerts_acknowledged_has_actor CHECK (acknowledged_at IS NULL OR acknowledged_by IS NOT NULL),
    CONSTRAINT alerts_occurrence_positive CHECK (occurrence_count > 0)
);

-- The database, not the application, keeps one unresolved alert per cause across instances.
CREATE UNIQUE INDEX alerts_single_open_idx ON alerts (fingerprint) WHERE status IN ('open', 'acknowledged');
CREATE INDEX alerts_status_severity_idx ON alerts (status, severity, last_seen_at DESC);
CREATE INDEX alerts_entity_idx ON alerts (entity_type, entity_id);
CREATE INDEX alerts_created_idx ON alerts (created_at DESC);

CREATE TABLE notification_channels (
    id                      UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    name                    TEXT        NOT NULL UNIQUE,
    channel_type            TEXT        NOT NULL,
    enabled                 BOOLEAN     NOT NULL DEFAULT TRUE,
    -- 'high' so that the on-call service is not woken by every information.
    minimum_severity        TEXT        NOT NULL DEFAULT 'high',
    -- Delivery settings only; the secret lives encrypted in credentials_ciphertext.
    configuration           JSONB       NOT NULL,
    credentials_ciphertext  BYTEA,
    credentials_key_version TEXT,
    last_delivery_at        TIMESTAMPTZ,
    last_delivery_error     TEXT,
    consecutive_failures    INTEGER     NOT NULL DEFAULT 0,
    created_by              UUID        REFERENCES users (id) ON DELETE SET NULL,
    created_at              TIMESTAMPTZ NOT NULL DEFAULT now(),
    updated_at              TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT notification_channels_type_valid CHECK (channel_type IN ('email', 'webhook')),
    CONSTRAINT notification_channels_severity_valid
        CHECK (minimum_severity IN ('information', 'warning', 'high', 'critical')),
    CONSTRAINT notification_channels_failures_not_negative CHECK (consecutive_failures >= 0),
    CONSTRAINT notification_channels_credentials_have_version
        CHECK (credentials_ciphertext IS NULL OR credentials_key_version IS NOT NULL)
);

CREATE INDEX notification_channels_enabled_idx ON notification_channels (enabled) WHERE enabled = TRUE;

-- Every attempt, the failed ones included, so that delivery can be answered without the logs.
CREATE TABLE notification_deliveries (
    id             BIGSERIAL   PRIMARY KEY,
    alert_id       UUID        NOT NULL REFERENCES alerts (id) ON DELETE CASCADE,
    channel_id     UUID        NOT NULL REFERENCES notification_channels (id) ON DELETE CASCADE,
    status         TEXT        NOT NULL,
    attempt_number INTEGER     NOT NULL DEFAULT 1,
    error_message  TEXT,
    delivered_at   TIMESTAMPTZ NOT NULL DEFAULT now(),
    CONSTRAINT notification_deliveries_status_valid CHECK (status IN ('sent', 'failed', 'skipped')),
    CONSTRAINT notification_deliveries_failure_has_reason CHECK (status <> 'failed' OR error_message IS NOT NULL)
);

CREATE INDEX notification_deliveries_alert_idx ON notification_deliveries (alert_id);
CREATE INDEX notification_deliveries_channel_idx ON notification_deliveries (channel_id, delivered_at DESC);
-- One successful delivery per alert and channel: no second mail for the same open alert.
CREATE UNIQUE INDEX notification_deliveries_once_idx ON notification_deliveries (alert_id, channel_id)
    WHERE status = 'sent';
