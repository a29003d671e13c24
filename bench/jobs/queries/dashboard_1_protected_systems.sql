SELECT (SELECT count(DISTINCT s.source_id) FROM backup_job_sources s JOIN backup_jobs j ON j.id = s.job_id WHERE j.deleted_at IS NULL),
       (SELECT count(*) FROM agents WHERE status = 'active'),
       (SELECT count(DISTINCT s.source_id) FROM backup_job_sources s JOIN backup_jobs j ON j.id = s.job_id WHERE j.deleted_at IS NULL AND j.status = 'active');
