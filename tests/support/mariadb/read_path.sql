-- What the read path's tests read on MariaDB in Oracle mode, as on the other
-- test databases: row counts for paging and chunking, and one column of each
-- type the database layer maps, with one row of values and one of nulls.
CREATE TABLE oracle_rows_10 (id NUMBER(10) PRIMARY KEY, name VARCHAR2(20));
INSERT INTO oracle_rows_10 SELECT seq, 'row ' || LPAD(seq, 2, '0') FROM seq_1_to_10;

CREATE TABLE oracle_rows_7 (id NUMBER(10) PRIMARY KEY, name VARCHAR2(20));
INSERT INTO oracle_rows_7 SELECT seq, 'row ' || LPAD(seq, 2, '0') FROM seq_1_to_7;

-- DATE is Oracle's: it keeps a time of day. NUMBER without precision becomes
-- a DOUBLE in Oracle mode, FLOAT is a binary float.
CREATE TABLE db_value_types (
  id NUMBER(10) PRIMARY KEY,
  c_varchar2 VARCHAR2(20),
  c_char CHAR(3),
  c_clob CLOB,
  c_number NUMBER(10, 2),
  c_integer INT,
  c_float FLOAT,
  c_double DOUBLE,
  c_date DATE,
  c_timestamp TIMESTAMP(6),
  c_raw RAW(4),
  c_blob BLOB
);
INSERT INTO db_value_types VALUES
  (1, 'Grüße', 'ab', 'long text ✓', 12.50, 2147483647, 1.5, -2.5, TIMESTAMP '2024-03-05 07:08:09',
   TIMESTAMP '2024-03-05 07:08:09.123456', X'ff00fe41', X'00ff');
INSERT INTO db_value_types (id) VALUES (2);
