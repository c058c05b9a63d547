CREATE TABLE hosts (
    id                       uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    user_id                  uuid NOT NULL,
    project_id               uuid NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name                     text NOT NULL,
    labels                   jsonb,
    host_key_prefix          text NOT NULL,
    host_key_hash            text NOT NULL,
    prev_host_key_prefix     text,
    prev_host_key_hash       text,
    prev_host_key_expires_at timestamptz,
    status                   text NOT NULL DEFAULT 'pending'
                             CHECK (status IN ('pending', 'online', 'offline', 'revoked')),
    last_seen                timestamptz,
    created_at               timestamptz NOT NULL DEFAULT now(),
    revoked_at               timestamptz,
    host_info                jsonb,
    host_os                  text,
    host_os_version          text,
    host_kernel              text,
    host_arch                text,
    host_virt                text,
    host_cpu_count           integer,
    host_memory              bigint,
    host_boot_time           timestamptz
);

-- A name is taken while its host is not revoked; a revoked host's name can be registered again.
CREATE UNIQUE INDEX hosts_project_name_key ON hosts (project_id, name) WHERE status <> 'revoked';
CREATE INDEX hosts_key_prefix_idx ON hosts (host_key_prefix);
CREATE INDEX hosts_prev_key_prefix_idx ON hosts (prev_host_key_prefix) WHERE prev_host_key_prefix IS NOT NULL;
CREATE INDEX hosts_project_created_idx ON hosts (project_id, created_at DESC);
