DELETE FROM role_permissions
WHERE permission_id IN (SELECT id FROM permissions WHERE name = 'restores.overwrite');
DELETE FROM permissions WHERE name = 'restores.overwrite';

DROP TABLE IF EXISTS restore_sessions;
DROP TABLE IF EXISTS restore_jobs;
