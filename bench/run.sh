#!/usr/bin/env bash
# Benchmarks of the library against its peers and against the limit, all on
# loopback, every figure a ratio against a reference measured in the same run.
#
#   bench/run.sh [--install] [--build DIR | --bin-dir DIR] [--baseline-bin-dir DIR]
#                [--out DIR] [--smoke] [--only PARTS]
#
#   --install   install missing tools with apt-get (only when run as root)
#   --build DIR configure and build the bench programs in Release in DIR
#   --bin-dir   use bench programs already built there
#   --baseline-bin-dir DIR
#               bench programs of an earlier build (e.g. the commit before a
#               change): its system calls per request stand beside this build's
#   --out DIR   where latest.md and latest.png go (default: bench/results)
#   --smoke     a few seconds in all: tiny loads, no figures worth reading;
#               exits 77 (skipped) when wrk is absent
#   --only PARTS
#               only these parts, comma-separated, of: throughput, probes,
#               slow, keepalive, syscalls, cost, memory, templates; the report holds only
#               their rows and, unless --out is given, goes to standard
#               output instead of bench/results
#
# Tunables (environment): BENCH_DURATION (s per wrk run), BENCH_REPEAT (wrk
# runs per target, the median counts), BENCH_CONNECTIONS, BENCH_COST_REQUESTS,
# BENCH_SOAK_REQUESTS, BENCH_MIN_TIME (s per template benchmark),
# BENCH_SYSCALL_REQUESTS (requests per kind under strace), BENCH_IDLE (idle
# connections held open during the probes), BENCH_PROBES (probe requests),
# BENCH_ATTACK (slow-headers connections of the smaller attack), BENCH_CROWD
# (connections of the larger attack and of the larger idle crowd: more than
# the server's table of 4096 waiting connections holds), BENCH_ATTACK_SECONDS
# (an attack's time limit), BENCH_IDLE_SECONDS (probing time with the crowd
# of idle connections open), BENCH_SLOW_BODIES (connections of the larger
# slow-body attack), BENCH_SLOW_READS (connections of the slow-read attack),
# BENCH_SLOW_SECONDS (the time limit of a slow-body or slow-read attack),
# BENCH_RSS_AFTER (s after an attack before the server's memory is read again),
# BENCH_KEPT (kept-alive clients that sit idle on the server during the
# keep-alive probes), BENCH_CPU_SPLIT (0: no pinning, even on a machine with
# the CPUs for it).
#
# The CPU split: on a machine with 6 CPUs or more, every server under test
# runs pinned (taskset) to the same 2 CPUs, and a server of 4 workers (the
# library's or nginx's) to 4, given 8 CPUs or more (else it runs unpinned);
# wrk runs with 4 threads pinned to 4 other CPUs, and the other load tools
# (bench_client's loads and probes, slowhttptest) on those too, so that the
# client is never what limits a row. On a smaller machine nothing is pinned.
#
# The parts: throughput (wrk against the library, nginx and the limit),
# probes (requests answered while idle connections or slow-headers attacks
# hold the server), slow (the same, during slow-body and slow-read attacks and
# both at once, with 1 and 4 workers, alone and behind nginx, and the
# server's memory through each), keepalive (keep-alive on: wrk keeping its
# connections against the library, nginx, libmicrohttpd and the limit; nginx in front with
# and without its pool of upstream connections; the probes while kept-alive
# clients sit idle), syscalls (strace), cost (allocations), memory (a long
# run), templates (the engine against its peers).
#
# This script only runs things: it starts the servers, checks their answers,
# runs the load tools and keeps what they print in its work directory.
# report.py reads those files and does every computation (medians, ratios,
# differences of counters); the files are described at the top of report.py.
set -euo pipefail

here="$(cd "$(dirname "$0")" && pwd)"
root="$(cd "$here/.." && pwd)"

smoke=0
install=0
build_dir=""
bin_dir=""
baseline_bin_dir=""
out_dir="$here/results"
out_given=0
parts="throughput,probes,slow,keepalive,syscalls,cost,memory,templates"
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --smoke) smoke=1 ;;
    --install) install=1 ;;
    --build) build_dir="$2"; shift ;;
    --bin-dir) bin_dir="$2"; shift ;;
    --baseline-bin-dir) baseline_bin_dir="$2"; shift ;;
    --out) out_dir="$2"; out_given=1; shift ;;
    --only) only="$2"; shift ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
  shift
done

if [ -n "$only" ]; then
  for part in ${only//,/ }; do
    case ",$parts," in *",$part,"*) ;; *) echo "run.sh: no part called $part" >&2; exit 2 ;; esac
  done
  parts="$only"
fi
# wanted PART: whether this run measures PART.
wanted() { case ",$parts," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

if [ "$smoke" = 1 ]; then
  duration=${BENCH_DURATION:-1}
  repeat=${BENCH_REPEAT:-1}
  cost_requests=${BENCH_COST_REQUESTS:-20}
  soak_requests=${BENCH_SOAK_REQUESTS:-200}
  warmup_requests=40
  min_time=${BENCH_MIN_TIME:-0.01}
  jinja_min_time=0.01
  syscall_requests=${BENCH_SYSCALL_REQUESTS:-20}
  idle_connections=${BENCH_IDLE:-50}
  probes=${BENCH_PROBES:-10}
  attack_connections=${BENCH_ATTACK:-50}
  crowd=${BENCH_CROWD:-80}
  attack_seconds=${BENCH_ATTACK_SECONDS:-3}
  idle_seconds=${BENCH_IDLE_SECONDS:-1}
  slow_bodies=${BENCH_SLOW_BODIES:-20}
  slow_reads=${BENCH_SLOW_READS:-10}
  slow_seconds=${BENCH_SLOW_SECONDS:-2}
  rss_after=${BENCH_RSS_AFTER:-0}
  # Both kinds of slow client at once, and neither alone: every piece runs.
  slow_kinds="mixed"
  settle_seconds=5
  kept_clients=${BENCH_KEPT:-50}
else
  duration=${BENCH_DURATION:-5}
  repeat=${BENCH_REPEAT:-5}
  cost_requests=${BENCH_COST_REQUESTS:-2000}
  soak_requests=${BENCH_SOAK_REQUESTS:-100000}
  warmup_requests=1000
  min_time=${BENCH_MIN_TIME:-0.5}
  jinja_min_time=0.5
  syscall_requests=${BENCH_SYSCALL_REQUESTS:-1000}
  idle_connections=${BENCH_IDLE:-1000}
  probes=${BENCH_PROBES:-200}
  attack_connections=${BENCH_ATTACK:-1000}
  crowd=${BENCH_CROWD:-6000}
  attack_seconds=${BENCH_ATTACK_SECONDS:-30}
  # Inside the 10 s the server gives a client to send its request: the idle
  # connections it keeps are all still waiting while the probes run.
  idle_seconds=${BENCH_IDLE_SECONDS:-8}
  slow_bodies=${BENCH_SLOW_BODIES:-1000}
  slow_reads=${BENCH_SLOW_READS:-500}
  # As long as the server gives a whole body (20 s from the accept): the
  # slow bodies are all still coming when the attack ends.
  slow_seconds=${BENCH_SLOW_SECONDS:-20}
  rss_after=${BENCH_RSS_AFTER:-5}
  slow_kinds="body_1 body_crowd read mixed"
  settle_seconds=30
  kept_clients=${BENCH_KEPT:-1000}
fi
connections=${BENCH_CONNECTIONS:-8}
# The rows of moderate concurrency: one connection per wrk connection, many
# more than one worker can serve at once.
many_connections=64
# The keep-alive rows run at both; a smoke run, only at the first.
keepalive_connections="$connections $many_connections"
[ "$smoke" = 1 ] && keepalive_connections="$connections"
# Requests per kept connection, the library's max_requests and nginx's
# keepalive_requests (its default) alike; the limit closes after as many.
keepalive_requests=1000
# nginx's idle upstream connections and how long it keeps them, as
# docs/deploy.md sets them: below the library's 5 s (PARVEL_KEEP_ALIVE_IDLE_MS).
upstream_pool=16
upstream_pool_timeout=4s
# nginx's time for an idle client connection, as docs/deploy.md has it.
client_keepalive_timeout=65s
# Every load is bounded in time as well as in count.
soak_time_limit=600
ready_time_limit=10

log() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }

# Whatever this script leaves behind, on any exit: the servers it started, its
# work directory, and the service guard if it created the guard itself.
work=""
guard_made=""
declare -a started_pids=()
cleanup() {
  local pid
  for pid in "${started_pids[@]}"; do stop_pid "$pid"; done
  [ -n "$work" ] && rm -rf "$work"
  if [ -n "$guard_made" ]; then rm -f "$guard_made"; guard_made=""; fi
}
trap cleanup EXIT
# An interrupted run exits, so that the EXIT trap above runs.
trap 'exit 130' INT
trap 'exit 143' TERM

# ---- tools ------------------------------------------------------------------

apt_packages_for_missing_tools() {
  local need=()
  command -v wrk >/dev/null 2>&1 || need+=(wrk)
  command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || need+=(nginx)
  [ -f /usr/include/kainjow/mustache.hpp ] || need+=(libkainjow-mustache-dev)
  /usr/bin/python3 -c 'import jinja2' >/dev/null 2>&1 || need+=(python3-jinja2)
  command -v gnuplot >/dev/null 2>&1 || need+=(gnuplot-nox)
  dpkg -s libbenchmark-dev >/dev/null 2>&1 || need+=(libbenchmark-dev)
  command -v cmake >/dev/null 2>&1 || need+=(cmake)
  command -v slowhttptest >/dev/null 2>&1 || need+=(slowhttptest)
  command -v strace >/dev/null 2>&1 || need+=(strace)
  pkg-config --exists libmicrohttpd 2>/dev/null || need+=(libmicrohttpd-dev)
  command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
  printf '%s\n' "${need[@]}"
}

install_tools() {
  local need
  mapfile -t need < <(apt_packages_for_missing_tools | sed '/^$/d')
  [ ${#need[@]} -eq 0 ] && return 0
  if [ "$(id -u)" != 0 ]; then
    log "not root: cannot install ${need[*]}; the parts that need them are marked n/a"
    return 0
  fi
  log "installing ${need[*]}"
  # The nginx package must not start a system-wide server on port 80: while
  # the guard stands, every service start on the machine is refused, so it
  # goes as soon as the install ends, and on any exit (the trap above).
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    guard_made=/usr/sbin/policy-rc.d
    printf '#!/bin/sh\nexit 101\n' >"$guard_made"
    chmod 755 "$guard_made"
  fi
  export DEBIAN_FRONTEND=noninteractive
  { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null; } ||
    die "apt-get could not install ${need[*]}"
  if [ -n "$guard_made" ]; then rm -f "$guard_made"; guard_made=""; fi
}

[ "$install" = 1 ] && install_tools

nginx_bin=""
if command -v nginx >/dev/null 2>&1; then nginx_bin="$(command -v nginx)";
elif [ -x /usr/sbin/nginx ]; then nginx_bin=/usr/sbin/nginx; fi

if ! command -v wrk >/dev/null 2>&1; then
  if [ "$smoke" = 1 ]; then
    echo "SKIP: wrk is not installed (apt-get install wrk, or make bench as root)"
    exit 77
  fi
  die "wrk is not installed (run make bench as root to install it)"
fi

# ---- build ------------------------------------------------------------------

if [ -n "$build_dir" ]; then
  log "building in Release in $(basename "$build_dir")"
  cmake -S "$root" -B "$build_dir" -DCMAKE_BUILD_TYPE=Release -DPARVEL_BENCH=ON \
        -DPARVEL_TESTS=OFF -DPARVEL_EXAMPLES=OFF >/dev/null
  cmake --build "$build_dir" -j "$(nproc)" >/dev/null
  bin_dir="$build_dir/bench"
fi
[ -n "$bin_dir" ] || die "give --build DIR or --bin-dir DIR"
bin_dir="$(cd "$bin_dir" && pwd)"
for program in parvel_bench_server parvel_bench_server_counting parvel_limit_server \
               parvel_bench_client; do
  [ -x "$bin_dir/$program" ] || die "$program is not built in $bin_dir"
done
client="$bin_dir/parvel_bench_client"

# ---- work area and servers ------------------------------------------------------

work="$(mktemp -d "${TMPDIR:-/tmp}/parvel-bench.XXXXXX")"

# forget_pid PID: a process of this script that has ended by itself.
forget_pid() {
  local kept=() other
  for other in "${started_pids[@]}"; do [ "$other" = "$1" ] || kept+=("$other"); done
  started_pids=("${kept[@]}")
}

# Stops one server that this script started, by its pid, and forgets it.
stop_pid() {
  local pid="$1"
  forget_pid "$pid"
  kill -TERM "$pid" 2>/dev/null || return 0
  local state
  for _ in $(seq 100); do
    state=""
    { read -r _ _ state _ <"/proc/$pid/stat"; } 2>/dev/null || true
    [ -z "$state" ] || [ "$state" = Z ] && break
    sleep 0.1
  done
  [ -n "$state" ] && [ "$state" != Z ] && kill -KILL "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null || true
}

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

# start_server NAME DIR COMMAND...: runs in DIR, output to $work/logs, sets
# server_pid; pinned to the servers' CPUs (server_pin, set by pin_servers).
start_server() {
  local name="$1" dir="$2"
  shift 2
  (cd "$dir" && exec "${server_pin[@]}" "$@" >"$work/logs/$name.out" 2>"$work/logs/$name.err") &
  server_pid=$!
  started_pids+=("$server_pid")
}

# pin_servers WORKERS: the servers started from now on get the CPUs of a
# server of so many workers (see the CPU split at the top).
pin_servers() {
  local cpus="$server_cpus"
  [ "$1" -gt 1 ] && cpus="$server4_cpus"
  server_pin=()
  if [ -n "$cpus" ]; then server_pin=(taskset -c "$cpus"); fi
}

# cpu_ticks PID...: the user and system time (clock ticks) of the processes
# and of their direct children (nginx's workers), all their threads.
cpu_ticks() {
  python3 - "$@" <<'PY'
import os, sys
wanted = {int(pid) for pid in sys.argv[1:]}
total = 0
for entry in os.listdir("/proc"):
    if not entry.isdigit():
        continue
    try:
        with open(f"/proc/{entry}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except OSError:
        continue
    if int(entry) in wanted or int(fields[1]) in wanted:
        total += int(fields[11]) + int(fields[12])
print(total)
PY
}

wait_ready() {
  "$client" wait "$1" "$ready_time_limit" || die "$2 did not come up (see its log)"
}

# text_of_size BYTES: lines of plain text, cut to exactly BYTES.
text_of_size() {
  python3 -c 'import sys; n = int(sys.argv[1]); line = b"Parvel bench static file, a line of plain text of 64 bytes....\n"
sys.stdout.buffer.write((line * (n // len(line) + 1))[:n])' "$1"
}

# The form POST of the throughput and cost rows: a 1 KiB body of one field,
# text, whose value the bench server decodes and echoes (a "+" is a space).
# wrk sends it with form_post.lua, which reads it from BENCH_FORM_BODY.
form_value_bytes=1019
form_body=$(python3 -c 'import sys; n = int(sys.argv[1]); phrase = "Parvel+bench+form+value+"
print("text=" + (phrase * (n // len(phrase) + 1))[:n])' "$form_value_bytes")
export BENCH_FORM_BODY="$form_body"
form_target="POST /form $form_body"

# The bench server's /hello body (bench_server.c), for nginx's return: one
# line, its line ends written as nginx's "\n" escapes.
nginx_hello_body=$(python3 -c 'line = "Parvel bench handler answer, a line of plain text of 64 bytes..\n"
print((line * 17)[:1024].replace("\n", "\\n"), end="")')

lay_out_site() {
  local site="$work/site"
  mkdir -p "$site/static" "$site/templates" "$work/logs" "$work/nginx"
  cp "$here"/site/templates/*.html "$site/templates/"
  # Dated an hour back: the template cache reads a file modified within the
  # last 2 s again at every check, and these are to be kept from the start.
  touch -d '1 hour ago' "$site"/templates/*.html
  text_of_size 1024 >"$site/static/1k.html"
  text_of_size 65536 >"$site/static/64k.html"
  # The large files are made here, at every run, never kept in the tree.
  text_of_size 4194304 >"$site/static/4m.html"
  text_of_size 16777216 >"$site/static/16m.html"
  # The reference server's workers may run under another user.
  chmod -R a+rX "$work"
}

# write_nginx_config NAME PORT WORKERS [UPSTREAM_PORT [CONNECTIONS [KEEP]]]:
# nginx serving the site itself, or, given an upstream port (it may be
# empty), in front of the library's server as docs/deploy.md sets it up,
# with room for CONNECTIONS connections per worker (4096 unless given),
# client and upstream ones together. KEEP: empty, every connection closed
# after its answer (keepalive_timeout 0); "clients", client connections kept
# as docs/deploy.md keeps them; "pool", those and a pool of kept upstream
# connections as its "Keep-alive to the upstreams" sets it up. The
# configuration is $work/nginx/NAME.conf.
write_nginx_config() {
  local name="$1" port="$2" workers="$3" upstream="${4:-}" room="${5:-4096}" keep="${6:-}"
  local serve="root $work/site;
        location = /hello {
            default_type text/html;
            charset UTF-8;
            return 200 '$nginx_hello_body';
        }" upstream_block="" pool="" upstream_http=""
  local client_keepalive="keepalive_timeout 0;"
  if [ -n "$keep" ]; then
    client_keepalive="keepalive_timeout $client_keepalive_timeout;
    keepalive_requests $keepalive_requests;"
  fi
  if [ "$keep" = pool ]; then
    pool="keepalive $upstream_pool; keepalive_timeout $upstream_pool_timeout;"
    upstream_http="proxy_http_version 1.1;
            proxy_set_header Connection \"\";"
  fi
  if [ -n "$upstream" ]; then
    upstream_block="upstream parvel { server 127.0.0.1:$upstream max_fails=1 fail_timeout=10s; $pool }"
    serve="client_header_buffer_size 4k;
        large_client_header_buffers 4 4k;
        client_max_body_size 1m;
        location / {
            proxy_pass http://parvel;
            proxy_next_upstream error timeout;
            proxy_next_upstream_tries 2;
            proxy_connect_timeout 1s;
            proxy_read_timeout 10s;
            proxy_set_header Cookie \$http_cookie;
            proxy_set_header Host \$host;
            $upstream_http
        }"
  fi
  cat >"$work/nginx/$name.conf" <<EOF
worker_processes $workers;
daemon off;
pid $work/nginx/$name.pid;
error_log $work/logs/$name.err;
# Room for the attacks' connections and their upstream ones.
worker_rlimit_nofile $(( room + 1024 > 8192 ? room + 1024 : 8192 ));
events { worker_connections $room; }
http {
    types { text/html html; }
    default_type application/octet-stream;
    sendfile on;
    tcp_nopush on;
    $client_keepalive
    access_log $work/logs/$name.access;
    client_body_temp_path $work/nginx/body;
    proxy_temp_path $work/nginx/proxy;
    fastcgi_temp_path $work/nginx/fastcgi;
    uwsgi_temp_path $work/nginx/uwsgi;
    scgi_temp_path $work/nginx/scgi;
    $upstream_block
    server {
        # The same backlog as the library's listener.
        listen 127.0.0.1:$port backlog=$somaxconn;
        $serve
    }
}
EOF
}

# start_nginx NAME PORT WORKERS [UPSTREAM_PORT [CONNECTIONS [KEEP]]]: sets
# server_pid; pinned to as many CPUs as it has workers (see pin_servers).
start_nginx() {
  write_nginx_config "$@"
  pin_servers "$3"
  start_server "$1" "$work/site" "$nginx_bin" -p "$work/nginx" -e "$work/logs/$1.err" \
    -c "$work/nginx/$1.conf"
  pin_servers 1
}

# ---- checks: the right answers before any timing ---------------------------------

body_of() { python3 -c 'import sys; d=sys.stdin.buffer.read(); i=d.find(b"\r\n\r\n"); sys.stdout.buffer.write(d[i+4:] if i>=0 else b"")'; }

check_answer() {
  local port="$1" path="$2" status="$3" body_bytes="$4" what="$5"
  local answer="$work/answer"
  "$client" get "$port" "$path" >"$answer" || die "$what: no answer for $path"
  head -n1 "$answer" | grep -q "^HTTP/1.1 $status" ||
    die "$what: $path answered '$(head -n1 "$answer" | tr -d '\r')', not $status"
  if [ "$body_bytes" != "-" ]; then
    local got
    got=$(body_of <"$answer" | wc -c)
    [ "$got" = "$body_bytes" ] || die "$what: $path gave a body of $got bytes, not $body_bytes"
  fi
}

check_page() {
  local port="$1" path="$2"
  "$client" get "$port" "$path" >"$work/answer" || die "no answer for $path"
  local rows
  rows=$(grep -o '<tr><td>' "$work/answer" | wc -l)
  [ "$rows" = 100 ] || die "$path holds $rows table rows, not 100"
  grep -q 'Item 7 &amp; Sons &lt;ltd&gt;' "$work/answer" || die "$path lacks its escaped cells"
  grep -q '<p>100 rows</p>' "$work/answer" || die "$path lacks its footer include"
}

# check_kept PORT PATH BODY_BYTES WHAT [IMPLIED]: three requests on one
# connection answered, the last with a 200 of BODY_BYTES that keeps the
# connection (saying so, unless IMPLIED: libmicrohttpd leaves the line out
# of an HTTP/1.1 answer, the three answers on one connection show it kept).
check_kept() {
  local port="$1" path="$2" body_bytes="$3" what="$4" implied="${5:-}"
  local answer="$work/answer"
  "$client" get-kept "$port" 3 "$path" >"$answer" 2>"$work/answer.err" ||
    die "$what: three requests for $path on one connection were not all answered: $(cat "$work/answer.err")"
  head -n1 "$answer" | grep -q "^HTTP/1.1 200" ||
    die "$what: $path answered '$(head -n1 "$answer" | tr -d '\r')', not 200"
  if [ -z "$implied" ]; then
    grep -q $'^Connection: keep-alive\r$' "$answer" || die "$what: $path did not keep the connection"
  fi
  local got
  got=$(body_of <"$answer" | wc -c)
  [ "$got" = "$body_bytes" ] || die "$what: $path gave a body of $got bytes, not $body_bytes"
}

# check_same_body PORT PATH REFERENCE_PORT WHAT: PATH's body on PORT is the
# very bytes it has on REFERENCE_PORT.
check_same_body() {
  "$client" get "$1" "$2" | body_of >"$work/body.a"
  "$client" get "$3" "$2" | body_of >"$work/body.b"
  cmp -s "$work/body.a" "$work/body.b" || die "$4: $2 is not the bench server's body byte for byte"
}

# ---- throughput -----------------------------------------------------------------

# The CPU split (see the top): server_cpus and server4_cpus for the
# servers, client_cpus for the load tools; all empty when nothing is pinned.
server_cpus=""
server4_cpus=""
client_cpus=""
mapfile -t allowed_cpus < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
if [ "${BENCH_CPU_SPLIT:-1}" != 0 ] && [ "${#allowed_cpus[@]}" -ge 6 ] && command -v taskset >/dev/null 2>&1; then
  # The last two for the servers, the four before them for the clients and,
  # given 8, the two before those with the servers' two for 4 workers.
  cpus=${#allowed_cpus[@]}
  server_cpus="${allowed_cpus[cpus-2]},${allowed_cpus[cpus-1]}"
  client_cpus="${allowed_cpus[cpus-6]},${allowed_cpus[cpus-5]},${allowed_cpus[cpus-4]},${allowed_cpus[cpus-3]}"
  if [ "$cpus" -ge 8 ]; then server4_cpus="${allowed_cpus[cpus-8]},${allowed_cpus[cpus-7]},$server_cpus"; fi
  wrk_threads=4
else
  wrk_threads=$(( $(nproc) >= 8 ? 4 : 2 ))
fi
declare -a server_pin=() client_pin=()
if [ -n "$client_cpus" ]; then client_pin=(taskset -c "$client_cpus"); fi
pin_servers 1
if [ -n "$server_cpus" ]; then
  cpu_split="servers on CPUs $server_cpus; servers of 4 workers on CPUs ${server4_cpus:-(unpinned: fewer than 8 CPUs)}; wrk ($wrk_threads threads) and the other load tools on CPUs $client_cpus"
elif [ "${BENCH_CPU_SPLIT:-1}" = 0 ]; then
  cpu_split="nothing pinned (BENCH_CPU_SPLIT=0)"
else
  cpu_split="nothing pinned (${#allowed_cpus[@]} CPUs; the split needs 6)"
fi

# wrk_run NAME URL ROUND CONNECTIONS [SCRIPT [KEEP [PID]]]: one timed run
# (with wrk's Lua SCRIPT, if given), every request with "Connection: close"
# unless KEEP is "keep" (wrk then keeps its connections); wrk's output (with
# its latency distribution) is kept as it is in $work/wrk/NAME.ROUND and
# listed in runs.tsv, in the order of the runs. Given the server's PID, the
# CPU time it (and its children) spent over the run goes to cpu.tsv.
wrk_run() {
  local name="$1" url="$2" round="$3" open="$4" script="${5:-}" keep="${6:-}" pid="${7:-}"
  local file="wrk/$name.$round" before=""
  local -a scripted=() closing=(-H "Connection: close")
  if [ -n "$script" ]; then scripted=(-s "$script"); fi
  if [ "$keep" = keep ]; then closing=(); fi
  if [ -n "$pid" ]; then before=$(cpu_ticks "$pid"); fi
  "${client_pin[@]}" wrk -t "$wrk_threads" -c "$open" -d "${duration}s" --latency "${scripted[@]}" \
      "${closing[@]}" "$url" >"$work/$file" 2>&1 ||
    die "wrk failed on $url: $(cat "$work/$file")"
  if [ -n "$pid" ]; then
    printf '%s\t%s\t%s\n' "$name" "$(( $(cpu_ticks "$pid") - before ))" "$file" >>"$work/cpu.tsv"
  fi
  printf '%s\t%s\t%s\n' "$name" "$url" "$file" >>"$work/runs.tsv"
  log "round $round, $name: $(sed -n 's/^Requests\/sec: *//p' "$work/$file") requests/s"
}

# Targets are measured in rounds, every target once per round, so that a
# change in the machine's load falls on all of them alike. A target's NAME is
# how report.py finds it (see SERVER_KINDS there).
declare -a target_names=() target_urls=() target_connections=() target_scripts=() target_keeps=()
declare -a target_pids=()
# add_target NAME URL [CONNECTIONS [SCRIPT]]
add_target() {
  target_names+=("$1"); target_urls+=("$2"); target_connections+=("${3:-$connections}")
  target_scripts+=("${4:-}"); target_keeps+=(""); target_pids+=("")
}
# add_kept_target NAME URL CONNECTIONS [PID]: wrk keeps its connections; the
# CPU time of the server PID is measured over every run.
add_kept_target() {
  target_names+=("$1"); target_urls+=("$2"); target_connections+=("$3")
  target_scripts+=(""); target_keeps+=(keep); target_pids+=("${4:-}")
}
# A part that measures rounds of its own starts a new list of targets.
forget_targets() {
  target_names=(); target_urls=(); target_connections=(); target_scripts=(); target_keeps=()
  target_pids=()
}

measure_rounds() {
  local round i
  mkdir -p "$work/wrk"
  for round in $(seq "$repeat"); do
    for i in "${!target_names[@]}"; do
      wrk_run "${target_names[$i]}" "${target_urls[$i]}" "$round" "${target_connections[$i]}" \
        "${target_scripts[$i]}" "${target_keeps[$i]}" "${target_pids[$i]}"
    done
  done
}

# ---- cost: allocations and resident memory -------------------------------------------

stats() { "$client" get "$1" "$2" | tail -n1; }
field() { printf '%s\n' "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }

# cost KIND PATH PORT: the counters before and after REQUESTS requests of one
# kind, as one line of cost.tsv (report.py subtracts the /stats requests'
# own share).
cost() {
  local kind="$1" path="$2" port="$3"
  local start first second end
  start=$(stats "$port" /stats/reset)
  first=$(stats "$port" /stats)
  second=$(stats "$port" /stats)
  "${client_pin[@]}" "$client" load "$port" "$cost_requests" 1 "$soak_time_limit" "$path" >/dev/null ||
    die "cost run for $path did not complete"
  end=$(stats "$port" /stats)
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$kind" "$cost_requests" "$start" "$first" "$second" \
    "$end" >>"$work/cost.tsv"
}

# ---- many connections: idle ones, a slow-headers attack ----------------------------

# probe NAME PORT IDLE: probe requests one after another while IDLE
# connections that send nothing are held open; one line in probes.tsv.
probe() {
  local name="$1" port="$2" idle="$3" line
  line=$("${client_pin[@]}" "$client" probe "$port" "$idle" "$probes" 5 5 /static/1k.html) ||
    die "probe $name failed: $line"
  printf '%s\t%s\n' "$name" "$line" >>"$work/probes.tsv"
  log "probe $name: $line"
}

# During an attack and with the crowd of idle connections, a probe starts
# every 20 ms at most, each given 5 s, for as long as the load lasts.
crowd_probe_pause_ms=20

# idle_crowd NAME PORT: probes for idle_seconds while crowd connections that
# send nothing are held open by the probing client; one line in probes.tsv.
idle_crowd() {
  local name="$1" port="$2" line
  line=$("${client_pin[@]}" "$client" probe "$port" "$crowd" $(( idle_seconds * 1000 / crowd_probe_pause_ms )) 5 \
           "$crowd_probe_pause_ms" /static/1k.html "$idle_seconds" 2>>"$work/logs/$name.probe") ||
    die "probe $name failed: $line"
  printf '%s\t%s\n' "$name" "$line" >>"$work/probes.tsv"
  log "probe $name: $line"
}

# One slowhttptest process opens at most 500 connections a second, and fewer
# as it holds more (it goes over all of them in every turn): an attack is
# shared out among processes of at most attack_share connections each, so
# that even the largest is open within about 3 s, well inside the 10 s the
# server waits for a request, and all its connections can be open at once.
attack_rate=500
attack_share=1000

# The form body slowhttptest announces in a slow-body attack: well inside the
# 1 MiB the server reads, so that only its pace makes it slow.
slow_body_length=8192

# slowhttptest_mode MODE: the options and the path of one kind of slow client.
#   headers  a header line every 3 s, never the blank line (-H)
#   body     POST /form announcing slow_body_length bytes of form body, sent
#            1 to 24 bytes every 3 s (-B)
#   read     GET of the 16 MiB file, read 32 bytes a second through a
#            receive window of 512 to 1,024 bytes (-X)
slowhttptest_mode() {
  case "$1" in
    headers) echo "-H -i 3 -s 8192 -x 24 /static/1k.html" ;;
    body) echo "-B -t POST -f application/x-www-form-urlencoded -i 3 -s $slow_body_length -x 24 /form" ;;
    read) echo "-X -k 1 -n 1 -z 32 -w 512 -y 1024 /static/16m.html" ;;
    *) die "no slow client called $1" ;;
  esac
}

# slow_clients_of KIND: the SPECs (see storm) of a kind of slow-client attack.
slow_clients_of() {
  case "$1" in
    body_1) echo "body:1" ;;
    body_crowd) echo "body:$slow_bodies" ;;
    read) echo "read:$slow_reads" ;;
    mixed) echo "body:$slow_bodies read:$slow_reads" ;;
    *) die "no slow-client attack called $1" ;;
  esac
}

# The resident memory of the server under an attack: sampled this often while
# it lasts, and once more this long after it ended.
rss_interval_ms=200

# storm NAME PORT SERVER_PID SECONDS SPEC...: slow clients of every SPEC
# ("MODE:CONNECTIONS", MODE as slowhttptest_mode has them) started together
# against PORT, for SECONDS at most, and from their start until they all
# end, the probes; the resident memory of SERVER_PID and its workers is
# sampled from just before the start until the end, and rss_after seconds
# after it. Each slowhttptest process K keeps its per-second counts in
# attack/NAME.K.csv and its output in logs/NAME.K.slowhttptest; probes.tsv
# gets the probe line, those files (comma-separated lists), the attack's
# length, its connections, its processes' rate each, the memory figures and
# the SPECs (comma-separated).
storm() {
  local name="$1" port="$2" server="$3" seconds="$4"
  shift 4
  if ! command -v slowhttptest >/dev/null 2>&1; then
    log "slowhttptest is absent: no $name figures"
    return 0
  fi
  mkdir -p "$work/attack"
  local stop="$work/attack/$name.over" began ended attack mode connections
  local launched=0 part share left processes total=0 csvs="" logs="" attacks="" path pid
  local -a attack_pids=() options=()
  "$client" rss "$server" "$rss_interval_ms" $(( seconds + 60 )) "$stop" >"$work/attack/$name.rss" &
  local sampler=$!
  started_pids+=("$sampler")
  began=$(date +%s.%N)
  for attack in "$@"; do
    mode=${attack%%:*}
    connections=${attack#*:}
    total=$(( total + connections ))
    attacks+="${attacks:+,}$attack"
    read -r -a options <<<"$(slowhttptest_mode "$mode")"
    path=${options[-1]}
    unset 'options[-1]'
    processes=$(( (connections + attack_share - 1) / attack_share ))
    left=$connections
    for part in $(seq "$processes"); do
      launched=$(( launched + 1 ))
      share=$(( left / (processes - part + 1) ))
      left=$(( left - share ))
      "${client_pin[@]}" timeout $(( seconds + 30 )) slowhttptest "${options[@]}" -c "$share" -r "$attack_rate" \
        -l "$seconds" -p 3 -g -o "$work/attack/$name.$launched" \
        -u "http://127.0.0.1:$port$path" >"$work/logs/$name.$launched.slowhttptest" 2>&1 &
      attack_pids+=("$!")
      started_pids+=("$!")
      csvs+="${csvs:+,}attack/$name.$launched.csv"
      logs+="${logs:+,}logs/$name.$launched.slowhttptest"
    done
  done
  "${client_pin[@]}" "$client" probe "$port" 0 $(( seconds * 1000 / crowd_probe_pause_ms )) 5 \
    "$crowd_probe_pause_ms" /static/1k.html "$seconds" "$stop" >"$work/attack/$name.probe" 2>"$work/logs/$name.probe" &
  local probe_pid=$!
  started_pids+=("$probe_pid")
  for pid in "${attack_pids[@]}"; do
    wait "$pid" || true
    forget_pid "$pid"
  done
  ended=$(date +%s.%N)
  : >"$stop"
  wait "$probe_pid" || die "probe $name failed: $(cat "$work/logs/$name.probe")"
  forget_pid "$probe_pid"
  wait "$sampler" || log "the server of $name was gone before its memory was read"
  forget_pid "$sampler"
  sleep "$rss_after"
  local line lasted rss after
  line=$(cat "$work/attack/$name.probe")
  lasted=$(awk -v a="$began" -v b="$ended" 'BEGIN { printf "%.1f", b - a }')
  after=$("$client" rss "$server" 0 0) || true
  rss="$(cat "$work/attack/$name.rss") after_kib=$(printf '%s\n' "$after" | tr ' ' '\n' | sed -n 's/^first_kib=//p')"
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$line" "$csvs" "$logs" "$lasted" \
    "$total" "$attack_rate" "$rss" "$attacks" >>"$work/probes.tsv"
  log "probe $name ($attacks from $launched slowhttptest process(es), over after ${lasted}s): $line; memory: $rss"
}

# attack NAME PORT SERVER_PID CONNECTIONS: a slow-headers attack of at most
# attack_seconds (see storm).
attack() { storm "$1" "$2" "$3" "$attack_seconds" "headers:$4"; }

# open_connections PORT: connections to the local PORT that are open on the
# server's side (established, half-closed or still in the handshake), from
# the kernel's tables; the listener and closed ones waiting out their time
# do not count.
open_connections() {
  local hex
  hex=$(printf '%04X' "$1")
  cat /proc/net/tcp /proc/net/tcp6 2>/dev/null |
    awk -v port=":$hex" '$2 ~ port"$" && $4 != "0A" && $4 != "06" && $4 != "07" { n++ } END { print n + 0 }'
}

# settle PORT...: until no connection of the previous load is open on any of
# the ports (the server closes an idle one after 10 s), settle_seconds at
# most, so that every row starts from a server with nothing waiting.
settle() {
  local port left
  for _ in $(seq $(( settle_seconds * 10 ))); do
    left=0
    for port in "$@"; do left=$(( left + $(open_connections "$port") )); done
    [ "$left" = 0 ] && return 0
    sleep 0.1
  done
  log "$left connections still open on port(s) $*: the next row starts with them"
}

# ---- keep-alive: clients that sit idle on kept connections -------------------------

# hold_kept NAME PORT: kept_clients connections to PORT, each with one
# request answered and then idle, held by a client of their own from now
# until release_kept; returns once they are all open.
hold_kept() {
  local name="$1" port="$2"
  mkdir -p "$work/kept"
  kept_ready="$work/kept/$name.ready"
  kept_stop="$work/kept/$name.over"
  kept_name="$name"
  "${client_pin[@]}" "$client" hold "$port" "$kept_clients" /static/1k.html $(( attack_seconds + idle_seconds + 60 )) \
    "$kept_ready" "$kept_stop" >"$work/kept/$name.hold" 2>"$work/logs/$name.hold" &
  kept_pid=$!
  started_pids+=("$kept_pid")
  for _ in $(seq 600); do
    [ -e "$kept_ready" ] && return 0
    kill -0 "$kept_pid" 2>/dev/null || break
    sleep 0.05
  done
  die "the kept-alive clients of $name did not open (see logs/$name.hold)"
}

# release_kept: the held connections go; kept.tsv gets NAME and how many of
# them the server kept to the end.
release_kept() {
  : >"$kept_stop"
  wait "$kept_pid" || die "the kept-alive clients of $kept_name failed: $(cat "$work/logs/$kept_name.hold")"
  forget_pid "$kept_pid"
  printf '%s\t%s\n' "$kept_name" "$(cat "$work/kept/$kept_name.hold")" >>"$work/kept.tsv"
  log "kept-alive clients of $kept_name: $(cat "$work/kept/$kept_name.hold")"
}

# kept_probe NAME PORT IDLE: a probe every 20 ms for idle_seconds while IDLE
# connections that send nothing are held open by the probing client, and
# the kept-alive clients sit idle; one line in probes.tsv.
kept_probe() {
  local name="$1" port="$2" idle="$3" line
  hold_kept "$name" "$port"
  line=$("${client_pin[@]}" "$client" probe "$port" "$idle" $(( idle_seconds * 1000 / crowd_probe_pause_ms )) 5 \
           "$crowd_probe_pause_ms" /static/1k.html "$idle_seconds" 2>>"$work/logs/$name.probe") ||
    die "probe $name failed: $line"
  release_kept
  printf '%s\t%s\n' "$name" "$line" >>"$work/probes.tsv"
  log "probe $name: $line"
}

# ---- cost: system calls per request ----------------------------------------------

# syscalls BUILD BIN_DIR KIND PATH CLIENTS [SERVER_OPTION...]: a fresh bench
# server (given the options), strace attached once it is up,
# syscall_requests requests of one kind from CLIENTS clients at once,
# strace's summary in $work/strace/BUILD.KIND.CLIENTS (listed in syscalls.tsv).
syscalls() {
  local build="$1" dir="$2" kind="$3" path="$4" clients="$5"
  shift 5
  local port file="strace/$build.$kind.$clients"
  mkdir -p "$work/strace"
  port=$(free_port)
  start_server "strace_$build" "$work/site" "$dir/parvel_bench_server" 127.0.0.1 "$port" "$@"
  local pid=$server_pid
  wait_ready "$port" "the bench server ($build)"
  strace -c -f -o "$work/$file" -p "$pid" 2>"$work/logs/strace_$build.$kind" &
  local tracer=$!
  # Until strace has attached, or has given up (no ptrace allowed here).
  for _ in $(seq 100); do
    grep -q '^TracerPid:[[:space:]]*[1-9]' "/proc/$pid/status" 2>/dev/null && break
    kill -0 "$tracer" 2>/dev/null || break
    sleep 0.05
  done
  "${client_pin[@]}" "$client" load "$port" "$syscall_requests" "$clients" "$soak_time_limit" "$path" >/dev/null ||
    die "syscall count for $path did not complete"
  kill -INT "$tracer" 2>/dev/null || true
  wait "$tracer" 2>/dev/null || true
  stop_pid "$pid"
  printf '%s\t%s\t%s\t%s\t%s\n' "$build" "$kind" "$clients" "$syscall_requests" "$file" >>"$work/syscalls.tsv"
}

# ---- run --------------------------------------------------------------------

lay_out_site
# Other work on the machine shows in the figures; the report gives this.
load_at_start=$(cut -d' ' -f1 /proc/loadavg)
: >"$work/runs.tsv"
: >"$work/cost.tsv"
: >"$work/probes.tsv"
: >"$work/syscalls.tsv"
: >"$work/kept.tsv"
: >"$work/cpu.tsv"
somaxconn=$(cat /proc/sys/net/core/somaxconn)

# The kernel's settings for many connections are the machine's: this script
# reads them, at the start and again at the end, and never sets them.
kernel_settings=(net/core/somaxconn net/ipv4/tcp_max_syn_backlog net/ipv4/tcp_syncookies
                 net/ipv4/tcp_tw_reuse net/ipv4/tcp_fin_timeout net/ipv4/ip_local_port_range)
read_kernel_settings() {
  local setting
  for setting in "${kernel_settings[@]}"; do
    printf '%s\t%s\n' "${setting//\//.}" "$(tr -s '\t ' ' ' <"/proc/sys/$setting" 2>/dev/null || echo n/a)"
  done
}
read_kernel_settings >"$work/kernel.start"

# The idle connections and the attacks need descriptors beyond the usual
# 1024, in this script's clients and in the servers it starts (nginx sets
# its own from its configuration).
wanted_descriptors=$(( idle_connections + attack_connections + crowd + slow_bodies + slow_reads + kept_clients + 1024 ))
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$wanted_descriptors" ]; then
  hard=$(ulimit -Hn)
  if [ "$hard" = unlimited ] || [ "$hard" -ge "$wanted_descriptors" ]; then
    ulimit -n "$wanted_descriptors"
  else
    ulimit -n "$hard"
    log "descriptor limit $hard: the idle and attack figures may show refused connections"
  fi
fi

parvel_port=$(free_port)
start_server parvel "$work/site" "$bin_dir/parvel_bench_server" 127.0.0.1 "$parvel_port"
parvel_pid=$server_pid
wait_ready "$parvel_port" "the bench server"
check_answer "$parvel_port" /static/1k.html 200 1024 "parvel"
check_answer "$parvel_port" /static/64k.html 200 65536 "parvel"
check_answer "$parvel_port" /static/4m.html 200 4194304 "parvel"
check_answer "$parvel_port" /missing 404 78 "parvel"
check_answer "$parvel_port" /hello 200 1024 "parvel"
check_answer "$parvel_port" "$form_target" 200 "$form_value_bytes" "parvel"
for page in /page /page/shared /page/fixed; do check_page "$parvel_port" "$page"; done

if [ -z "$nginx_bin" ]; then log "nginx is absent: its column is n/a"; fi

if wanted throughput; then
  limit_port=$(free_port)
  start_server limit "$work/site" "$bin_dir/parvel_limit_server" 127.0.0.1 "$limit_port"
  limit_pid=$server_pid
  wait_ready "$limit_port" "the limit server"
  check_answer "$limit_port" / 200 1024 "limit server"

  # The same application with the template cache on, its files looked at on
  # every render.
  cached_port=$(free_port)
  start_server parvel_cached "$work/site" "$bin_dir/parvel_bench_server" 127.0.0.1 "$cached_port" \
    --template-cache 0
  cached_pid=$server_pid
  wait_ready "$cached_port" "the bench server with the template cache"
  for page in /page /page/shared; do check_page "$cached_port" "$page"; done

  # Four workers of the bench server on one port, as docs/deploy.md runs them.
  parvel4_port=$(free_port)
  declare -a parvel4_pids=()
  pin_servers 4
  for worker in 1 2 3 4; do
    start_server "parvel4_$worker" "$work/site" "$bin_dir/parvel_bench_server" 127.0.0.1 "$parvel4_port"
    parvel4_pids+=("$server_pid")
    wait_ready "$parvel4_port" "bench server worker $worker"
  done
  pin_servers 1

  if [ -n "$nginx_bin" ]; then
    nginx_port=$(free_port)
    start_nginx nginx "$nginx_port" 1
    nginx_pid=$server_pid
    wait_ready "$nginx_port" "nginx"
    check_answer "$nginx_port" /static/1k.html 200 1024 "nginx"
    check_answer "$nginx_port" /static/64k.html 200 65536 "nginx"
    check_answer "$nginx_port" /static/4m.html 200 4194304 "nginx"
    check_answer "$nginx_port" /missing 404 - "nginx"
    check_answer "$nginx_port" /hello 200 1024 "nginx"
    check_same_body "$nginx_port" /hello "$parvel_port" "nginx's return"
    nginx4_port=$(free_port)
    start_nginx nginx4 "$nginx4_port" 4
    nginx4_pid=$server_pid
    wait_ready "$nginx4_port" "nginx with 4 workers"
    form_proxy_port=$(free_port)
    start_nginx form_proxy "$form_proxy_port" 1 "$parvel_port"
    form_proxy_pid=$server_pid
    wait_ready "$form_proxy_port" "nginx in front of the bench server"
    check_answer "$form_proxy_port" "$form_target" 200 "$form_value_bytes" "nginx in front"
  fi

  log "throughput: $repeat rounds of ${duration}s per target, $connections connections, $wrk_threads wrk threads"
  add_target limit "http://127.0.0.1:$limit_port/"
  add_target parvel_static_1k "http://127.0.0.1:$parvel_port/static/1k.html"
  add_target parvel_static_64k "http://127.0.0.1:$parvel_port/static/64k.html"
  add_target parvel_static_4m "http://127.0.0.1:$parvel_port/static/4m.html"
  add_target parvel_404 "http://127.0.0.1:$parvel_port/missing"
  add_target parvel_page "http://127.0.0.1:$parvel_port/page"
  add_target parvel_page_shared "http://127.0.0.1:$parvel_port/page/shared"
  add_target parvel_page_fixed "http://127.0.0.1:$parvel_port/page/fixed"
  add_target parvel_handler_1k "http://127.0.0.1:$parvel_port/hello"
  add_target parvel_cached_page "http://127.0.0.1:$cached_port/page"
  add_target parvel_cached_page_shared "http://127.0.0.1:$cached_port/page/shared"
  if [ -n "$nginx_bin" ]; then
    add_target nginx_static_1k "http://127.0.0.1:$nginx_port/static/1k.html"
    add_target nginx_static_64k "http://127.0.0.1:$nginx_port/static/64k.html"
    add_target nginx_static_4m "http://127.0.0.1:$nginx_port/static/4m.html"
    add_target nginx_404 "http://127.0.0.1:$nginx_port/missing"
    add_target nginx_handler_1k "http://127.0.0.1:$nginx_port/hello"
  fi
  add_target parvel_c64_w1 "http://127.0.0.1:$parvel_port/static/1k.html" "$many_connections"
  add_target parvel_c64_w4 "http://127.0.0.1:$parvel4_port/static/1k.html" "$many_connections"
  if [ -n "$nginx_bin" ]; then
    add_target nginx_c64_w1 "http://127.0.0.1:$nginx_port/static/1k.html" "$many_connections"
    add_target nginx_c64_w4 "http://127.0.0.1:$nginx4_port/static/1k.html" "$many_connections"
  fi
  # The form POST from as many connections, straight and through nginx.
  add_target parvel_form_c64 "http://127.0.0.1:$parvel_port/form" "$many_connections" \
    "$here/form_post.lua"
  if [ -n "$nginx_bin" ]; then
    add_target proxy_form_c64 "http://127.0.0.1:$form_proxy_port/form" "$many_connections" \
      "$here/form_post.lua"
  fi
  measure_rounds
  if [ -n "$nginx_bin" ]; then stop_pid "$nginx_pid"; stop_pid "$nginx4_pid"; stop_pid "$form_proxy_pid"; fi
  stop_pid "$limit_pid"
  stop_pid "$cached_pid"
  for pid in "${parvel4_pids[@]}"; do stop_pid "$pid"; done
fi

if wanted probes; then
  log "probes: $probes requests with 1 and with $idle_connections idle connections open"
  settle "$parvel_port"
  probe idle_1 "$parvel_port" 1
  probe idle_many "$parvel_port" "$idle_connections"
  log "probes during slow-headers attacks of $attack_connections and $crowd connections (${attack_seconds}s at most) and with $crowd idle connections open (${idle_seconds}s)"
  settle "$parvel_port"
  attack attack_parvel "$parvel_port" "$parvel_pid" "$attack_connections"
  settle "$parvel_port"
  attack attack_crowd_parvel "$parvel_port" "$parvel_pid" "$crowd"
  settle "$parvel_port"
  idle_crowd idle_crowd_parvel "$parvel_port"
  if [ -n "$nginx_bin" ]; then
    proxy_port=$(free_port)
    # Room for the largest crowd and as many upstream connections.
    start_nginx proxy "$proxy_port" 1 "$parvel_port" $(( 2 * crowd + 1024 > 4096 ? 2 * crowd + 1024 : 4096 ))
    proxy_pid=$server_pid
    wait_ready "$proxy_port" "nginx in front of the bench server"
    check_answer "$proxy_port" /static/1k.html 200 1024 "nginx in front"
    settle "$parvel_port" "$proxy_port"
    attack attack_proxy "$proxy_port" "$parvel_pid" "$attack_connections"
    settle "$parvel_port" "$proxy_port"
    attack attack_crowd_proxy "$proxy_port" "$parvel_pid" "$crowd"
    settle "$parvel_port" "$proxy_port"
    idle_crowd idle_crowd_proxy "$proxy_port"
    stop_pid "$proxy_pid"
  fi
fi
stop_pid "$parvel_pid"

if wanted slow; then
  log "slow clients: bodies (1 and $slow_bodies connections), reads of the 16 MiB file ($slow_reads connections) and both at once, ${slow_seconds}s at most each, with 1 and 4 workers"
  for workers in 1 4; do
    # A fresh server of so many workers under parvel_run_workers, and nginx
    # in front of it with room for every attack connection and its upstream.
    slow_port=$(free_port)
    pin_servers "$workers"
    start_server "slow_w$workers" "$work/site" "$bin_dir/parvel_bench_server" 127.0.0.1 \
      "$slow_port" "$workers"
    slow_pid=$server_pid
    pin_servers 1
    wait_ready "$slow_port" "the bench server with $workers worker(s)"
    check_answer "$slow_port" "$form_target" 200 "$form_value_bytes" "parvel, $workers worker(s)"
    slow_fronts=("$slow_port")
    if [ -n "$nginx_bin" ]; then
      slow_proxy_port=$(free_port)
      start_nginx "slow_proxy_w$workers" "$slow_proxy_port" 1 "$slow_port" \
        $(( 2 * (slow_bodies + slow_reads) + 1024 > 4096 ? 2 * (slow_bodies + slow_reads) + 1024 : 4096 ))
      slow_proxy_pid=$server_pid
      wait_ready "$slow_proxy_port" "nginx in front of the bench server with $workers worker(s)"
      check_answer "$slow_proxy_port" "$form_target" 200 "$form_value_bytes" "nginx in front"
      slow_fronts+=("$slow_proxy_port")
    fi
    for front in "${slow_fronts[@]}"; do
      where=""
      [ "$front" = "$slow_port" ] || where=_proxy
      for attack_kind in $slow_kinds; do
        settle "${slow_fronts[@]}"
        storm "${attack_kind}_w$workers$where" "$front" "$slow_pid" "$slow_seconds" \
          $(slow_clients_of "$attack_kind")
      done
    done
    if [ -n "$nginx_bin" ]; then stop_pid "$slow_proxy_pid"; fi
    stop_pid "$slow_pid"
  done
fi

if wanted keepalive; then
  # The library with keep-alive on and the template cache on (its files
  # looked at on every render), nginx keeping its client connections, and
  # the limit in its keep-alive form, all answering as many requests per
  # connection.
  ka_port=$(free_port)
  start_server parvel_ka "$work/site" "$bin_dir/parvel_bench_server" 127.0.0.1 "$ka_port" \
    --keep-alive "$keepalive_requests" --template-cache 0
  ka_pid=$server_pid
  wait_ready "$ka_port" "the bench server with keep-alive"
  check_kept "$ka_port" /static/1k.html 1024 "parvel, keep-alive"
  check_kept "$ka_port" /hello 1024 "parvel, keep-alive"
  check_page "$ka_port" /page
  ka_limit_port=$(free_port)
  start_server limit_ka "$work/site" "$bin_dir/parvel_limit_server" 127.0.0.1 "$ka_limit_port" \
    --keep-alive "$keepalive_requests"
  ka_limit_pid=$server_pid
  wait_ready "$ka_limit_port" "the limit server with keep-alive"
  check_kept "$ka_limit_port" / 1024 "limit server, keep-alive"
  if [ -n "$nginx_bin" ]; then
    ka_nginx_port=$(free_port)
    start_nginx nginx_ka "$ka_nginx_port" 1 "" 4096 clients
    ka_nginx_pid=$server_pid
    wait_ready "$ka_nginx_port" "nginx with keepalive"
    check_kept "$ka_nginx_port" /static/1k.html 1024 "nginx, keepalive"
    check_kept "$ka_nginx_port" /hello 1024 "nginx's return, keepalive"
    check_same_body "$ka_nginx_port" /hello "$ka_port" "nginx's return"
    # Behind nginx: the same application with keep-alive on (idle
    # connections kept the suggested 5 s) behind a pool, and without
    # keep-alive behind the same nginx without the pool. nginx keeps its
    # client connections in both.
    pooled_port=$(free_port)
    start_server parvel_pooled "$work/site" "$bin_dir/parvel_bench_server" 127.0.0.1 "$pooled_port" \
      --keep-alive "$keepalive_requests"
    pooled_pid=$server_pid
    wait_ready "$pooled_port" "the bench server behind the pool"
    unpooled_port=$(free_port)
    start_server parvel_unpooled "$work/site" "$bin_dir/parvel_bench_server" 127.0.0.1 "$unpooled_port"
    unpooled_pid=$server_pid
    wait_ready "$unpooled_port" "the bench server behind nginx without the pool"
    pool_port=$(free_port)
    start_nginx proxy_pool "$pool_port" 1 "$pooled_port" 4096 pool
    pool_pid=$server_pid
    wait_ready "$pool_port" "nginx with its upstream pool"
    check_kept "$pool_port" /hello 1024 "nginx with its upstream pool"
    # The pool holds the upstream connection of those requests.
    [ "$(open_connections "$pooled_port")" -gt 0 ] ||
      die "nginx with its upstream pool kept no connection to the bench server"
    close_proxy_port=$(free_port)
    start_nginx proxy_unpooled "$close_proxy_port" 1 "$unpooled_port" 4096 clients
    close_proxy_pid=$server_pid
    wait_ready "$close_proxy_port" "nginx without the pool"
    check_kept "$close_proxy_port" /hello 1024 "nginx without the pool"
  fi

  # The second peer of the handler's answer, when it is built.
  mhd_port=""
  if [ -x "$bin_dir/parvel_mhd_server" ]; then
    mhd_port=$(free_port)
    start_server mhd_ka "$work/site" "$bin_dir/parvel_mhd_server" 127.0.0.1 "$mhd_port" \
      --keep-alive "$keepalive_requests"
    mhd_pid=$server_pid
    wait_ready "$mhd_port" "the libmicrohttpd server"
    check_kept "$mhd_port" /hello 1024 "libmicrohttpd, keep-alive" implied
    check_same_body "$mhd_port" /hello "$ka_port" "libmicrohttpd"
  else
    log "parvel_mhd_server is not built (no libmicrohttpd): its rows are n/a"
  fi

  log "keep-alive: $repeat rounds of ${duration}s per target at $keepalive_connections connections, wrk keeping its connections"
  forget_targets
  for open in $keepalive_connections; do
    add_kept_target "ka_limit_c$open" "http://127.0.0.1:$ka_limit_port/" "$open"
    add_kept_target "ka_parvel_static_1k_c$open" "http://127.0.0.1:$ka_port/static/1k.html" "$open"
    add_kept_target "ka_parvel_handler_1k_c$open" "http://127.0.0.1:$ka_port/hello" "$open" "$ka_pid"
    if [ -n "$mhd_port" ]; then
      add_kept_target "ka_mhd_handler_1k_c$open" "http://127.0.0.1:$mhd_port/hello" "$open" "$mhd_pid"
    fi
    add_kept_target "ka_parvel_cached_page_c$open" "http://127.0.0.1:$ka_port/page" "$open"
    if [ -n "$nginx_bin" ]; then
      add_kept_target "ka_nginx_static_1k_c$open" "http://127.0.0.1:$ka_nginx_port/static/1k.html" "$open"
      add_kept_target "ka_nginx_handler_1k_c$open" "http://127.0.0.1:$ka_nginx_port/hello" "$open" \
        "$ka_nginx_pid"
      add_kept_target "ka_proxy_pool_c$open" "http://127.0.0.1:$pool_port/hello" "$open"
      add_kept_target "ka_proxy_unpooled_c$open" "http://127.0.0.1:$close_proxy_port/hello" "$open"
    fi
  done
  measure_rounds
  if [ -n "$nginx_bin" ]; then
    for pid in "$ka_nginx_pid" "$pool_pid" "$close_proxy_pid" "$pooled_pid" "$unpooled_pid"; do
      stop_pid "$pid"
    done
  fi
  if [ -n "$mhd_port" ]; then stop_pid "$mhd_pid"; fi
  stop_pid "$ka_pid"
  stop_pid "$ka_limit_pid"

  # A fresh server for the probes, its idle connections kept longer than any
  # probing lasts, so that the kept-alive clients sit through all of it.
  kept_port=$(free_port)
  start_server parvel_kept "$work/site" "$bin_dir/parvel_bench_server" 127.0.0.1 "$kept_port" \
    --keep-alive "$keepalive_requests" --keep-alive-idle $(( (attack_seconds + idle_seconds + 60) * 1000 ))
  kept_server_pid=$server_pid
  wait_ready "$kept_port" "the bench server for the keep-alive probes"
  log "keep-alive probes: $kept_clients kept-alive clients idle, alone (${idle_seconds}s), with $idle_connections idle connections (${idle_seconds}s) and during a slow-headers attack of $attack_connections connections (${attack_seconds}s at most)"
  settle "$kept_port"
  kept_probe ka_kept "$kept_port" 0
  settle "$kept_port"
  kept_probe ka_kept_idle "$kept_port" "$idle_connections"
  settle "$kept_port"
  hold_kept ka_kept_attack "$kept_port"
  storm ka_kept_attack "$kept_port" "$kept_server_pid" "$attack_seconds" "headers:$attack_connections"
  release_kept
  stop_pid "$kept_server_pid"
fi

if wanted syscalls; then
  if command -v strace >/dev/null 2>&1; then
    log "system calls: $syscall_requests requests per kind under strace"
    for build in after before; do
      dir="$bin_dir"
      if [ "$build" = before ]; then
        [ -n "$baseline_bin_dir" ] || continue
        dir="$(cd "$baseline_bin_dir" && pwd)"
      fi
      for clients in 1 8; do
        syscalls "$build" "$dir" static_1k /static/1k.html "$clients"
        syscalls "$build" "$dir" static_64k /static/64k.html "$clients"
        syscalls "$build" "$dir" static_4m /static/4m.html "$clients"
        syscalls "$build" "$dir" 404 /missing "$clients"
        syscalls "$build" "$dir" page /page "$clients"
        # Only this build's server has the option.
        if [ "$build" = after ]; then
          syscalls "$build" "$dir" cached_page /page "$clients" --template-cache 0
        fi
        syscalls "$build" "$dir" form "$form_target" "$clients"
      done
    done
  else
    log "strace is absent: no system call figures"
  fi
fi

if wanted cost; then
  # The cost figures come from the twin with the counting allocator, fresh.
  counted_port=$(free_port)
  start_server counted "$work/site" "$bin_dir/parvel_bench_server_counting" 127.0.0.1 "$counted_port"
  counted_pid=$server_pid
  wait_ready "$counted_port" "the counting bench server"
  counting=$(field "$(stats "$counted_port" /stats)" counting)
  if [ "$counting" = 1 ]; then
    log "cost: $cost_requests requests per kind"
    cost static_1k /static/1k.html "$counted_port"
    cost static_64k /static/64k.html "$counted_port"
    cost 404 /missing "$counted_port"
    cost page /page "$counted_port"
    cost page_shared /page/shared "$counted_port"
    cost page_fixed /page/fixed "$counted_port"
    cost form "$form_target" "$counted_port"
  else
    log "the allocator is not counted in this build (sanitizers): no cost figures"
  fi
  stop_pid "$counted_pid"
fi

if wanted memory; then
  # Another fresh one: memory after warm-up, then after the soak.
  soak_port=$(free_port)
  start_server soak "$work/site" "$bin_dir/parvel_bench_server_counting" 127.0.0.1 "$soak_port"
  soak_pid=$server_pid
  wait_ready "$soak_port" "the soak server"
  mix=(/static/1k.html /static/64k.html /missing /page)
  "${client_pin[@]}" "$client" load "$soak_port" "$warmup_requests" 4 "$soak_time_limit" "${mix[@]}" >/dev/null ||
    die "warm-up did not complete"
  warm=$(stats "$soak_port" /stats)
  log "soak: $soak_requests requests"
  "${client_pin[@]}" "$client" load "$soak_port" "$soak_requests" 4 "$soak_time_limit" "${mix[@]}" >"$work/soak_load" ||
    die "soak did not complete: $(cat "$work/soak_load")"
  soaked=$(stats "$soak_port" /stats)
  printf 'warm\t%s\nsoaked\t%s\nrequests\t%s\t%s\n' "$warm" "$soaked" "$warmup_requests" \
    "$soak_requests" >"$work/memory.tsv"
  stop_pid "$soak_pid"
fi

# ---- templates ------------------------------------------------------------------

if wanted templates; then
  if [ -x "$bin_dir/parvel_bench_templates" ]; then
    log "templates: Google Benchmark, ${min_time}s per benchmark"
    "$bin_dir/parvel_bench_templates" --site "$here/site" --benchmark_min_time="$min_time" \
      --benchmark_repetitions="$repeat" --benchmark_report_aggregates_only=true \
      --benchmark_enable_random_interleaving=true \
      --benchmark_format=json --benchmark_out_format=json \
      --benchmark_out="$work/templates.json" >/dev/null 2>"$work/logs/templates.err" ||
      die "template benchmarks failed: $(tail -n5 "$work/logs/templates.err")"
    if [ -x "$bin_dir/parvel_bench_templates_counting" ]; then
      "$bin_dir/parvel_bench_templates_counting" --site "$here/site" \
        --benchmark_min_time=0.000001 --benchmark_format=json \
        --benchmark_out_format=json --benchmark_out="$work/templates_counting.json" \
        >/dev/null 2>>"$work/logs/templates.err" || die "template allocation counts failed"
    fi
    mkdir -p "$work/pages"
    "$bin_dir/parvel_bench_templates" --site "$here/site" --dump "$work/pages"
  else
    log "parvel_bench_templates is not built (no Google Benchmark): no template figures"
  fi
  if /usr/bin/python3 -c 'import jinja2' >/dev/null 2>&1; then
    log "templates: Jinja2"
    expect=()
    [ -d "$work/pages" ] && expect=(--expect "$work/pages")
    /usr/bin/python3 "$here/jinja_bench.py" "$here/site" "$work/jinja.json" \
      --min-time "$jinja_min_time" "${expect[@]}"
  else
    log "Jinja2 is absent: its column is n/a"
  fi
fi

read_kernel_settings >"$work/kernel.end"
if ! cmp -s "$work/kernel.start" "$work/kernel.end"; then
  log "the kernel's connection settings changed during the run (by something else): see the report"
fi

# ---- report ---------------------------------------------------------------------

# A smoke run's report, and a partial run's, are not the results: they go
# to the work directory (a partial one is printed) unless --out is given.
if { [ "$smoke" = 1 ] || [ -n "$only" ]; } && [ "$out_given" = 0 ]; then
  out_dir="$work/results"
fi
mkdir -p "$out_dir"
out_dir="$(cd "$out_dir" && pwd)"
python3 "$here/report.py" --work "$work" --out "$out_dir" --smoke "$smoke" \
  --duration "$duration" --repeat "$repeat" --connections "$connections" \
  --wrk-threads "$wrk_threads" --load "$load_at_start" \
  --many-connections "$many_connections" --somaxconn "$somaxconn" --parts "$parts" \
  --probes "$probes" --idle "$idle_connections" --attack-connections "$attack_connections" \
  --crowd "$crowd" --attack-seconds "$attack_seconds" --idle-seconds "$idle_seconds" \
  --slow-bodies "$slow_bodies" --slow-reads "$slow_reads" --slow-seconds "$slow_seconds" \
  --rss-after "$rss_after" --form-bytes "${#form_body}" \
  --keepalive-connections "${keepalive_connections// /,}" --kept "$kept_clients" \
  --keepalive-requests "$keepalive_requests" --upstream-pool "$upstream_pool" \
  --cpu-split "$cpu_split"
if [ -n "$only" ] && [ "$out_given" = 0 ]; then
  cat "$out_dir/latest.md"
else
  log "wrote $(basename "$out_dir")/latest.md"
fi
