-- Every agent the server knows (WAF agents, host agents, kernel-firewall agents), the facts they
-- report about their machines, their desired state and their latest telemetry snapshots.
CREATE TABLE agents (
    id                    uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id               uuid NOT NULL,
    project_id            uuid REFERENCES projects (id) ON DELETE CASCADE,
    host_id               uuid REFERENCES hosts (id) ON DELETE CASCADE,
    name                  text NOT NULL,
    kind                  text,
    last_seen             timestamptz,
    created_at            timestamptz NOT NULL DEFAULT now(),
    hostname              text,
    version               text,
    host_info             jsonb,
    host_os               text,
    host_os_version       text,
    host_kernel           text,
    host_arch             text,
    host_virt             text,
    host_cpu_count        integer,
    host_memory           bigint,
    host_boot_time        timestamptz,
    host_updated_at       timestamptz,
    desired_state         json,
    proxy_listen_port     integer,
    -- json, not jsonb: the snapshots are read back exactly as the agents sent them
    last_status_json      json,
    last_metrics_json     json,
    last_trace_stats_json json,
    last_connections_json json,
    last_bandwidth_json   json,
    last_state_at         timestamptz
);

-- The find-or-create of a host's agent names this index in its conflict clause.
CREATE UNIQUE INDEX agents_host_kind_name_key ON agents (host_id, kind, name) WHERE host_id IS NOT NULL;
-- Two first contacts of one host-less agent must not both insert: the loser re-reads the winner.
CREATE UNIQUE INDEX agents_project_name_kind_key ON agents (project_id, name, kind) WHERE host_id IS NULL;
CREATE INDEX agents_user_created_idx ON agents (user_id, created_at DESC);
CREATE INDEX agents_project_created_idx ON agents (project_id, created_at DESC);
