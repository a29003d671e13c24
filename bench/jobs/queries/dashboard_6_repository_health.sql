SELECT count(*) FILTER (WHERE status = 'active'), count(*) FILTER (WHERE status IN ('read_only', 'maintenance')),
       count(*) FILTER (WHERE status = 'unavailable'), count(*) FILTER (WHERE enforcement_level = 'filesystem'),
       count(*) FILTER (WHERE hardened), count(*) FROM repositories;
