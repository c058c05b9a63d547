-- Accounts, project membership, per-project rules, invitations and settings.
ALTER TABLE users
    ADD COLUMN password_hash text NOT NULL DEFAULT '',
    ADD COLUMN role          text NOT NULL DEFAULT 'user';

-- code stays NULL for projects made without one; NULLs never clash.
ALTER TABLE projects
    ADD COLUMN code        text UNIQUE,
    ADD COLUMN description text NOT NULL DEFAULT '';

CREATE INDEX projects_created_idx ON projects (created_at DESC);

CREATE TABLE project_members (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    project_id uuid NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    user_id    uuid NOT NULL REFERENCES users (id) ON DELETE CASCADE,
    role       text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    CONSTRAINT project_members_project_user_key UNIQUE (project_id, user_id)
);

CREATE INDEX project_members_user_idx ON project_members (user_id);

CREATE TABLE project_configs (
    project_id  uuid PRIMARY KEY REFERENCES projects (id) ON DELETE CASCADE,
    rules_json  jsonb,
    crs_dir     text NOT NULL DEFAULT '',
    sensitivity integer NOT NULL DEFAULT 2,
    created_at  timestamptz NOT NULL DEFAULT now(),
    updated_at  timestamptz NOT NULL DEFAULT now()
);

-- The token is kept as issued: administrators list and delete invitations by it.
CREATE TABLE invite_tokens (
    token      text PRIMARY KEY,
    email      text NOT NULL DEFAULT '',
    created_by uuid NOT NULL,
    project_id uuid REFERENCES projects (id) ON DELETE CASCADE,
    role       text NOT NULL DEFAULT 'member',
    expires_at timestamptz NOT NULL,
    used_at    timestamptz,
    created_at timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX invite_tokens_created_idx ON invite_tokens (created_at DESC);

CREATE TABLE system_settings (
    key        text PRIMARY KEY,
    value      jsonb NOT NULL,
    updated_at timestamptz NOT NULL DEFAULT now()
);
