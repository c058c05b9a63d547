-- An agent's assignments, bundle generation and decisions go with it.
ALTER TABLE waf_agent_apps
    ADD CONSTRAINT waf_agent_apps_agent_fkey FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE;
ALTER TABLE waf_agent_bundles
    ADD CONSTRAINT waf_agent_bundles_agent_fkey FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE;
ALTER TABLE waf_decisions
    ADD CONSTRAINT waf_decisions_agent_fkey FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE;
