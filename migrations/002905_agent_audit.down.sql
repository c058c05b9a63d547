DROP TABLE agent_audit;
