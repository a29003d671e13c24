WITH latest AS (
  SELECT j.rpo_seconds,
         (SELECT max(r.completed_at) FROM backup_job_runs r
          WHERE r.job_id = j.id AND r.status IN ('succeeded', 'partial_failure')) AS last_success
  FROM backup_jobs j WHERE j.deleted_at IS NULL AND j.rpo_seconds > 0)
SELECT count(*) FILTER (WHERE last_success IS NOT NULL AND last_success > now() - rpo_seconds * interval '1 second'),
       count(*) FILTER (WHERE last_success IS NULL OR last_success <= now() - rpo_seconds * interval '1 second'),
       count(*)
FROM latest;
