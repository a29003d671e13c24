SELECT sum(c.g), sum(c.t), sum(c.f), sum(c.g + c.t + c.f)
FROM backup_jobs j CROSS JOIN LATERAL (
  SELECT count(*) FILTER (WHERE r.status = 'succeeded') AS g, count(*) FILTER (WHERE r.status = 'partial_failure') AS t,
         count(*) FILTER (WHERE r.status = 'failed') AS f
  FROM backup_job_runs r WHERE r.job_id = j.id AND r.started_at > now() - '168h0m0s'::interval) c;
