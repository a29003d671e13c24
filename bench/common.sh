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

# bench_api_start BUILD ADMIN_CONNINFO WORK: starts vantrel-api on database vantrel_bench with
# warnings only (no access line per request) and no request budget (every client is 127.0.0.1);
# sets BENCH_API_PID and BENCH_API_ADDRESS. The caller stops it with bench_api_stop.
bench_api_start() {
  local build="$1" admin="$2" work="$3" port api_port
  port="$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$admin")"
  api_port="$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"
  BENCH_API_ADDRESS="127.0.0.1:$api_port"
  env -i PATH="$PATH" VANTREL_ENV=development VANTREL_LOG_FORMAT=json VANTREL_LOG_LEVEL=warn \
    VANTREL_DB_HOST=127.0.0.1 VANTREL_DB_PORT="$port" VANTREL_DB_USER=postgres VANTREL_DB_PASSWORD=unbenutzt \
    VANTREL_DB_NAME=vantrel_bench VANTREL_DB_SSLMODE=disable VANTREL_HTTP_LISTEN_ADDRESS="$BENCH_API_ADDRESS" \
    VANTREL_HTTP_REQUESTS_PER_MINUTE=1000000000 \
    VANTREL_ENCRYPTION_KEYS="v1:$(head -c 32 /dev/urandom | base64)" VANTREL_ENCRYPTION_CURRENT_KEY=v1 \
    "$build/bin/vantrel-api" >"$work/api.log" 2>"$work/api.err" &
  BENCH_API_PID=$!
  for _ in $(seq 300); do
    curl -fs -o /dev/null "http://$BENCH_API_ADDRESS/health/live" && return 0
    kill -0 "$BENCH_API_PID" 2>/dev/null || break
    sleep 0.1
  done
  echo "bench: vantrel-api did not start" >&2
  cat "$work/api.err" "$work/api.log" >&2
  return 1
}

bench_api_stop() {
  if [ -n "${BENCH_API_PID:-}" ]; then
    kill -TERM "$BENCH_API_PID" 2>/dev/null && wait "$BENCH_API_PID" 2>/dev/null || true
    BENCH_API_PID=""
  fi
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
