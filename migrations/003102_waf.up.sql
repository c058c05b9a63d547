-- WAF agents' app assignments, bundle generations, per-app security configuration and the
-- decision log.
CREATE TABLE waf_agent_apps (
    agent_id    uuid NOT NULL,
    app_id      uuid NOT NULL REFERENCES apps (id) ON DELETE CASCADE,
    mode        text NOT NULL DEFAULT 'block',
    enabled     boolean NOT NULL DEFAULT true,
    priority    integer NOT NULL DEFAULT 100,
    assigned_at timestamptz NOT NULL DEFAULT now(),
    updated_at  timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (agent_id, app_id)
);

CREATE INDEX waf_agent_apps_app_idx ON waf_agent_apps (app_id) WHERE enabled;

CREATE TABLE waf_agent_bundles (
    agent_id    uuid PRIMARY KEY,
    generation  bigint NOT NULL DEFAULT 1,
    updated_at  timestamptz NOT NULL DEFAULT now(),
    last_pulled timestamptz
);

CREATE TABLE app_configs (
    app_id      uuid PRIMARY KEY REFERENCES apps (id) ON DELETE CASCADE,
    rules_json  jsonb,
    sensitivity integer NOT NULL DEFAULT 2,
    generation  bigint NOT NULL DEFAULT 1,
    updated_at  timestamptz NOT NULL DEFAULT now()
);

-- Append-only. app_id has no foreign key: a decision outlives the app it was made for.
CREATE TABLE waf_decisions (
    id             bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    agent_id       uuid NOT NULL,
    app_id         uuid,
    host           text NOT NULL DEFAULT '',
    method         text NOT NULL DEFAULT '',
    uri            text NOT NULL DEFAULT '',
    remote_addr    text NOT NULL DEFAULT '',
    country_code   text,
    user_agent     text NOT NULL DEFAULT '',
    content_type   text,
    action         text NOT NULL,
    score          bigint NOT NULL DEFAULT 0,
    categories     text[] NOT NULL DEFAULT '{}',
    cwe            text NOT NULL DEFAULT '',
    match_detail   text NOT NULL DEFAULT '',
    analyze_method text,
    body_size      bigint NOT NULL DEFAULT 0,
    latency_us     bigint NOT NULL DEFAULT 0,
    body_preview   text,
    event_time     timestamptz NOT NULL,
    recorded_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX waf_decisions_agent_recorded_idx ON waf_decisions (agent_id, recorded_at);
CREATE INDEX waf_decisions_app_recorded_idx ON waf_decisions (app_id, recorded_at);
CREATE INDEX waf_decisions_agent_event_idx ON waf_decisions (agent_id, event_time);
