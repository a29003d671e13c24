-- A backup task given up as lost is looked for again on a schedule that thins out with its age,
-- not on every pass of the job loop: next_look_at holds when it is due, and is NULL once nothing
-- is looked for any more. The pass then reads only the due rows of this index. The index on the
-- lost tasks' completed_at stays: a retention reads it for the backups such a task may still record.
ALTER TABLE agent_tasks ADD COLUMN next_look_at TIMESTAMPTZ;
UPDATE agent_tasks SET next_look_at = now()
    WHERE status = 'failed' AND error_code = 'AGENT_LOST' AND task_type = 'backup'
      AND completed_at > now() - interval '24 hours';
CREATE INDEX agent_tasks_next_look_idx ON agent_tasks (next_look_at) WHERE next_look_at IS NOT NULL;
