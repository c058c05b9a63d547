-- Per-host rules the server's trace triage runs over each reported trace event.
CREATE TABLE trace_detection_rules (
    id                uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    project_id        uuid NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    -- as the request carries it: rules are kept by the pair, not checked against hosts
    host_id           text NOT NULL,
    name              text NOT NULL,
    description       text NOT NULL DEFAULT '',
    enabled           boolean NOT NULL DEFAULT true,
    built_in          boolean NOT NULL DEFAULT false,
    action            text NOT NULL,
    conditions        jsonb NOT NULL DEFAULT '[]',
    severity_override integer,
    priority          integer NOT NULL DEFAULT 100,
    tags              text[] NOT NULL DEFAULT '{}',
    hit_count         bigint NOT NULL DEFAULT 0,
    last_hit_at       timestamptz,
    created_at        timestamptz NOT NULL DEFAULT clock_timestamp(),
    updated_at        timestamptz NOT NULL DEFAULT clock_timestamp()
);

CREATE INDEX trace_detection_rules_host_idx ON trace_detection_rules (project_id, host_id, priority, created_at);
-- a repeated seeding finds its rules already there and stores no second copy
CREATE UNIQUE INDEX trace_detection_rules_builtin_key ON trace_detection_rules (project_id, host_id, name)
    WHERE built_in;
