# Shared by the backup benchmarks: sourced, not run.

# bench_binary ROOT: the Release vantrel_bench_backup, built in build-bench/ beside the tree unless
# VANTREL_BENCH_BIN names one.
bench_binary() {
  if [ -n "${VANTREL_BENCH_BIN:-}" ]; then
    echo "$VANTREL_BENCH_BIN"
    return
  fi
  cmake -S "$1" -B "$1/../build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
    -DVANTREL_TESTS=OFF >/dev/null
  ninja -C "$1/../build-bench" vantrel_bench_backup >/dev/null
  echo "$1/../build-bench/bin/vantrel_bench_backup"
}

# timed WORK NAME COMMAND...: runs the command with a cold page cache, its output in WORK/NAME.log,
# and prints "NAME <wall seconds> <peak RSS in MB>".
timed() {
  local work="$1" name="$2"; shift 2
  sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true
  local start end
  start=$(date +%s.%N)
  /usr/bin/time -f "%M" -o "$work/time.out" "$@" > "$work/$name.log" 2>&1
  end=$(date +%s.%N)
  printf '%s %.2f %d\n' "$name" "$(echo "$end - $start" | bc -l)" "$(( $(tail -n1 "$work/time.out") / 1024 ))"
}

# agent_binaries ROOT: the Release vantrel-agent and vantrel-repo, built in build-bench/ beside the
# tree unless VANTREL_AGENT_BIN and VANTREL_REPO_BIN name them; prints both paths, one per line.
agent_binaries() {
  if [ -n "${VANTREL_AGENT_BIN:-}" ] && [ -n "${VANTREL_REPO_BIN:-}" ]; then
    printf '%s\n%s\n' "$VANTREL_AGENT_BIN" "$VANTREL_REPO_BIN"
    return
  fi
  cmake -S "$1" -B "$1/../build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON \
    -DVANTREL_TESTS=OFF >/dev/null
  ninja -C "$1/../build-bench" vantrel-agent vantrel-repo >/dev/null
  printf '%s\n%s\n' "$1/../build-bench/bin/vantrel-agent" "$1/../build-bench/bin/vantrel-repo"
}

# ---- the retention comparison's helpers (retention_compare.sh) ----

# install_peers PACKAGE...: installs the Debian packages that are missing.
install_peers() {
  local need=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need+=("$p")
  done
  if [ ${#need[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get update -qq >/dev/null
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  fi
}

# api_start BIN WORK: a harness PostgreSQL cluster in WORK/pg with a database "bench", an
# administrator, and one Release vantrel-api on a free loopback port, logged in. Sets api_pid,
# api_base and api_token; api_stop ends both (call it from an EXIT trap). Needs
# VANTREL_ENCRYPTION_KEYS and VANTREL_ENCRYPTION_CURRENT_KEY in the environment.
api_start() {
  local bin="$1" work="$2" root pgbin admin pg_port password port
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
  pgbin="${PGBIN:-/usr/lib/postgresql/15/bin}"
  chmod 755 "$work"
  admin="$("$root/testing/pg-harness" start "$work/pg" "$(dirname "$bin")")"
  api_pg_dir="$work/pg"
  pg_port="$(sed -n 's/.* port=\([0-9]*\) .*/\1/p' <<<"$admin")"
  "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE bench TEMPLATE vantrel_template"
  local db_env=(VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$pg_port" VANTREL_DB_USER=postgres VANTREL_DB_NAME=bench
                VANTREL_DB_PASSWORD=unbenutzt VANTREL_DB_SSLMODE=disable)
  password="Bench-$(head -c 12 /dev/urandom | base64 -w0 | tr -d '/+=')-9x"
  printf '%s\n' "$password" | env "${db_env[@]}" "$bin/vantrel-admin" create-admin --username bench >/dev/null
  port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" "${db_env[@]}" \
    VANTREL_ENV=production VANTREL_LOG_FORMAT=json VANTREL_HTTP_LISTEN_ADDRESS="127.0.0.1:$port" \
    VANTREL_AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS=false \
    VANTREL_ENCRYPTION_KEYS="$VANTREL_ENCRYPTION_KEYS" VANTREL_ENCRYPTION_CURRENT_KEY="$VANTREL_ENCRYPTION_CURRENT_KEY" \
    "$bin/vantrel-api" >"$work/api.log" 2>&1 &
  api_pid=$!
  api_base="http://127.0.0.1:$port"
  for _ in $(seq 300); do
    curl -fsS "$api_base/health/live" >/dev/null 2>&1 && break
    kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$work/api.log" >&2; return 1; }
    sleep 0.1
  done
  api_token=""
  local login
  login="$(api_call POST /api/v1/auth/login "{\"username\":\"bench\",\"password\":$(json_text "$password")}")"
  api_token="$(json_field "$login" data.tokens.access_token)"
  [ -n "$api_token" ] || { echo "login failed: $login" >&2; return 1; }
}

api_stop() {
  if [ -n "${api_pid:-}" ]; then
    kill -TERM "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
    api_pid=""
  fi
  if [ -n "${api_pg_dir:-}" ]; then
    "$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/testing/pg-harness" stop "$api_pg_dir" >/dev/null 2>&1 || true
  fi
}

# api_call METHOD PATH [BODY]: the answer's body.
api_call() {
  local method="$1" path="$2" body="${3:-}"
  local args=(-sS -X "$method" -H "Content-Type: application/json" -H "Accept: application/json")
  [ -n "${api_token:-}" ] && args+=(-H "Authorization: Bearer $api_token")
  [ -n "$body" ] && args+=(--data-binary "$body")
  curl "${args[@]}" "$api_base$path"
}

# json_field JSON PATH: one value of a JSON document ("a.b.0.c"); empty when absent or null.
json_field() {
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v[int(k)] if isinstance(v, list) else (v or {}).get(k)
print("" if v is None else v)' "$1" "$2"
}

json_text() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }
