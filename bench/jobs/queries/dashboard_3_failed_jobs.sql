SELECT count(*) FILTER (WHERE last_outcome = 'failed'), count(*) FILTER (WHERE last_outcome = 'partial_failure'), count(*)
FROM backup_jobs WHERE deleted_at IS NULL;
