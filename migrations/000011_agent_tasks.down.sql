DROP TABLE IF EXISTS agent_tasks;
