-- Former agent-task reclaim of the job loop, for comparison: silent tasks only
SELECT id FROM agent_tasks WHERE status IN ('claimed', 'running')
  AND heartbeat_at IS NOT NULL AND heartbeat_at < now() - '20s'::interval;
