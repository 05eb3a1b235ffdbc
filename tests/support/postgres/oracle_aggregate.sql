SET client_min_messages = warning;

-- Items for the filter operators: names in mixed letter case (one holding a
-- percent sign), a category and a sale date that are sometimes null, prices
-- with fractions, and a 0/1 flag as Oracle keeps truth values.
CREATE TABLE IF NOT EXISTS oracle_agg_items (
  id int4 PRIMARY KEY,
  name text,
  category text,
  price float8,
  sold_on date,
  in_stock numeric(1)
);
INSERT INTO oracle_agg_items VALUES
  (1, 'Apple', 'fruit', 1.5, DATE '2024-01-31', 1),
  (2, 'banana', 'fruit', 0.5, DATE '2024-02-01', 0),
  (3, 'Carrot', 'vegetable', 2, DATE '2024-01-15', 1),
  (4, 'bread', NULL, 3.25, DATE '2024-03-01', 1),
  (5, 'milk 50%', 'dairy', 5, NULL, 0),
  (6, 'cheese', NULL, 12, DATE '2024-01-31', NULL)
ON CONFLICT (id) DO NOTHING;

-- Segments of the customers of oracle_sales; c06 has none (it shows the
-- difference between an inner and a left join), c99 has no sales.
CREATE TABLE IF NOT EXISTS oracle_agg_customers (customer text PRIMARY KEY, segment text);
INSERT INTO oracle_agg_customers VALUES
  ('c01', 'retail'), ('c02', 'retail'), ('c03', 'wholesale'), ('c04', 'wholesale'), ('c05', 'retail'),
  ('c99', 'retail')
ON CONFLICT (customer) DO NOTHING;

-- Events at times of day around 2024-03-07, for the filters that compare
-- days and seconds: the same instant as a timestamp with fractions, as an
-- Oracle DATE (orafce's, which keeps the time to the second), and as ISO text;
-- a label that is no date; a note, one of which is longer than 4,000
-- characters; names with a quote and an underscore.
CREATE TABLE IF NOT EXISTS oracle_agg_events (
  id int4 PRIMARY KEY,
  name text,
  at timestamp(6),
  on_day date,
  iso_text varchar2(30),
  label varchar2(30),
  note text
);
INSERT INTO oracle_agg_events VALUES
  (1, 'e1', TIMESTAMP '2024-03-06 23:59:59.5', TIMESTAMP '2024-03-06 23:59:59', '2024-03-06 23:59:59', 'x', 'short'),
  (2, 'e2', TIMESTAMP '2024-03-07 00:00:00', TIMESTAMP '2024-03-07 00:00:00', '2024-03-07', 'y', 'it''s'),
  (3, 'e3', TIMESTAMP '2024-03-07 11:11:11.25', TIMESTAMP '2024-03-07 11:11:11', '2024-03-07 11:11:11', 'z',
   repeat('long ', 1000) || 'end of a long note'),
  (4, 'e4', TIMESTAMP '2024-03-07 23:59:59.999999', TIMESTAMP '2024-03-07 23:59:59', '2024-03-07 23:59:59', 'x',
   'a_b'),
  (5, 'e5', TIMESTAMP '2024-03-08 00:00:00', TIMESTAMP '2024-03-08 00:00:00', '2024-03-08', 'y', 'a-b'),
  (6, 'e6', NULL, NULL, NULL, NULL, NULL)
ON CONFLICT (id) DO NOTHING;
