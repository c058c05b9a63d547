-- Back to one plain table holding every row (copied), its identity going on after the highest id.
CREATE TABLE waf_decisions_plain (LIKE waf_decisions INCLUDING DEFAULTS);
ALTER TABLE waf_decisions_plain ALTER COLUMN id ADD GENERATED ALWAYS AS IDENTITY;
INSERT INTO waf_decisions_plain OVERRIDING SYSTEM VALUE SELECT * FROM waf_decisions;
ALTER TABLE waf_decisions_plain ADD PRIMARY KEY (id);
DO $$
BEGIN
  EXECUTE format('ALTER TABLE waf_decisions_plain ALTER COLUMN id RESTART WITH %s',
                 (SELECT coalesce(max(id), 0) + 1 FROM waf_decisions_plain));
END $$;
DROP TABLE waf_decisions;

ALTER TABLE waf_decisions_plain RENAME TO waf_decisions;
ALTER INDEX waf_decisions_plain_pkey RENAME TO waf_decisions_pkey;
ALTER SEQUENCE waf_decisions_plain_id_seq RENAME TO waf_decisions_id_seq;
CREATE INDEX waf_decisions_agent_recorded_idx ON waf_decisions (agent_id, recorded_at);
CREATE INDEX waf_decisions_app_recorded_idx ON waf_decisions (app_id, recorded_at);
CREATE INDEX waf_decisions_agent_event_idx ON waf_decisions (agent_id, event_time);
ALTER TABLE waf_decisions
    ADD CONSTRAINT waf_decisions_agent_fkey FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE;
