-- gen_random_uuid() for every UUID key of the later migrations.
CREATE EXTENSION IF NOT EXISTS pgcrypto;

CREATE TABLE system_settings (
    key        TEXT        PRIMARY KEY,
    value_json JSONB       NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE system_settings IS 'Laufzeitkonfiguration der Control Plane. Enthält niemals Secrets im Klartext.';

CREATE TABLE schema_baseline (
    id                  UUID        PRIMARY KEY DEFAULT gen_random_uuid(),
    application_version TEXT        NOT NULL,
    applied_at          TIMESTAMPTZ NOT NULL DEFAULT now()
);

COMMENT ON TABLE schema_baseline IS 'Dokumentiert, mit welcher Programmversion das Schema initialisiert wurde.';
