-- Claimed work carries the deadline its holder wrote with the claim and with each heartbeat: the
-- database's time then plus the holder's own stale limit. Work is taken for lost once that has
-- passed, not by the limit of whichever instance looks, so that instances with different limits
-- work side by side. A row without one (written before this version) is judged by its heartbeat
-- and the looking instance's limit.
ALTER TABLE backup_job_runs ADD COLUMN lease_expires_at TIMESTAMPTZ;
ALTER TABLE restore_jobs ADD COLUMN lease_expires_at TIMESTAMPTZ;
ALTER TABLE verification_jobs ADD COLUMN lease_expires_at TIMESTAMPTZ;
