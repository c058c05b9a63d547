-- The decision log partitioned by the UTC day of recorded_at, so that old decisions go a whole
-- day at a time: the server drops the days past its retention and makes the next days ahead of
-- time. A default partition takes rows that fall in no day (the server moves them into a day's
-- partition when it makes it, and deletes those past the retention), so an insert never fails for
-- want of a partition. No primary key: the identity numbers the rows, and a key on a partitioned
-- table would have to include recorded_at.
--
-- An existing table that holds rows becomes one partition as it stands (nothing is copied),
-- covering everything recorded until the end of today; it goes whole once that day is past the
-- retention. An empty one is simply replaced.
DO $$
DECLARE
  today timestamptz := date_trunc('day', now(), 'UTC');
  first_day timestamptz;
  next_id bigint;
  day timestamptz;
BEGIN
  SELECT coalesce(max(id), 0) + 1 INTO next_id FROM waf_decisions;

  ALTER TABLE waf_decisions RENAME TO waf_decisions_legacy;
  ALTER TABLE waf_decisions_legacy DROP CONSTRAINT waf_decisions_pkey;
  ALTER TABLE waf_decisions_legacy ALTER COLUMN id DROP IDENTITY;
  ALTER INDEX waf_decisions_agent_recorded_idx RENAME TO waf_decisions_legacy_agent_recorded_idx;
  ALTER INDEX waf_decisions_app_recorded_idx RENAME TO waf_decisions_legacy_app_recorded_idx;
  ALTER INDEX waf_decisions_agent_event_idx RENAME TO waf_decisions_legacy_agent_event_idx;

  -- the same columns, NOT NULLs and defaults
  CREATE TABLE waf_decisions (LIKE waf_decisions_legacy INCLUDING DEFAULTS) PARTITION BY RANGE (recorded_at);
  ALTER TABLE waf_decisions ALTER COLUMN id ADD GENERATED ALWAYS AS IDENTITY;
  EXECUTE format('ALTER TABLE waf_decisions ALTER COLUMN id RESTART WITH %s', next_id);
  -- Matching indexes and the foreign key of the old table are taken over when it is attached.
  CREATE INDEX waf_decisions_agent_recorded_idx ON waf_decisions (agent_id, recorded_at);
  CREATE INDEX waf_decisions_app_recorded_idx ON waf_decisions (app_id, recorded_at);
  CREATE INDEX waf_decisions_agent_event_idx ON waf_decisions (agent_id, event_time);
  ALTER TABLE waf_decisions
      ADD CONSTRAINT waf_decisions_agent_fkey FOREIGN KEY (agent_id) REFERENCES agents (id) ON DELETE CASCADE;

  IF EXISTS (SELECT 1 FROM waf_decisions_legacy) THEN
    SELECT greatest(today, date_trunc('day', max(recorded_at), 'UTC')) + interval '1 day' INTO first_day
      FROM waf_decisions_legacy;
    EXECUTE format('ALTER TABLE waf_decisions ATTACH PARTITION waf_decisions_legacy FOR VALUES FROM (MINVALUE) TO (%L)',
                   first_day);
  ELSE
    DROP TABLE waf_decisions_legacy;
    first_day := today;
  END IF;
  FOR day IN SELECT generate_series(first_day, today + interval '2 days', interval '1 day') LOOP
    EXECUTE format('CREATE TABLE %I PARTITION OF waf_decisions FOR VALUES FROM (%L) TO (%L)',
                   'waf_decisions_p' || to_char(day AT TIME ZONE 'UTC', 'YYYYMMDD'), day, day + interval '1 day');
  END LOOP;
  CREATE TABLE waf_decisions_default PARTITION OF waf_decisions DEFAULT;
END $$;
