-- pgcrypto stays: it may have been there before us, and other schemas may use it.
DROP TABLE IF EXISTS schema_baseline;
DROP TABLE IF EXISTS system_settings;
