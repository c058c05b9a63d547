-- Back to one plain table holding every row (copied), its identity going on after the highest id.
CREATE TABLE waf_decisions_plain (
    id             bigint GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
    agent_id       uuid NOT NULL,
    app_id         uuid,
    host           text NOT NULL DEFAULT '',
    method         text NOT NULL DEFAULT '',
    uri            text NOT NULL DEFAULT '',
    remote_addr    text NOT NULL DEFAULT '',
    country_code   text,
    user_agent     text NOT NULL DEFAULT '',
    content_type   text,
    action         text NOT NULL,
    score          bigint NOT NULL DEFAULT 0,
    categories     text[] NOT NULL DEFAULT '{}',
    cwe            text NOT NULL DEFAULT '',
    match_detail   text NOT NULL DEFAULT '',
    analyze_method text,
    body_size      bigint NOT NULL DEFAULT 0,
    latency_us     bigint NOT NULL DEFAULT 0,
    body_preview   text,
    event_time     timestamptz NOT NULL,
    recorded_at    timestamptz NOT NULL DEFAULT now()
);
INSERT INTO waf_decisions_plain OVERRIDING SYSTEM VALUE
    SELECT id, agent_id, app_id, host, method, uri, remote_addr, country_code, user_agent, content_type, action,
           score, categories, cwe, match_detail, analyze_method, body_size, latency_us, body_preview, event_time,
           recorded_at
      FROM waf_decisions;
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
