DROP INDEX IF EXISTS agent_tasks_lost_backup_idx;
