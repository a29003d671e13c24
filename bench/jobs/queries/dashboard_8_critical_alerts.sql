SELECT count(*) FILTER (WHERE status IN ('open', 'acknowledged') AND severity = 'critical'),
       count(*) FILTER (WHERE status IN ('open', 'acknowledged') AND severity = 'high'),
       count(*) FILTER (WHERE status = 'open'), count(*) FILTER (WHERE status = 'acknowledged')
FROM alerts;
