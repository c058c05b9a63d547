-- key_pem holds the CA's private key sealed by the server (never the PEM text itself).
CREATE TABLE agent_grpc_ca (
    id         uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    project_id uuid REFERENCES projects (id) ON DELETE CASCADE,
    cert_pem   text NOT NULL,
    key_pem    text NOT NULL,
    created_at timestamptz NOT NULL DEFAULT now(),
    not_after  timestamptz NOT NULL
);

CREATE INDEX agent_grpc_ca_global_idx ON agent_grpc_ca (created_at DESC) WHERE project_id IS NULL;

CREATE TABLE mtls_credentials (
    id                      uuid PRIMARY KEY DEFAULT gen_random_uuid(),
    project_id              uuid NOT NULL REFERENCES projects (id) ON DELETE CASCADE,
    name                    text NOT NULL,
    client_cert_pem         text NOT NULL,
    cert_fingerprint_sha256 text NOT NULL,
    secret_hash             text,
    purpose                 text NOT NULL DEFAULT 'agent_grpc',
    created_at              timestamptz NOT NULL DEFAULT now()
);

CREATE INDEX mtls_credentials_fingerprint_idx ON mtls_credentials (cert_fingerprint_sha256);
CREATE INDEX mtls_credentials_project_idx ON mtls_credentials (project_id, created_at DESC);
