-- Backup tasks given up as lost are looked for again on every pass of the job loop for a bounded
-- time: their backup may still show committed in the repository. This keeps that look from
-- reading the whole task table on each pass.
CREATE INDEX agent_tasks_lost_backup_idx ON agent_tasks (completed_at)
    WHERE status = 'failed' AND error_code = 'AGENT_LOST' AND task_type = 'backup';
