DROP TABLE host_enforcement_events;
