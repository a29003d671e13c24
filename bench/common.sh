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

# cold_cache: an empty page cache (as root; a no-op otherwise).
cold_cache() { sync; echo 3 > /proc/sys/vm/drop_caches 2>/dev/null || true; }
now() { date +%s.%N; }

# copy_tree DEST [--link] DIRS...: copies each directory (cp -a) to the same path below DEST; with
# --link as hard links where the file system allows (the same blocks are read and no space is
# taken: only for trees that nothing writes into).
copy_tree() {
  local dest="$1" link="" d
  shift
  if [ "${1:-}" = --link ]; then link=1; shift; fi
  mkdir -p "$dest"
  for d in "$@"; do
    mkdir -p "$dest$(dirname "$d")"
    if [ -n "$link" ] && cp -al "$d" "$dest$(dirname "$d")/" 2>/dev/null; then continue; fi
    cp -a "$d" "$dest$(dirname "$d")/"
  done
}

# tiny_tree DEST COUNT: COUNT tiny files (10 to 50 bytes, each its own content) below DEST, 100 to
# a directory and 100 directories to a parent: a tree whose cost is its file count.
tiny_tree() {
  python3 - "$1" "$2" <<'PY'
import os, sys
dest, count = sys.argv[1], int(sys.argv[2])
for i in range(count):
    d = os.path.join(dest, "d%04d" % (i // 10000), "e%02d" % ((i // 100) % 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%02d" % (i % 100)), "w") as f:
        f.write(("file %d\n" % i) * (1 + i % 5))
PY
}

# bench_tree WORK [--link] DIRS...: an empty WORK (readable by the cluster's postgres user) with the
# directories copied below WORK/data; sets data, bytes and files.
bench_tree() {
  local work="$1"
  shift
  rm -rf "$work"
  mkdir -p "$work"
  chmod 755 "$work"
  data="$work/data"
  copy_tree "$data" "$@"
  bytes=$(du -sb "$data" | cut -f1)
  files=$(find "$data" -type f | wc -l)
}

# bench_keys: a fresh vantrel key as the current one, and the passwords of restic and borg, in the
# environment.
bench_keys() {
  VANTREL_ENCRYPTION_KEYS="v1:$(head -c 32 /dev/urandom | base64 -w0)"
  VANTREL_ENCRYPTION_CURRENT_KEY=v1
  export VANTREL_ENCRYPTION_KEYS VANTREL_ENCRYPTION_CURRENT_KEY
  export RESTIC_PASSWORD=bench-password BORG_PASSPHRASE=bench-password BORG_UNKNOWN_UNENCRYPTED_REPO_ACCESS_IS_OK=yes
  export BORG_RELOCATED_REPO_ACCESS_IS_OK=yes
}

# ---- vantrel-api on a throw-away cluster, driven over loopback ----
# A script calls api_cluster_start once, then api_start/api_stop per database, and stops the cluster
# with api_cluster_stop (from its EXIT trap). State lives in the api_* globals.
api_pid="" api_port="" api_base="" api_token="" api_pg_dir="" api_pg_admin="" api_pg_port=""

# api_binaries ROOT BUILD: configures BUILD in Release with the benchmarks and builds the programs
# that the API benchmarks start; prints the directory that holds them.
api_binaries() {
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_BENCH=ON -DVANTREL_TESTS=OFF >/dev/null
  ninja -C "$2" vantrel-api vantrel-migrate vantrel-admin vantrel-agent vantrel-repo >/dev/null
  echo "$2/bin"
}

# api_cluster_start DIR BUILD: a PostgreSQL cluster in DIR with the migrated template of BUILD.
api_cluster_start() {
  api_pg_dir="$1"
  # The cluster runs as the postgres user when this runs as root.
  chmod 755 "$(dirname "$1")"
  api_pg_admin="$("$(dirname "${BASH_SOURCE[0]}")/../testing/pg-harness" start "$1" "$2")"
  api_pg_port="$(sed -n 's/.* port=\([0-9]*\) .*/\1/p' <<<"$api_pg_admin")"
}
api_cluster_stop() {
  [ -n "$api_pg_dir" ] && "$(dirname "${BASH_SOURCE[0]}")/../testing/pg-harness" stop "$api_pg_dir" >/dev/null 2>&1
  api_pg_dir=""
}
# api_database NAME: a new database from the migrated template; prints its conninfo.
api_database() {
  "${PGBIN:-/usr/lib/postgresql/15/bin}/psql" -X -q -v ON_ERROR_STOP=1 -d "$api_pg_admin" \
    -c "CREATE DATABASE $1 TEMPLATE vantrel_template" >&2
  echo "$api_pg_admin dbname=$1"
}

# api_launch BIN DB LOG [NAME=VALUE...]: one vantrel-api on database DB of the cluster on
# api_pg_port and a free loopback port (production settings, log to LOG, the extra environment
# last, so that it wins), once it answers. VANTREL_ENCRYPTION_KEYS and _CURRENT_KEY come from the
# caller's environment or the extra variables.
api_launch() {
  local bin="$1" db="$2" log="$3"; shift 3
  api_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
  env -i PATH="$PATH" VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$api_pg_port" VANTREL_DB_USER=postgres \
    VANTREL_DB_NAME="$db" VANTREL_DB_PASSWORD=unbenutzt VANTREL_DB_SSLMODE=disable \
    VANTREL_ENV=production VANTREL_LOG_FORMAT=json VANTREL_HTTP_LISTEN_ADDRESS="127.0.0.1:$api_port" \
    VANTREL_AUTH_REQUIRE_MFA_FOR_PRIVILEGED_USERS=false \
    VANTREL_ENCRYPTION_KEYS="${VANTREL_ENCRYPTION_KEYS:-}" VANTREL_ENCRYPTION_CURRENT_KEY="${VANTREL_ENCRYPTION_CURRENT_KEY:-}" \
    "$@" "$bin/vantrel-api" >"$log" 2>&1 &
  api_pid=$!
  api_base="http://127.0.0.1:$api_port"
  local _
  for _ in $(seq 300); do
    curl -fsS "$api_base/health/live" >/dev/null 2>&1 && return 0
    kill -0 "$api_pid" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: vantrel-api did not start" >&2
  tail -n 20 "$log" >&2
  return 1
}

# api_start BIN DB LOG [NAME=VALUE...]: an admin "bench" in database DB, then api_launch, logged in
# as that admin.
api_start() {
  local bin="$1" db="$2" log="$3"
  local password login
  password="Bench-$(head -c 12 /dev/urandom | base64 -w0 | tr -d '/+=')-9x"
  printf '%s\n' "$password" | env VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$api_pg_port" VANTREL_DB_USER=postgres \
    VANTREL_DB_NAME="$db" VANTREL_DB_PASSWORD=unbenutzt VANTREL_DB_SSLMODE=disable \
    "$bin/vantrel-admin" create-admin --username bench >/dev/null
  api_launch "$@" || return 1
  api_token=""
  login="$(api_call POST /api/v1/auth/login "{\"username\":\"bench\",\"password\":$(json_text "$password")}")"
  api_token="$(json_field "$login" data.tokens.access_token)"
  [ -n "$api_token" ] || { echo "api_start: login failed: $login" >&2; return 1; }
}
api_stop() {
  if [ -n "$api_pid" ]; then
    kill -TERM "$api_pid" 2>/dev/null || true
    wait "$api_pid" 2>/dev/null || true
  fi
  api_pid=""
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
# api_call METHOD PATH [BODY]: the answer's body.
api_call() {
  local method="$1" path="$2" body="${3:-}"
  local args=(-sS -X "$method" -H "Content-Type: application/json" -H "Accept: application/json")
  [ -n "$api_token" ] && args+=(-H "Authorization: Bearer $api_token")
  [ -n "$body" ] && args+=(--data-binary "$body")
  curl "${args[@]}" "$api_base$path"
}

# api_poll PATH FIELD TIMEOUT STATUS...: GETs PATH every 0.1 s until FIELD ("data.status",
# "data.0.status") holds one of the STATUS values, then prints the body. One Python process polls:
# a shell loop that starts curl and python several times a second slows what it measures.
api_poll() {
  local path="$1" field="$2" timeout="$3"; shift 3
  python3 -c '
import http.client, json, sys, time
port, token, path, field, timeout = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4], float(sys.argv[5])
ends = set(sys.argv[6:])
deadline = time.monotonic() + timeout
while True:
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    conn.request("GET", path, headers={"Authorization": "Bearer " + token, "Accept": "application/json"})
    body = conn.getresponse().read().decode()
    conn.close()
    v = json.loads(body)
    for k in field.split("."):
        v = (v[int(k)] if len(v) > int(k) else None) if isinstance(v, list) else (v or {}).get(k)
    if v in ends:
        print(body)
        break
    if time.monotonic() > deadline:
        sys.exit("api_poll: %s did not end within %d s" % (path, timeout))
    time.sleep(0.1)' "$api_port" "$api_token" "$path" "$field" "$timeout" "$@"
}

# api_register_repository NAME LOCATION: registers an existing repository; prints its id.
api_register_repository() {
  local out id
  out="$(api_call POST /api/v1/repositories "{\"name\":$(json_text "$1"),\"location\":$(json_text "$2")}")"
  id="$(json_field "$out" data.id)"
  [ -n "$id" ] || { echo "bench: repository registration failed: $out" >&2; return 1; }
  echo "$id"
}

# api_create_job NAME SOURCE_DIR REPOSITORY_ID: a manual job with one file-system source; prints its id.
api_create_job() {
  local out id
  out="$(api_call POST /api/v1/jobs "{\"name\":$(json_text "$1"),\"schedule\":{\"type\":\"manual\"},\
\"sources\":[{\"type\":\"filesystem\",\"id\":$(json_text "$2")}],\"repository_id\":\"$3\"}")"
  id="$(json_field "$out" data.id)"
  [ -n "$id" ] || { echo "bench: job creation failed: $out" >&2; return 1; }
  echo "$id"
}

# api_run_job JOB_ID TIMEOUT: "run now", then polls the job's runs until that run ended; prints the
# run list.
api_run_job() {
  local run run_id runs
  run="$(api_call POST "/api/v1/jobs/$1/run")"
  run_id="$(json_field "$run" data.id)"
  [ -n "$run_id" ] || { echo "bench: run now failed: $run" >&2; return 1; }
  runs="$(api_poll "/api/v1/jobs/$1/runs" data.0.status "$2" succeeded partial_failure failed cancelled)"
  [ "$(json_field "$runs" data.0.id)" = "$run_id" ] || { echo "bench: unexpected run list: $runs" >&2; return 1; }
  echo "$runs"
}

# api_file_backup REPO DATA TIMEOUT: registers the repository REPO (created by vantrel-repo),
# backs up DATA through a manual job run now, and prints the run list once the run has ended.
api_file_backup() {
  local repo_id job_id
  repo_id="$(api_register_repository bench "$1")" || return 1
  job_id="$(api_create_job bench "$2" "$repo_id")" || return 1
  api_run_job "$job_id" "$3"
}

# seconds_between JSON START_PATH END_PATH: the seconds between two RFC 3339 times of a JSON
# document ("data.0.started_at").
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
print(out)' "$api_port" "$api_token" "$@"
}

# --- A Release vantrel-api on a seeded throw-away cluster (bench/charts, bench/reports, bench/security) ---

# bench_wrk_install: installs wrk when it is missing.
bench_wrk_install() {
  command -v wrk >/dev/null 2>&1 && return
  local sudo=""
  if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
  echo "bench: installing wrk" >&2
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends wrk >/dev/null
}

# bench_api_build ROOT BUILD: configures BUILD as Release if it is new and builds the API binaries;
# with BENCH_NO_BUILD=1 takes the binaries in BUILD/bin as they are (a build of another revision).
bench_api_build() {
  [ "${BENCH_NO_BUILD:-0}" = 1 ] && [ -x "$2/bin/vantrel-api" ] && return
  if [ ! -f "$2/build.ninja" ]; then
    cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF >/dev/null
  fi
  ninja -C "$2" vantrel-api vantrel-migrate vantrel-admin >/dev/null
}

# bench_cluster ROOT BUILD PGDIR: prints the admin conninfo of the cluster in PGDIR, started with
# testing/pg-harness unless one already runs there (a seeded cluster is kept between scripts).
bench_cluster() {
  local root="$1" build="$2" pgdir="$3" port
  if [ -f "$pgdir/data/postmaster.pid" ] && kill -0 "$(head -n1 "$pgdir/data/postmaster.pid")" 2>/dev/null; then
    port="$(sed -n 4p "$pgdir/data/postmaster.pid")"
    echo "host=$pgdir port=$port user=postgres dbname=postgres"
    return
  fi
  "$root/testing/pg-harness" start "$pgdir" "$build"
}

# bench_seed_scale ROOT ADMIN_CONNINFO: creates database vantrel_bench from the migrated template
# and loads the scale of the alert, inspection, chart and report benchmarks into it: 10,000 jobs,
# 2,000 agents, 1,000,000 runs, 100,000 backups, 200 accounts, 200,000 audit events, 100
# repositories with 400 days of samples, 100,000 verifications and 5,000 restores. Each seed is
# skipped when its data is there already. SAMPLE_MINUTES (default 5) spaces the samples.
bench_seed_scale() {
  local root="$1" admin="$2" conninfo="$2 dbname=vantrel_bench"
  if [ -z "$(psql "$admin" -Atc "SELECT 1 FROM pg_database WHERE datname = 'vantrel_bench'")" ]; then
    psql "$admin" -q -c "CREATE DATABASE vantrel_bench TEMPLATE vantrel_template"
  fi
  if [ "$(psql "$conninfo" -Atc "SELECT count(*) FROM backup_jobs")" = 0 ]; then
    echo "bench: seeding jobs, runs, backups, agents, accounts and audit events (a few minutes)" >&2
    psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$root/bench/jobs/seed.sql"
    psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$root/bench/alerting/seed.sql"
    psql "$conninfo" -q -v ON_ERROR_STOP=1 -f "$root/bench/security/seed_extra.sql"
  fi
  if [ "$(psql "$conninfo" -Atc "SELECT count(*) FROM repositories")" -lt 100 ]; then
    echo "bench: seeding samples every ${SAMPLE_MINUTES:-5} minutes, verifications and restores (up to half an hour)" >&2
    psql "$conninfo" -q -v ON_ERROR_STOP=1 -v sample_minutes="${SAMPLE_MINUTES:-5}" -f "$root/bench/charts/seed.sql"
    psql "$conninfo" -q -c "VACUUM ANALYZE"
  fi
}

# bench_scale_setup ROOT BUILD PGDIR: builds the API programs, starts (or reuses) the cluster in
# PGDIR with the scale seed, and makes a scratch directory; sets bench_admin, bench_conninfo and
# bench_work. At exit the API and the scratch directory go, and the cluster unless KEEP_CLUSTER=1.
bench_scale_setup() {
  bench_root="$1" bench_pgdir="$3"
  bench_api_build "$1" "$2"
  bench_admin="$(bench_cluster "$1" "$2" "$3")"
  bench_work="$(mktemp -d)"
  trap bench_scale_cleanup EXIT
  bench_seed_scale "$1" "$bench_admin"
  bench_conninfo="$bench_admin dbname=vantrel_bench"
}
bench_scale_cleanup() {
  bench_api_stop
  [ "${KEEP_CLUSTER:-0}" = 1 ] || "$bench_root/testing/pg-harness" stop "$bench_pgdir" >/dev/null 2>&1 || true
  rm -rf "$bench_work"
}

# bench_api_start BUILD ADMIN_CONNINFO WORK: starts vantrel-api on database vantrel_bench with
# warnings only (no access line per request) and no request budget (every client is 127.0.0.1);
# sets BENCH_API_PID and BENCH_API_ADDRESS. The caller stops it with bench_api_stop.
bench_api_start() {
  local build="$1" admin="$2" work="$3"
  api_pg_port="$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$admin")"
  api_launch "$build/bin" vantrel_bench "$work/api.log" VANTREL_ENV=development VANTREL_LOG_LEVEL=warn \
    VANTREL_HTTP_REQUESTS_PER_MINUTE=1000000000 \
    VANTREL_ENCRYPTION_KEYS="v1:$(head -c 32 /dev/urandom | base64)" VANTREL_ENCRYPTION_CURRENT_KEY=v1 || return 1
  BENCH_API_PID=$api_pid
  BENCH_API_ADDRESS="127.0.0.1:$api_port"
}

bench_api_stop() {
  api_stop
  BENCH_API_PID=""
}

# bench_api_token BUILD ADMIN_CONNINFO: adds a super administrator of its own to vantrel_bench and
# prints an access token for BENCH_API_ADDRESS. vantrel-admin creates only the first
# administrator and the seed has several, so the account is made in a scratch database and
# copied over with its password hash.
bench_api_token() {
  local build="$1" admin="$2" user password hash token
  user="bench-$(od -An -N4 -tx1 /dev/urandom | tr -d ' \n')"
  password="bench-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')"
  psql "$admin" -q -c "DROP DATABASE IF EXISTS vantrel_bench_login" \
    -c "CREATE DATABASE vantrel_bench_login TEMPLATE vantrel_template"
  printf '%s\n' "$password" |
    "$build/bin/vantrel-admin" create-admin --username "$user" -database "$admin dbname=vantrel_bench_login" >/dev/null
  hash="$(psql "$admin dbname=vantrel_bench_login" -Atc "SELECT password_hash FROM users WHERE username = '$user'")"
  psql "$admin" -q -c "DROP DATABASE vantrel_bench_login"
  psql "$admin dbname=vantrel_bench" -q -v ON_ERROR_STOP=1 -v user="$user" -v hash="$hash" <<'SQL'
INSERT INTO users (username, password_hash) VALUES (:'user', :'hash');
INSERT INTO user_roles (user_id, role_id)
SELECT u.id, r.id FROM users u, roles r WHERE u.username = :'user' AND r.name = 'super_administrator';
SQL
  token="$(curl -fsS -H 'Content-Type: application/json' -d "{\"username\":\"$user\",\"password\":\"$password\"}" \
    "http://$BENCH_API_ADDRESS/api/v1/auth/login" | sed -n 's/.*"access_token":"\([^"]*\)".*/\1/p')"
  [ -n "$token" ] || { echo "bench: login failed" >&2; return 1; }
  echo "$token"
}

# bench_wrk_line WORK TOKEN URL [WRK ARGS...]: a warm-up of WARMUP (5s), then DURATION (30s) of
# CONNECTIONS (20) keep-alive clients on THREADS (4) wrk threads; prints
# "req_per_s p50_ms p95_ms p99_ms max_ms non_2xx timeouts requests".
bench_wrk_line() {
  local work="$1" token="$2" url="$3"
  shift 3
  if [ ! -f "$work/report.lua" ]; then
    cat >"$work/report.lua" <<'LUA'
done = function(summary, latency, requests)
  local seconds = summary.duration / 1e6
  io.write(string.format("%.1f %.2f %.2f %.2f %.2f %d %d %d\n", summary.requests / seconds,
    latency:percentile(50) / 1000, latency:percentile(95) / 1000, latency:percentile(99) / 1000,
    latency.max / 1000, summary.errors.status, summary.errors.timeout, summary.requests))
end
LUA
  fi
  wrk -t "${THREADS:-4}" -c "${CONNECTIONS:-20}" -d "${WARMUP:-5s}" --timeout 30s -H "Authorization: Bearer $token" \
    "$@" "$url" >/dev/null
  wrk -t "${THREADS:-4}" -c "${CONNECTIONS:-20}" -d "${DURATION:-30s}" --timeout 30s -s "$work/report.lua" \
    -H "Authorization: Bearer $token" "$@" "$url" | tail -n1
}
