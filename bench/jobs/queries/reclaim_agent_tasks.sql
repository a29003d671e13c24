-- Agent-task reclaim of the job loop: silent tasks, and the backup tasks lost within a day whose next look is due (moved on here)
WITH due AS (
  UPDATE agent_tasks t SET next_look_at = CASE WHEN t.status = 'failed' AND t.error_code = 'AGENT_LOST'
      AND t.task_type = 'backup' AND t.completed_at > now() - '24h0m0s'::interval
      THEN now() + least(greatest(now() - t.completed_at, interval '1 minute'), interval '15 minutes') END
  FROM (SELECT id FROM agent_tasks WHERE next_look_at IS NOT NULL AND next_look_at <= now()
        ORDER BY next_look_at LIMIT 1000 FOR UPDATE SKIP LOCKED) d WHERE t.id = d.id
  RETURNING t.id, t.job_run_id, t.task_type, t.task_payload, t.created_at, t.next_look_at IS NOT NULL AS searching)
SELECT id, job_run_id, task_type, task_payload, created_at, false, true FROM agent_tasks
  WHERE status IN ('claimed', 'running') AND heartbeat_at IS NOT NULL AND heartbeat_at < now() - '20s'::interval
UNION ALL
SELECT id, job_run_id, task_type, task_payload, created_at, true, searching FROM due;
