#!/usr/bin/env bash
# Export upload benchmark: streams an upload of SIZE_MB (default 100) of rows
# to POST /api/v1/export of the service's router around the test CSV exporter
# (which keeps no output), and, for comparison, one of SMALL_MB (default 1).
# Prints, for each, the wall time and the server's peak resident memory
# (VmHWM): the body is decoded as it arrives, so the peak should not grow
# with the size of the upload.
#
#   bench/export_upload_bench.sh
#   SIZE_MB=500 bench/export_upload_bench.sh
#
# Builds a Release server in build-bench when needed.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build-bench"
size_mb=${SIZE_MB:-100}
small_mb=${SMALL_MB:-1}
# shellcheck source=bench/common.sh
. "$root/bench/common.sh"

export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
if [ ! -f "$build/build.ninja" ]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
# The server is built around the test exporter, which comes with the tests.
cmake -S "$root" -B "$build" -DBUILD_BENCHMARKS=ON -DBUILD_TESTING=ON >/dev/null
cmake --build "$build" --target export_upload_server -- -j2 >/dev/null

# rows <megabytes>: the upload body, a column list and then rows, written as it is sent.
rows() {
  python3 - "$1" <<'PY'
import sys
limit = int(sys.argv[1]) * 1024 * 1024
out = sys.stdout
out.write('[{"name":"id","column_type":"number"},{"name":"note","column_type":"text"},'
          '{"name":"amount","column_type":"number"},{"name":"flag","column_type":"bool"}]\n')
written, i, batch = 0, 0, []
while written < limit:
    line = '[%d,"note of row %d",%d.25,%s]\n' % (i, i, i % 1000, 'true' if i % 2 else 'false')
    batch.append(line)
    written += len(line)
    i += 1
    if len(batch) == 10000:
        out.write(''.join(batch))
        batch = []
out.write(''.join(batch))
PY
}

# upload <megabytes>: one upload against a fresh server; prints its line.
upload() {
  local mb=$1 port pid start end answer
  coproc SERVER { exec "$build/bench/export_upload_server"; }
  pid=$SERVER_PID
  read -r port <&"${SERVER[0]}"
  start=$(date +%s.%N)
  answer=$(rows "$mb" | curl -sS -X POST -T - -H 'Content-Type: application/x-json-stream' \
    "http://127.0.0.1:$port/api/v1/export")
  end=$(date +%s.%N)
  peak=$(awk '/VmHWM/ {print $2 " " $3}' "/proc/$pid/status")
  stop_process "$pid"
  printf '%6s MB upload: %6.2f s, server peak resident memory %s (exporter: %s)\n' \
    "$mb" "$(echo "$end - $start" | bc)" "$peak" "$answer"
}

upload "$small_mb"
upload "$size_mb"
