-- Agent-task reclaim of the job loop: silent tasks and backup tasks lost within a day
SELECT id, false FROM agent_tasks WHERE status IN ('claimed', 'running')
  AND heartbeat_at IS NOT NULL AND heartbeat_at < now() - '20s'::interval
UNION ALL
SELECT id, true FROM agent_tasks WHERE status = 'failed' AND error_code = 'AGENT_LOST' AND task_type = 'backup'
  AND completed_at > now() - '24h0m0s'::interval;
