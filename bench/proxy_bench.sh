#!/usr/bin/env bash
# Forwarded GET through the local proxy against marlo-devcloud, with wrk:
# requests/second and latency of the dev cloud called directly and through the
# proxy, in the same run. Usage: bench/proxy_bench.sh [build dir] (default
# build/release; the two programs are built there first).
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD="${1:-build/release}"
DURATION="${BENCH_DURATION:-10s}"
CONNS="${BENCH_CONNECTIONS:-8}"
THREADS="${BENCH_THREADS:-2}"
CLOUD_PORT="${BENCH_CLOUD_PORT:-15011}"
PROXY_PORT="${BENCH_PROXY_PORT:-15589}"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLO_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD" --target marlo-devcloud proxy_bench_server -- -j2 >/dev/null

DATA="$(mktemp -d)"
export MARLO_DATA_HOME="$DATA"
"$BUILD/tools/devcloud/marlo-devcloud" --port "$CLOUD_PORT" >/dev/null 2>&1 &
CLOUD_PID=$!
"$BUILD/tools/devcloud/proxy_bench_server" "$PROXY_PORT" "http://127.0.0.1:$CLOUD_PORT" >/dev/null 2>&1 &
PROXY_PID=$!
trap 'kill $CLOUD_PID $PROXY_PID 2>/dev/null; wait $CLOUD_PID $PROXY_PID 2>/dev/null; rm -rf "$DATA"' EXIT
sleep 1

TARGET="/api/trade/kestrel/kline?stock_code=00700.HK&period=D&limit=60"
echo "GET $TARGET, $CONNS connections, $THREADS wrk threads, $DURATION each"
echo "== dev cloud directly"
wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency "http://127.0.0.1:$CLOUD_PORT$TARGET" | grep -E 'Requests/sec|Latency|50%|99%'
echo "== through the proxy"
wrk -t"$THREADS" -c"$CONNS" -d"$DURATION" --latency -H "Host: 127.0.0.1:$PROXY_PORT" \
  "http://127.0.0.1:$PROXY_PORT$TARGET" | grep -E 'Requests/sec|Latency|50%|99%|Non-2xx'
