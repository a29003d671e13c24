-- Agent-task reclaim of the job loop before migration 000025: silent tasks and every backup task lost within a day, on every pass
SELECT id, false FROM agent_tasks WHERE status IN ('claimed', 'running')
  AND heartbeat_at IS NOT NULL AND heartbeat_at < now() - '20s'::interval
UNION ALL
SELECT id, true FROM agent_tasks WHERE status = 'failed' AND error_code = 'AGENT_LOST' AND task_type = 'backup'
  AND completed_at > now() - '24h0m0s'::interval;
