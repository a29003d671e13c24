SELECT count(*) FILTER (WHERE classification = 'recoverable'), count(*) FILTER (WHERE classification = 'verified'),
       count(*) FILTER (WHERE classification = 'corrupted'),
       count(*) FILTER (WHERE classification IS NULL OR classification = 'successful'), count(*)
FROM backups WHERE status = 'complete' AND deleted_at IS NULL;
