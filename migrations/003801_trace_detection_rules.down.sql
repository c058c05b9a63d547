DROP TABLE trace_detection_rules;
