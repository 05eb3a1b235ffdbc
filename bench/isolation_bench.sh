#!/usr/bin/env bash
# Floods of requests to one misbehaving database host (bench/isolation_floods.py):
# a listener that never answers, connection checks whose callers hang up, and
# statements stuck behind a proxy that stops forwarding. Prints, per flood, the
# service's peak thread count, the connections the host received, and how fast
# a healthy get-rows was answered meanwhile.
#
#   bench/isolation_bench.sh
#   BINARY=/path/to/database-oracle bench/isolation_bench.sh   # another build, to compare
#
# Builds a Release binary in build-bench when no BINARY is given, starts the
# test database when needed (and leaves it running: others use it). The
# service runs on a free loopback port with a 3 s connect time-out and 80
# sessions per connection settings (enough to fill its host's statement
# places), its files in a temporary folder, and is stopped at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

service_pid=""
work=""
cleanup() {
  stop_process "$service_pid"
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

binary=$(service_binary "$build")
"$root/scripts/test-services" start postgres >/dev/null
eval "$("$root/scripts/test-services" env)"
ulimit -n "$(ulimit -Hn)"
work=$(mktemp -d)
echo '{}' >"$work/config.json"
port=$(free_port)
start_service "$binary" "$work" "$port" \
  TESSARONYX_PLUGIN_ORACLE_DATABASE_ODBC_CONNECTION="$ORACLE_TEST_ODBC_CONNECTION" \
  TESSARONYX_PLUGIN_ORACLE_DATABASE_SESSION_STATEMENT="$ORACLE_TEST_SESSION_STATEMENT" \
  TESSARONYX_PLUGIN_ORACLE_DATABASE_CONNECT_TIMEOUT=3 \
  TESSARONYX_PLUGIN_ORACLE_DATABASE_MAX_OPENED_CONNECTIONS=80
wait_for "http://127.0.0.1:$port/api/health-check" "$work/stdout.log"
echo "floods of one database host; $binary"
python3 "$root/bench/isolation_floods.py" "$port" "$service_pid" "$ORACLE_TEST_PG_HOST" "$ORACLE_TEST_PG_PORT" \
  "$ORACLE_TEST_PG_DATABASE" "$ORACLE_TEST_PG_USER" "$ORACLE_TEST_PG_PASSWORD"
