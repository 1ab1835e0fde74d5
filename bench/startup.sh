#!/usr/bin/env bash
# Start-up to listening time and idle resident memory of MarloTrade, and
# requests/second of GET /api/runtime with wrk (64 connections, 10 s).
# Usage: bench/startup.sh <path to MarloTrade> [port]
set -euo pipefail
BIN="$1"
PORT="${2:-5681}"
DATA="$(mktemp -d)"
trap 'kill "$PID" 2>/dev/null || true; rm -rf "$DATA"' EXIT

start=$(date +%s.%N)
MARLO_DATA_HOME="$DATA" "$BIN" --no-agent --no-browser --port "$PORT" >/dev/null 2>&1 &
PID=$!
until curl -s -o /dev/null "http://127.0.0.1:$PORT/api/runtime"; do sleep 0.005; done
end=$(date +%s.%N)
echo "startup_to_listening_seconds $(echo "$end - $start" | bc -l | sed 's/^\./0./')"
sleep 1
echo "idle_rss_kb $(awk '/VmRSS/ {print $2}' /proc/$PID/status)"
if command -v wrk >/dev/null; then
  wrk -t2 -c64 -d10s "http://127.0.0.1:$PORT/api/runtime" | sed -n '/Requests\/sec/p;/Latency/p'
  echo "rss_after_load_kb $(awk '/VmRSS/ {print $2}' /proc/$PID/status)"
fi
