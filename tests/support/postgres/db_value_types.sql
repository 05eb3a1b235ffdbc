SET client_min_messages = warning;

-- One column of each type the database layer reads, with one row of values
-- and one row of nulls. c_date is PostgreSQL's own date, which psqlODBC names
-- "date" as Oracle's driver names a DATE column (orafce's DATE, ahead in the
-- search path, is a timestamp and is named so).
CREATE TABLE IF NOT EXISTS db_value_types (
  id int4 PRIMARY KEY,
  c_varchar varchar(20),
  c_text text,
  c_bpchar char(3),
  c_numeric numeric(10, 2),
  c_int2 int2,
  c_int4 int4,
  c_int8 int8,
  c_float4 float4,
  c_float8 float8,
  c_date pg_catalog.date,
  c_timestamp timestamp(6),
  c_timestamptz timestamptz,
  c_bytea bytea,
  c_interval interval day to second,
  c_interval_ym interval year to month,
  c_bool bool
);

INSERT INTO db_value_types VALUES
  (1, 'Grüße', 'long text ✓', 'ab', 12.50, -7, 2147483647, 9223372036854775807, 0.1, -2.5,
   DATE '2024-03-05', TIMESTAMP '2024-03-05 07:08:09.123456', TIMESTAMPTZ '2024-03-05 07:08:09.5+00',
   '\xff00fe41'::bytea, INTERVAL '1 day 02:03:04.5', INTERVAL '1 year 2 months', true),
  (2, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL)
ON CONFLICT (id) DO NOTHING;
