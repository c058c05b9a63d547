-- Trace enforcement policies kept per agent, with how often each fired.
CREATE TABLE ebpf_trace_policies (
    id                       uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    agent_id                 uuid NOT NULL REFERENCES agents (id) ON DELETE CASCADE,
    -- the number the agent knows the policy by; not unique, an agent may report one twice
    policy_id                integer,
    name                     text NOT NULL DEFAULT '',
    description              text NOT NULL DEFAULT '',
    enabled                  boolean NOT NULL DEFAULT true,
    event_types              jsonb NOT NULL DEFAULT '[]',
    min_severity             text NOT NULL DEFAULT '',
    match_comm               text NOT NULL DEFAULT '',
    match_filename           text NOT NULL DEFAULT '',
    match_uid                bigint,
    match_dest_port          text NOT NULL DEFAULT '',
    action                   text NOT NULL DEFAULT '',
    kernel_enforce           boolean NOT NULL DEFAULT false,
    kernel_enforce_requested boolean NOT NULL DEFAULT false,
    auto_downgraded          boolean NOT NULL DEFAULT false,
    enforcement_mode         text NOT NULL DEFAULT '',
    mitre_technique_id       text NOT NULL DEFAULT '',
    mitre_technique_name     text NOT NULL DEFAULT '',
    mitre_tactic             text NOT NULL DEFAULT '',
    severity                 text NOT NULL DEFAULT '',
    tags                     jsonb NOT NULL DEFAULT '[]',
    hit_count                bigint NOT NULL DEFAULT 0,
    created_at               timestamptz NOT NULL DEFAULT now(),
    updated_at               timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX ebpf_trace_policies_agent_policy_idx ON ebpf_trace_policies (agent_id, policy_id);
