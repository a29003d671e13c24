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

# --- One real vantrel-api for the benchmarks through the control plane (api_backup.sh, api_restore.sh) ---

# api_binaries ROOT BUILD: configures BUILD in Release with the benchmarks and builds the programs
# that these benchmarks start; prints the directory that holds them.
api_binaries() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON -DVANTREL_TESTS=OFF >/dev/null
  ninja -C "$2" vantrel-api vantrel-migrate vantrel-admin vantrel-agent vantrel-repo >/dev/null
  echo "$2/bin"
}

# copy_tree DEST DIRS...: copies each directory (cp -a) to the same path below DEST.
copy_tree() {
  local dest="$1" d
  shift
  mkdir -p "$dest"
  for d in "$@"; do
    mkdir -p "$dest$(dirname "$d")"
    cp -a "$d" "$dest$(dirname "$d")/"
  done
}

drop_caches() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }
now() { date +%s.%N; }

# api_start ROOT BIN WORK [NAME=VALUE...]: a harness PostgreSQL cluster in WORK/pg with a database
# cloned from the migrated template, an administrator, and one vantrel-api on a free loopback port
# (log in WORK/api.log) with the given variables added to its environment, logged in as that
# administrator. Needs VANTREL_ENCRYPTION_KEYS and VANTREL_ENCRYPTION_CURRENT_KEY. Sets api_pid,
# api_port, base and token; api_stop ends both (call it from an EXIT trap).
api_pid=""
api_pg=""
api_root=""
api_start() {
  local bin="$2" work="$3"
  api_root="$1"
  shift 3
  local pgbin="${PGBIN:-/usr/lib/postgresql/15/bin}"
  # The PostgreSQL cluster runs as the postgres user when this runs as root.
  chmod 755 "$work"
  api_pg="$work/pg"
  local admin pg_port password
  admin="$("$api_root/testing/pg-harness" start "$api_pg" "$(dirname "$bin")")"
  pg_port="$(sed -n 's/.* port=\([0-9]*\) .*/\1/p' <<<"$admin")"
  "$pgbin/psql" -X -q -v ON_ERROR_STOP=1 -d "$admin" -c "CREATE DATABASE bench TEMPLATE vantrel_template"
  local db_env=(VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$pg_port" VANTREL_DB_USER=postgres VANTREL_DB_NAME=bench
                VANTREL_DB_PASSWORD=unbenutzt VANTREL_DB_SSLMODE=disable)
  password="Bench-$(head -c 12 /dev/urandom | base64 -w0 | tr -d '/+=')-9x"
  printf '%s\n' "$password" | env "${db_env[@]}" "$bin/vantrel-admin" create-admin --username bench >/dev/null

  api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" "${db_env[@]}" \
    VANTREL_ENV=production VANTREL_LOG_FORMAT=json VANTREL_HTTP_LISTEN_ADDRESS="127.0.0.1:$api_port" \
    VANTREL_AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS=false \
    VANTREL_ENCRYPTION_KEYS="$VANTREL_ENCRYPTION_KEYS" VANTREL_ENCRYPTION_CURRENT_KEY="$VANTREL_ENCRYPTION_CURRENT_KEY" \
    "$@" "$bin/vantrel-api" >"$work/api.log" 2>&1 &
  api_pid=$!
  base="http://127.0.0.1:$api_port"
  local _
  for _ in $(seq 300); do
    curl -fsS "$base/health/live" >/dev/null 2>&1 && break
    kill -0 "$api_pid" 2>/dev/null || { tail -n 20 "$work/api.log" >&2; return 1; }
    sleep 0.1
  done
  local login
  login="$(api POST /api/v1/auth/login "{\"username\":\"bench\",\"password\":$(json_text "$password")}")"
  token="$(field "$login" data.tokens.access_token)"
  [ -n "$token" ] || { echo "bench: login failed: $login" >&2; return 1; }
}

api_stop() {
  if [ -n "$api_pid" ]; then
    kill -TERM "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
    api_pid=""
  fi
  if [ -n "$api_pg" ]; then
    "$api_root/testing/pg-harness" stop "$api_pg" >/dev/null 2>&1 || true
    api_pg=""
  fi
}

# field JSON PATH: one value of a JSON document ("a.b.0.c"); empty when absent or null.
field() {
  python3 -c '
import json, sys
v = json.loads(sys.argv[1])
for k in sys.argv[2].split("."):
    v = v[int(k)] if isinstance(v, list) else (v or {}).get(k)
print("" if v is None else v)' "$1" "$2"
}

# api METHOD PATH [BODY]: one request with the session's token; prints the response body.
token=""
api() {
  local method="$1" path="$2" body="${3:-}"
  local args=(-sS -X "$method" -H "Content-Type: application/json" -H "Accept: application/json")
  [ -n "$token" ] && args+=(-H "Authorization: Bearer $token")
  [ -n "$body" ] && args+=(--data-binary "$body")
  curl "${args[@]}" "$base$path"
}
json_text() { python3 -c 'import json, sys; print(json.dumps(sys.argv[1]))' "$1"; }

# api_register_repository NAME LOCATION: registers an existing repository; prints its id.
api_register_repository() {
  local out id
  out="$(api POST /api/v1/repositories "{\"name\":$(json_text "$1"),\"location\":$(json_text "$2")}")"
  id="$(field "$out" data.id)"
  [ -n "$id" ] || { echo "bench: repository registration failed: $out" >&2; return 1; }
  echo "$id"
}

# api_create_job NAME SOURCE_DIR REPOSITORY_ID: a manual job with one file-system source; prints its id.
api_create_job() {
  local out id
  out="$(api POST /api/v1/jobs "{\"name\":$(json_text "$1"),\"schedule\":{\"type\":\"manual\"},\
\"sources\":[{\"type\":\"filesystem\",\"id\":$(json_text "$2")}],\"repository_id\":\"$3\"}")"
  id="$(field "$out" data.id)"
  [ -n "$id" ] || { echo "bench: job creation failed: $out" >&2; return 1; }
  echo "$id"
}

# api_wait_ended PATH STATUS_PATH TIMEOUT: polls GET PATH until the status at STATUS_PATH ("data.0.status")
# has ended; prints that response. One process polls: a shell loop that starts curl and python
# several times a second costs the machine more than the API does and slows what it measures.
api_wait_ended() {
  python3 -c '
import http.client, json, sys, time
port, token, path, key, timeout = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
deadline = time.monotonic() + timeout
while True:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path, headers={"Authorization": "Bearer " + token, "Accept": "application/json"})
    body = conn.getresponse().read().decode()
    conn.close()
    v = json.loads(body)
    for k in key.split("."):
        v = (v[int(k)] if len(v) > int(k) else None) if isinstance(v, list) else (v or {}).get(k)
    if v in ("succeeded", "partial_failure", "failed", "cancelled"):
        print(body)
        break
    if time.monotonic() > deadline:
        sys.exit("bench: %s did not end within %d s" % (path, timeout))
    time.sleep(0.1)' "$api_port" "$token" "$1" "$2" "$3"
}

# api_run_job JOB_ID TIMEOUT: "run now", then polls the job's runs until that run ended; prints the
# run list.
api_run_job() {
  local run run_id runs
  run="$(api POST "/api/v1/jobs/$1/run")"
  run_id="$(field "$run" data.id)"
  [ -n "$run_id" ] || { echo "bench: run now failed: $run" >&2; return 1; }
  runs="$(api_wait_ended "/api/v1/jobs/$1/runs" data.0.status "$2")"
  [ "$(field "$runs" data.0.id)" = "$run_id" ] || { echo "bench: unexpected run list: $runs" >&2; return 1; }
  echo "$runs"
}

# seconds_between JSON START_KEY END_KEY: the seconds between two RFC 3339 times of a JSON document.
seconds_between() {
  python3 -c '
import datetime, json, re, sys
def t(s):
    # Up to nine fraction digits; Python reads six.
    return datetime.datetime.fromisoformat(re.sub(r"(\.\d{6})\d+", r"\1", s.replace("Z", "+00:00")))
v = json.loads(sys.argv[1])
def at(path):
    x = v
    for k in path.split("."):
        x = x[int(k)] if isinstance(x, list) else x[k]
    return x
print((t(at(sys.argv[3])) - t(at(sys.argv[2]))).total_seconds())' "$1" "$2" "$3"
}

# api_timed METHOD PATH BODY [POLL_PATH STATUS_PATH TIMEOUT]: one request, timed inside one Python
# process started beforehand, so that no program start falls into the time. With POLL_PATH ("%s"
# stands for the created object's data.id), it then polls until the status at STATUS_PATH has
# ended. Prints "<request seconds> <seconds until the end seen>" and, on the next line, the last
# response.
api_timed() {
  python3 -c '
import http.client, json, sys, time
port, token, method, path, body = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5]
poll = sys.argv[6] if len(sys.argv) > 6 else ""
conn = http.client.HTTPConnection("127.0.0.1", port, timeout=600)
headers = {"Authorization": "Bearer " + token, "Accept": "application/json", "Content-Type": "application/json"}
def call(m, p, b=None):
    conn.request(m, p, body=b, headers=headers)
    return conn.getresponse().read().decode()
start = time.monotonic()
out = call(method, path, body)
request_s = time.monotonic() - start
if poll:
    key, deadline = sys.argv[7], start + float(sys.argv[8])
    target = poll % json.loads(out)["data"]["id"]
    while True:
        out = call("GET", target)
        v = json.loads(out)
        for k in key.split("."):
            v = (v or {}).get(k)
        if v in ("succeeded", "partial_failure", "failed", "cancelled"):
            break
        if time.monotonic() > deadline:
            sys.exit("bench: %s did not end in time" % target)
        time.sleep(0.05)
print(request_s, time.monotonic() - start)
print(out)' "$api_port" "$token" "$@"
}
