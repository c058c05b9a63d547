-- Enforcement actions that trace policies took on the agents, written in batches by the host
-- event store. No reference to agents: a batch must not fail for one deleted agent.
CREATE TABLE host_enforcement_events (
    id                   bigserial PRIMARY KEY,
    agent_id             uuid NOT NULL,
    event_time           timestamptz NOT NULL,
    policy_id            integer NOT NULL DEFAULT 0,
    policy_name          text NOT NULL DEFAULT '',
    action               text NOT NULL DEFAULT '',
    success              boolean NOT NULL DEFAULT false,
    mode                 text NOT NULL DEFAULT 'userspace',
    failure_reason       text NOT NULL DEFAULT '',
    event_data           jsonb,
    mitre_technique_id   text NOT NULL DEFAULT '',
    mitre_technique_name text NOT NULL DEFAULT '',
    mitre_tactic         text NOT NULL DEFAULT '',
    severity             text NOT NULL DEFAULT '',
    tags                 jsonb,
    recorded_at          timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX host_enforcement_events_agent_time_idx ON host_enforcement_events (agent_id, event_time DESC);
