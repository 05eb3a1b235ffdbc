-- The notes of tests/support/postgres/read_long_values.sql, in Oracle mode: a
-- CLOB, which MariaDB keeps as LONGTEXT.
CREATE TABLE read_long_values (id NUMBER(10) PRIMARY KEY, note CLOB);
INSERT INTO read_long_values
SELECT seq, CASE WHEN MOD(seq, 7) = 0 THEN NULL
                 WHEN MOD(seq, 5) = 0 THEN REPEAT('é', 3000) || seq || REPEAT('x', 2500)
                 WHEN MOD(seq, 3) = 0 THEN REPEAT('€😀', 2600) || seq
                 ELSE 'short ' || seq END
FROM seq_1_to_400;
