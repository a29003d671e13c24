SELECT value, measured_at FROM metric_samples WHERE metric_name = 'security_score' ORDER BY measured_at DESC LIMIT 1;
