SET client_min_messages = warning;

-- Oracle converts numbers and dates to text wherever text is expected (a LIKE
-- on a NUMBER or DATE column), by the session's formats. PostgreSQL converts
-- them only when asked; these casts let it do what Oracle does, so that the
-- statements the connector sends run here as they run there. Timestamps come
-- out in the ISO form that the connector's session formats give on Oracle.
-- Integers stay without: 'r' || 1 would then have two readings here.
DO $$
DECLARE
  source regtype;
BEGIN
  FOREACH source IN ARRAY ARRAY['numeric', 'float4', 'float8', 'pg_catalog.date',
                                'timestamp', 'timestamptz']::regtype[] LOOP
    IF NOT EXISTS (SELECT 1 FROM pg_cast WHERE castsource = source AND casttarget = 'text'::regtype) THEN
      EXECUTE format('CREATE CAST (%s AS text) WITH INOUT AS IMPLICIT', source);
    END IF;
  END LOOP;
END
$$;
