WITH latest AS MATERIALIZED (
  SELECT EXISTS (SELECT 1 FROM backup_job_runs r
                 WHERE r.job_id = j.id AND r.status IN ('succeeded', 'partial_failure')
                   AND r.completed_at > now() - j.rpo_seconds * interval '1 second') AS kept
  FROM backup_jobs j WHERE j.deleted_at IS NULL AND j.rpo_seconds > 0)
SELECT count(*) FILTER (WHERE kept), count(*) FILTER (WHERE NOT kept), count(*) FROM latest;
