DROP TABLE waf_decisions;
DROP TABLE app_configs;
DROP TABLE waf_agent_bundles;
DROP TABLE waf_agent_apps;
