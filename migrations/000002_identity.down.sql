ALTER TABLE IF EXISTS system_settings DROP COLUMN IF EXISTS updated_by;

DROP TRIGGER IF EXISTS audit_events_no_delete ON audit_events;
DROP TRIGGER IF EXISTS audit_events_no_update ON audit_events;
DROP FUNCTION IF EXISTS reject_audit_modification();

DROP TABLE IF EXISTS audit_events;
DROP TABLE IF EXISTS mfa_challenges;
DROP TABLE IF EXISTS sessions;
DROP TABLE IF EXISTS user_roles;
DROP TABLE IF EXISTS role_permissions;
DROP TABLE IF EXISTS permissions;
DROP TABLE IF EXISTS roles;
DROP TABLE IF EXISTS user_recovery_codes;
DROP TABLE IF EXISTS user_mfa_methods;
DROP TABLE IF EXISTS users;
