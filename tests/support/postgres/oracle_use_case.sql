SET client_min_messages = warning;

-- The values the Oracle source maps, one row of values, one of special
-- doubles, one of nulls. c_date is PostgreSQL's date, reported as DATE.
CREATE TABLE IF NOT EXISTS oracle_value_types (
  id int4 PRIMARY KEY,
  c_text text,
  c_numeric numeric(10, 2),
  c_float8 float8,
  c_date pg_catalog.date,
  c_timestamp0 timestamp(0),
  c_timestamp timestamp(6),
  c_bytea bytea,
  c_interval interval day to second
);

INSERT INTO oracle_value_types VALUES
  (1, 'Grüße', 12.50, -2.5, DATE '2024-03-05', TIMESTAMP '2024-03-05 07:08:09',
   TIMESTAMP '2024-03-05 07:08:09.987654', '\xff00fe41'::bytea, INTERVAL '1 day 02:03:04.5'),
  (2, '', 0, 'NaN', NULL, NULL, NULL, ''::bytea, INTERVAL '1 hour 5 seconds'),
  (3, NULL, NULL, 'Infinity', NULL, NULL, NULL, NULL, NULL)
ON CONFLICT (id) DO NOTHING;

-- Row counts for paging and chunking.
CREATE TABLE IF NOT EXISTS oracle_rows_10 (id int4 PRIMARY KEY, name text);
INSERT INTO oracle_rows_10 SELECT g, 'row ' || lpad(g::text, 2, '0') FROM generate_series(1, 10) g
ON CONFLICT (id) DO NOTHING;

CREATE TABLE IF NOT EXISTS oracle_rows_7 (id int4 PRIMARY KEY, name text);
INSERT INTO oracle_rows_7 SELECT g, 'row ' || lpad(g::text, 2, '0') FROM generate_series(1, 7) g
ON CONFLICT (id) DO NOTHING;

-- Sales for aggregation: three regions with known sums and medians.
CREATE TABLE IF NOT EXISTS oracle_sales (id int4 PRIMARY KEY, region text, customer text, amount float8);
INSERT INTO oracle_sales VALUES
  (1, 'North', 'c01', 10), (2, 'North', 'c02', 20), (3, 'North', 'c03', 60),
  (4, 'South', 'c04', 5), (5, 'South', 'c05', 15),
  (6, 'East', 'c06', 100)
ON CONFLICT (id) DO NOTHING;

-- Orders of 25 customers, two each, for counting grouped rows.
CREATE TABLE IF NOT EXISTS oracle_orders (id int4 PRIMARY KEY, customer text, amount float8);
INSERT INTO oracle_orders
  SELECT g, 'c' || lpad(((g - 1) % 25 + 1)::text, 2, '0'), g FROM generate_series(1, 50) g
ON CONFLICT (id) DO NOTHING;

-- Fails the statement that calls it with the whole text the server received,
-- when that text matches the regular expression `pattern`. Immutable, so that
-- the planner calls it even where no row is ever read ("where 1 = 0").
CREATE OR REPLACE FUNCTION oracle_statement_sent(pattern text) RETURNS int4
LANGUAGE plpgsql IMMUTABLE AS $$
BEGIN
  IF current_query() ~ pattern THEN
    RAISE EXCEPTION 'statement sent: %', current_query();
  END IF;
  RETURN 1;
END
$$;

-- A relation whose every use fails with the text of the statement using it.
CREATE OR REPLACE VIEW oracle_revealing AS
  SELECT 1 AS id, 'x'::text AS label WHERE oracle_statement_sent('.') = 1;
