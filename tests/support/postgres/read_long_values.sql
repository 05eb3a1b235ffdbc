SET client_min_messages = warning;

-- 400 notes for the read path, the same on every test database (see
-- tests/support/long_values.hpp): every seventh NULL, every fifth 5,503
-- characters of two bytes each and ASCII, every third 5,203 of three and four
-- bytes (the four-byte ones two UTF-16 units), the others short.
CREATE TABLE IF NOT EXISTS read_long_values (id int4 PRIMARY KEY, note text);
INSERT INTO read_long_values
SELECT g, CASE WHEN mod(g, 7) = 0 THEN NULL
               WHEN mod(g, 5) = 0 THEN repeat('é', 3000) || g || repeat('x', 2500)
               WHEN mod(g, 3) = 0 THEN repeat('€😀', 2600) || g
               ELSE 'short ' || g END
FROM generate_series(1, 400) g
ON CONFLICT (id) DO NOTHING;
