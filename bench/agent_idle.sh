#!/usr/bin/env bash
# An idle `vantrel-agent run`: the agent heartbeats and claims against a stand-in control plane
# on loopback that has no tasks; after a settling time the script reports its resident memory
# (RSS, and PSS, which shares library pages among the processes using them) and the CPU share it
# used while idle.
#
#   bench/agent_idle.sh [SECONDS]      (default 120 seconds of idle measurement)
#
# Builds vantrel-agent in Release (build-bench/ beside the tree) unless VANTREL_AGENT_BIN and
# VANTREL_REPO_BIN point to the binaries. Needs python3 for the stand-in.
set -euo pipefail

here="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-120}"
. "$here/bench/common.sh"
{ read -r agent; read -r _; } < <(agent_binaries "$here")

work="$(mktemp -d)"
cleanup() {
  [ -n "${agent_pid:-}" ] && kill -INT "$agent_pid" 2>/dev/null || true
  [ -n "${server_pid:-}" ] && kill "$server_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$work/control.py" <<'PY'
import http.server, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        if self.path.endswith("/heartbeat"):
            body = b'{"data":{"acknowledged":true,"server_time":"2026-01-01T00:00:00Z"},"meta":{"request_id":"b"}}'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        else:
            self.send_response(204)
            self.end_headers()
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
PY
python3 "$work/control.py" "$port" & server_pid=$!
printf '{"server_base_url":"http://127.0.0.1:%s","agent_token":"bench","agent_id":"bench","registered_at":"2026-01-01T00:00:00Z"}\n' \
  "$port" > "$work/agent-state.json"
sleep 1

"$agent" run --state "$work/agent-state.json" > "$work/agent.log" 2>&1 & agent_pid=$!
sleep 10
ticks() { awk '{print $14 + $15}' "/proc/$agent_pid/stat"; }
hz=$(getconf CLK_TCK)
before=$(ticks)
sleep "$seconds"
after=$(ticks)
rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$agent_pid/status")
pss=$(awk '/^Pss:/ {print $2}' "/proc/$agent_pid/smaps_rollup")
private=$(awk '/^Private_(Clean|Dirty):/ {s += $2} END {print s}' "/proc/$agent_pid/smaps_rollup")
cpu=$(echo "($after - $before) / $hz / $seconds * 100" | bc -l)
printf 'idle %d s: RSS %.1f MB (PSS %.1f MB, private %.1f MB), CPU %.3f %%\n' "$seconds" \
  "$(echo "$rss / 1024" | bc -l)" "$(echo "$pss / 1024" | bc -l)" "$(echo "$private / 1024" | bc -l)" "$cpu"
