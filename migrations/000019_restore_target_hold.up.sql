-- A restore's target stays held from the job's creation until the execution that writes into it
-- has really ended: a cancel marks the row at once, while the execution stops at its next file and
-- records its outcome after that. "The same target" is the directory's real place (the links of
-- its deepest existing ancestor resolved), so another spelling or a link does not get round it;
-- rows without one (made before this version) are judged by their target as written.
ALTER TABLE restore_jobs ADD COLUMN target_real_path TEXT;
ALTER TABLE restore_jobs ADD COLUMN executing BOOLEAN NOT NULL DEFAULT false;
UPDATE restore_jobs SET executing = true WHERE status = 'running';
CREATE UNIQUE INDEX restore_jobs_held_target_idx ON restore_jobs ((coalesce(target_real_path, target_ref)))
    WHERE status IN ('queued', 'running') OR executing;
