-- The grants go with the permission row (ON DELETE CASCADE).
DELETE FROM permissions WHERE name = 'agents.enroll';

DROP TABLE IF EXISTS agent_certificates;
DROP TABLE IF EXISTS agent_enrollment_tokens;
DROP TABLE IF EXISTS agent_tokens;
DROP TABLE IF EXISTS agents;
