DROP TABLE host_sec_features;
DROP TABLE host_fw_features;
DROP TABLE host_security_events;
