DROP INDEX IF EXISTS agent_tasks_next_look_idx;
ALTER TABLE agent_tasks DROP COLUMN next_look_at;
