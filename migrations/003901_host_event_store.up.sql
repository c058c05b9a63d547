-- What the host event store writes: a sample of the runtime security events and the 30-second
-- rollups of the firewall and security telemetry. No reference to agents, as the enforcement
-- table: a batch must not fail for one deleted agent.
CREATE TABLE host_security_events (
    id               bigserial PRIMARY KEY,
    agent_id         uuid NOT NULL,
    event_time       timestamptz NOT NULL,
    pid              bigint NOT NULL DEFAULT 0,
    tid              bigint NOT NULL DEFAULT 0,
    ppid             bigint NOT NULL DEFAULT 0,
    uid              bigint NOT NULL DEFAULT 0,
    gid              bigint NOT NULL DEFAULT 0,
    event_type       bigint NOT NULL DEFAULT 0,
    event_name       text NOT NULL DEFAULT '',
    category         text NOT NULL DEFAULT '',
    severity         bigint NOT NULL DEFAULT 0,
    severity_name    text NOT NULL DEFAULT '',
    comm             text NOT NULL DEFAULT '',
    filename         text NOT NULL DEFAULT '',
    args             text NOT NULL DEFAULT '',
    flags            bigint NOT NULL DEFAULT 0,
    ret_val          bigint NOT NULL DEFAULT 0,
    detail           bigint NOT NULL DEFAULT 0,
    port             bigint NOT NULL DEFAULT 0,
    addr_family      bigint NOT NULL DEFAULT 0,
    addr             text NOT NULL DEFAULT '',
    description      text NOT NULL DEFAULT '',
    action           bigint NOT NULL DEFAULT 0,
    action_name      text NOT NULL DEFAULT '',
    policy_id        bigint NOT NULL DEFAULT 0,
    parent_comm      text NOT NULL DEFAULT '',
    grandparent_comm text NOT NULL DEFAULT '',
    container_id     text NOT NULL DEFAULT '',
    container_image  text NOT NULL DEFAULT '',
    container_name   text NOT NULL DEFAULT '',
    is_container     boolean NOT NULL DEFAULT false,
    is_privileged    boolean NOT NULL DEFAULT false,
    k8s_pod          text NOT NULL DEFAULT '',
    k8s_namespace    text NOT NULL DEFAULT ''
);

CREATE INDEX host_security_events_agent_time_idx ON host_security_events (agent_id, event_time DESC);

-- json, not jsonb: the address list and the category object keep the order they were written in.
CREATE TABLE host_fw_features (
    id            bigserial PRIMARY KEY,
    agent_id      uuid NOT NULL,
    ts            timestamptz NOT NULL,
    drop_count    bigint NOT NULL DEFAULT 0,
    allow_count   bigint NOT NULL DEFAULT 0,
    unique_src    bigint NOT NULL DEFAULT 0,
    peak_hour     smallint NOT NULL DEFAULT 0,
    r_blocklist   bigint NOT NULL DEFAULT 0,
    r_syn_flood   bigint NOT NULL DEFAULT 0,
    r_rate_limit  bigint NOT NULL DEFAULT 0,
    r_geo_block   bigint NOT NULL DEFAULT 0,
    r_port_scan   bigint NOT NULL DEFAULT 0,
    r_port_policy bigint NOT NULL DEFAULT 0,
    r_egress      bigint NOT NULL DEFAULT 0,
    r_other       bigint NOT NULL DEFAULT 0,
    top_src_ips   json NOT NULL DEFAULT '[]'
);

CREATE INDEX host_fw_features_agent_ts_idx ON host_fw_features (agent_id, ts);

CREATE TABLE host_sec_features (
    id           bigserial PRIMARY KEY,
    agent_id     uuid NOT NULL,
    ts           timestamptz NOT NULL,
    total_events bigint NOT NULL DEFAULT 0,
    sev_info     bigint NOT NULL DEFAULT 0,
    sev_low      bigint NOT NULL DEFAULT 0,
    sev_medium   bigint NOT NULL DEFAULT 0,
    sev_high     bigint NOT NULL DEFAULT 0,
    sev_critical bigint NOT NULL DEFAULT 0,
    cat_counts   json NOT NULL DEFAULT '{}'
);

CREATE INDEX host_sec_features_agent_ts_idx ON host_sec_features (agent_id, ts);
