ALTER TABLE IF EXISTS backup_job_sources DROP CONSTRAINT IF EXISTS backup_job_sources_cluster_required;
DROP INDEX IF EXISTS backup_job_sources_cluster_idx;
ALTER TABLE IF EXISTS backup_job_sources DROP COLUMN IF EXISTS cluster_id;

DROP TABLE IF EXISTS virtual_machines;
DROP TABLE IF EXISTS proxmox_hosts;
DROP TABLE IF EXISTS proxmox_clusters;
