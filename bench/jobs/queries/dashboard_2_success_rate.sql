SELECT count(*) FILTER (WHERE status = 'succeeded'), count(*) FILTER (WHERE status = 'partial_failure'),
       count(*) FILTER (WHERE status = 'failed'), count(*) FILTER (WHERE status IN ('succeeded', 'partial_failure', 'failed'))
FROM backup_job_runs WHERE started_at > now() - '168h0m0s'::interval;
