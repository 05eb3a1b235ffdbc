#!/usr/bin/env bash
# Load test of POST /api/v1/get-rows on a small table (the 7 rows of
# oracle_rows_7 in the test PostgreSQL, through psqlODBC): wrk at 8 and at 64
# connections, printing requests per second, p50 and p99 latency, answers other
# than 2xx, time-outs, and the service's peak number of threads during each run.
# Sessions are reused between requests (the service's defaults: 10 per
# connection settings, 10 kept idle).
#
#   bench/get_rows_bench.sh                 # 10 s per run
#   DURATION=5s bench/get_rows_bench.sh
#   BINARY=/path/to/database-oracle bench/get_rows_bench.sh   # another build, to compare
#
# Builds a Release binary in build-bench when no BINARY is given, installs wrk with apt
# when it is missing, starts the test database when needed (and leaves it
# running: others use it). The service runs on a free loopback port with its
# files in a temporary folder, and is stopped at the end.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
duration=${DURATION:-10s}
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

if ! command -v wrk >/dev/null; then
  sudo=()
  [ "$(id -u)" -eq 0 ] || sudo=(sudo)
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
fi

service_pid=""
sampler_pid=""
work=""
cleanup() {
  stop_process "$sampler_pid"
  stop_process "$service_pid"
  [ -n "$work" ] && rm -rf "$work"
}
trap cleanup EXIT

binary=$(service_binary "$build")
"$root/scripts/test-services" start postgres >/dev/null
eval "$("$root/scripts/test-services" env)"
work=$(mktemp -d)
echo '{}' >"$work/config.json"
port=$(free_port)
start_service "$binary" "$work" "$port" \
  TESSARONYX_PLUGIN_ORACLE_DATABASE_ODBC_CONNECTION="$ORACLE_TEST_ODBC_CONNECTION" \
  TESSARONYX_PLUGIN_ORACLE_DATABASE_SESSION_STATEMENT="$ORACLE_TEST_SESSION_STATEMENT"
service="http://127.0.0.1:$port"
wait_for "$service/api/health-check" "$work/stdout.log"

body='{"connect_fields":[{"name":"host","value":"'$ORACLE_TEST_PG_HOST'"},{"name":"port","value":"'$ORACLE_TEST_PG_PORT'"},'
body+='{"name":"database","value":"'$ORACLE_TEST_PG_DATABASE'"},{"name":"login","value":"'$ORACLE_TEST_PG_USER'"},'
body+='{"name":"password","value":"'$ORACLE_TEST_PG_PASSWORD'"}],'
body+='"query_fields":[{"name":"sql","value":"select * from oracle_rows_7"}],"limit":5,"offset":0}'
curl -fs -X POST -H 'Content-Type: application/json' --data "$body" "$service/api/v1/get-rows" | grep -q '"total":7' ||
  { echo "get-rows does not answer as expected" >&2; tail -5 "$work/stdout.log" >&2; exit 1; }
cat >"$work/get_rows.lua" <<LUA
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '$body'
LUA

# The largest thread count the service shows while a run goes on.
sample_threads() {
  local peak=0 n
  while kill -0 "$service_pid" 2>/dev/null; do
    n=$(awk '$1 == "Threads:" { print $2 }' "/proc/$service_pid/status" 2>/dev/null || echo 0)
    if ((n > peak)); then
      peak=$n
      echo "$peak" >"$work/peak_threads"
    fi
    sleep 0.05
  done
}

# wrk's summary: "<requests/s> <p50 ms> <p99 ms> <non-2xx> <time-outs>".
measure() {
  wrk -t2 -c"$1" -d"$duration" --latency -s "$work/get_rows.lua" "$service/api/v1/get-rows" | awk '
    function ms(v) {
      if (v ~ /us$/) return v / 1000
      if (v ~ /ms$/) return v + 0
      if (v ~ /m$/) return v * 60000
      return v * 1000  # seconds
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    $1 == "Non-2xx" { non2xx = $5 }
    $1 == "Socket" { for (i = 1; i <= NF; i++) if ($i == "timeout") timeouts = $(i - 1) + 0 }
    END { printf "%.0f %.2f %.2f %d %d\n", rps, p50, p99, non2xx, timeouts }'
}

echo "get-rows of 7 rows, limit 5; wrk -t2, $duration per run; load before: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-12s %12s %10s %10s %8s %9s %13s\n' connections requests/s "p50 ms" "p99 ms" non-2xx time-outs "peak threads"
for connections in 8 64; do
  echo 0 >"$work/peak_threads"
  sample_threads &
  sampler_pid=$!
  read -r rps p50 p99 non2xx timeouts <<<"$(measure "$connections")"
  kill "$sampler_pid" 2>/dev/null || true
  wait "$sampler_pid" 2>/dev/null || true
  sampler_pid=""
  printf '%-12s %12s %10s %10s %8s %9s %13s\n' "$connections" "$rps" "$p50" "$p99" "$non2xx" "$timeouts" \
    "$(cat "$work/peak_threads")"
done
