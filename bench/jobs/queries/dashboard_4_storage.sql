SELECT COALESCE(sum(capacity_bytes), 0), COALESCE(sum(used_bytes), 0),
       count(*) FILTER (WHERE capacity_bytes IS NULL OR capacity_bytes = 0), count(*) FROM repositories;
