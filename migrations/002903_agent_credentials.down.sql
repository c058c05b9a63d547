DROP TABLE mtls_credentials;
DROP TABLE agent_grpc_ca;
