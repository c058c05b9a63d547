DROP INDEX apps_listen_address_key;
CREATE UNIQUE INDEX apps_listen_host_key ON apps (project_id, listen_host) WHERE listen_host IS NOT NULL;
