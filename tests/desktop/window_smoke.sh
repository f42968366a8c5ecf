#!/usr/bin/env bash
# The real desktop window under a virtual display: the splash closes, the main window shows the
# page, and the page has called a command through the bridge. Leaves a screenshot behind.
set -euo pipefail
bin=${1:?program}
artifacts=${2:?artifacts folder}
mkdir -p "$artifacts"
data=$(mktemp -d)
log="$data/log.txt"
cleanup() {
  [ -n "${pid:-}" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$data"
}
trap cleanup EXIT

XDG_DATA_HOME="$data" TARVIK_LOG=debug "$bin" >"$log" 2>&1 &
pid=$!

wait_for() {
  local pattern=$1
  for _ in $(seq 1 300); do
    grep -q -- "$pattern" "$log" && return 0
    kill -0 "$pid" 2>/dev/null || { echo "program ended early:"; cat "$log"; return 1; }
    sleep 0.1
  done
  echo "timed out waiting for: $pattern"; cat "$log"; return 1
}

wait_for "call health from main"
wait_for "window splashscreen closed"
wait_for "window main shown"
sleep 1
import -window root "$artifacts/desktop-window.png"
echo "desktop window: ok"
