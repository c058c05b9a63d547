CREATE TABLE apps (
    id                 uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    project_id         uuid NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name               text NOT NULL,
    listen_host        text,
    listen_port        integer,
    upstream_url       text,
    fcgi_doc_root      text NOT NULL DEFAULT '',
    fcgi_index         text NOT NULL DEFAULT 'index.php',
    proxy_max_conns    integer NOT NULL DEFAULT 512,
    proxy_conn_wait_ms integer NOT NULL DEFAULT 5000,
    proxy_read_buf     integer NOT NULL DEFAULT 16384,
    proxy_write_buf    integer NOT NULL DEFAULT 16384,
    created_at         timestamptz NOT NULL DEFAULT now(),
    updated_at         timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT apps_project_name_key UNIQUE (project_id, name)
);

-- One app per listen host in a project, whatever its port: apps behind one agent are told apart
-- by host.
CREATE UNIQUE INDEX apps_listen_host_key ON apps (project_id, listen_host) WHERE listen_host IS NOT NULL;
CREATE INDEX apps_project_created_idx ON apps (project_id, created_at);

CREATE TABLE deployments (
    id          uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    app_id      uuid NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    status      text NOT NULL DEFAULT 'pending',
    build_log   text,
    git_commit  text,
    git_message text,
    started_at  timestamptz NOT NULL DEFAULT now(),
    finished_at timestamptz
);

CREATE INDEX deployments_app_started_idx ON deployments (app_id, started_at DESC);
