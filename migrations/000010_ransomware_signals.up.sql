-- Written with every backup the control plane records; NULL on rows recorded before this migration.
ALTER TABLE backups
    ADD COLUMN incompressible_chunks  BIGINT,
    ADD COLUMN new_chunk_count        BIGINT,
    ADD COLUMN changed_file_count     BIGINT,
    ADD COLUMN deleted_file_count     BIGINT,
    ADD COLUMN extension_distribution JSONB;

ALTER TABLE backups
    ADD CONSTRAINT backups_signal_counts_not_negative CHECK (
        COALESCE(incompressible_chunks, 0) >= 0
        AND COALESCE(new_chunk_count, 0) >= 0
        AND COALESCE(changed_file_count, 0) >= 0
        AND COALESCE(deleted_file_count, 0) >= 0),
    ADD CONSTRAINT backups_incompressible_within_new CHECK (
        incompressible_chunks IS NULL OR new_chunk_count IS NULL OR incompressible_chunks <= new_chunk_count);

-- The chain history of the ransomware assessment.
CREATE INDEX backups_baseline_idx ON backups (chain_id, completed_at DESC)
    WHERE status = 'complete' AND deleted_at IS NULL;
