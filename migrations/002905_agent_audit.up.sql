-- actor_user_id has no foreign key: an event keeps naming its actor after the account is gone.
CREATE TABLE agent_audit (
    id            uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    project_id    uuid NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    actor_user_id uuid,
    action        text NOT NULL,
    target_type   text NOT NULL,
    target_id     text,
    target_name   text,
    ip            inet,
    user_agent    text NOT NULL DEFAULT '',
    metadata      jsonb NOT NULL DEFAULT '{}'::jsonb,
    created_at    timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX agent_audit_project_created_idx ON agent_audit (project_id, created_at DESC);
