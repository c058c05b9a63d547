-- A listen address is host and port together: apps of one project may share the default host
-- on different ports. An app whose port is not set yet counts as port 0.
DROP INDEX apps_listen_host_key;
CREATE UNIQUE INDEX apps_listen_address_key ON apps (project_id, listen_host, coalesce(listen_port, 0))
    WHERE listen_host IS NOT NULL;
