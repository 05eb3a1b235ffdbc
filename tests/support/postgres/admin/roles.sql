SET client_min_messages = warning;

-- A login of its own for the tests that change its password, so that the
-- other tests' logins never see the change.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'oracle_test_pool') THEN
    CREATE ROLE oracle_test_pool LOGIN PASSWORD 'pool_pw_1';
  END IF;
END
$$;

-- A login for the tests that count a request's sessions on the server by their user.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'oracle_test_stream') THEN
    CREATE ROLE oracle_test_stream LOGIN PASSWORD 'stream_pw';
  END IF;
END
$$;

-- A login for the test whose statements an administrator ends, so that it
-- ends no other test's; it may end its own role's sessions.
DO $$
BEGIN
  IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'oracle_test_kill') THEN
    CREATE ROLE oracle_test_kill LOGIN PASSWORD 'kill_pw';
  END IF;
END
$$;
