-- The sample data of scripts/demo: sales regions, their customers and the
-- customers' orders. It runs on PostgreSQL with orafce, which stands in for
-- Oracle here: DATE is orafce's (with a time of day, as on Oracle), VARCHAR2
-- is Oracle's name; NUMERIC plays NUMBER.
SET client_min_messages = warning;

CREATE TABLE regions (
  region_id integer PRIMARY KEY,
  name      varchar2(40) NOT NULL
);
INSERT INTO regions VALUES
  (1, 'North'), (2, 'South'), (3, 'East'), (4, 'West');

CREATE TABLE customers (
  customer_id integer PRIMARY KEY,
  name        varchar2(80) NOT NULL,
  region_id   integer NOT NULL REFERENCES regions,
  since       date NOT NULL
);
INSERT INTO customers VALUES
  (1, 'Acme Tools',        1, DATE '2021-03-15'),
  (2, 'Birch & Sons',      1, DATE '2022-07-01'),
  (3, 'Cobalt Systems',    2, DATE '2020-11-20'),
  (4, 'Delta Foods',       3, DATE '2023-01-09'),
  (5, 'Evergreen Garden',  3, DATE '2021-05-30'),
  (6, 'Fjord Shipping',    4, DATE '2024-02-14');

CREATE TABLE orders (
  order_id    integer PRIMARY KEY,
  customer_id integer NOT NULL REFERENCES customers,
  ordered_at  date NOT NULL,
  amount      numeric(10, 2) NOT NULL
);
INSERT INTO orders VALUES
  (101, 1, DATE '2024-01-05', 1250.00),
  (102, 3, DATE '2024-01-12',  320.50),
  (103, 2, DATE '2024-01-20',   89.99),
  (104, 1, DATE '2024-02-02',  640.00),
  (105, 4, DATE '2024-02-11', 2100.00),
  (106, 5, DATE '2024-02-18',  150.25),
  (107, 3, DATE '2024-03-01',  980.00),
  (108, 6, DATE '2024-03-07',  455.40),
  (109, 4, DATE '2024-03-15',  310.00),
  (110, 1, DATE '2024-03-22',   75.10),
  (111, 2, DATE '2024-04-03', 1520.00),
  (112, 5, DATE '2024-04-09',  230.00);
