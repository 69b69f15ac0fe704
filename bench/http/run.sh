#!/usr/bin/env bash
# Load test of our HTTP server against nginx, both answering a fixed 12-byte body on loopback:
# wrk for HTTP/1.1, h2load for HTTP/2 (h2c by prior knowledge), with 1 and 50 connections.
# Prints requests per second and p99 latency for every case, and the ratio ours/nginx per case.
# nginx gets as many worker processes as our server has I/O threads, and the load tool runs the
# same number of threads against both (min(LOAD_THREADS, connections)). Every reply is checked:
# a wrong body before the load, or a non-2xx, failed or errored request under it, makes the
# script exit 1.
#
#   bench/http/run.sh [build dir]     (default: $BUILD_DIR or build; a Release build with
#                                      -DCORVALT_BUILD_BENCH=ON)
# Environment: DURATION=10 IO_THREADS=4 LOAD_THREADS=4. Besides requests per second and p99 it prints the
# server's CPU time per request (from /proc of the server), and the load average of each case.
#
# nginx runs from a temporary prefix with its own configuration (as root it drops to nobody).
set -euo pipefail
cd "$(dirname "$0")/../.."

build=${1:-${BUILD_DIR:-build}}
duration=${DURATION:-10}
io_threads=${IO_THREADS:-4}
load_threads=${LOAD_THREADS:-4}
expected_body=$'hello world\n'
server_bin="$build/bin/corvalt_http_bench_server"
for tool in wrk h2load nginx python3; do
  command -v "$tool" >/dev/null || { echo "run.sh: $tool is not installed" >&2; exit 1; }
done
if [ ! -x "$server_bin" ]; then
  cmake --build "$build" --target corvalt_http_bench_server
fi

work=$(mktemp -d)
ours_pid=""
nginx_pid=""
cleanup() {
  # Under set -e a failing wait would replace the script's exit status.
  [ -n "$ours_pid" ] && kill "$ours_pid" 2>/dev/null && wait "$ours_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Our server: it prints the port it was given by the system.
"$server_bin" --io-threads "$io_threads" >"$work/ours.out" 2>"$work/ours.err" &
ours_pid=$!
for _ in $(seq 100); do
  grep -q '^port=' "$work/ours.out" 2>/dev/null && break
  sleep 0.1
done
ours_port=$(sed -n 's/^port=//p' "$work/ours.out")
[ -n "$ours_port" ] || { echo "run.sh: our server did not start: $(cat "$work/ours.err")" >&2; exit 1; }

# nginx: one port for HTTP/1.1, one for h2c (nginx speaks cleartext HTTP/2 only on a port of
# its own).
nginx_h1=$(free_port)
nginx_h2=$(free_port)
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<EOF
worker_processes $io_threads;
daemon off;
error_log $work/nginx/logs/error.log warn;
pid $work/nginx/nginx.pid;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 1000000;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_h1;
    listen 127.0.0.1:$nginx_h2 http2;
    location / { default_type text/plain; return 200 "hello world\n"; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do
  curl -s "http://127.0.0.1:$nginx_h1/" >/dev/null 2>&1 && break
  sleep 0.1
done
kill -0 "$nginx_pid" 2>/dev/null || { echo "run.sh: nginx did not start" >&2; exit 1; }

# wrk: "Requests/sec" and the 99% line of --latency (converted to milliseconds).
run_wrk() {
  local url=$1 conns=$2 threads=$3
  local out
  out=$(wrk -t "$threads" -c "$conns" -d "${duration}s" --latency "$url")
  # wrk counts every request; it reports the ones that failed on these two lines only.
  if grep -q -E '^ *(Non-2xx or 3xx responses|Socket errors):' <<<"$out"; then
    echo "run.sh: wrong replies from $url:" >&2
    grep -E '^ *(Non-2xx or 3xx responses|Socket errors):' <<<"$out" >&2
    echo fail
    return
  fi
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {printf "%.0f", $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v/=1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v*=1000}; printf "%.3f", v}' <<<"$out")
  echo "$rps $p99"
}

# h2load: requests per second from its summary; p99 from the per-request log.
run_h2load() {
  local url=$1 conns=$2 threads=$3
  local log="$work/h2load.log"
  rm -f "$log"
  local out
  out=$(h2load -c "$conns" -t "$threads" -m 1 -D "$duration" --log-file="$log" "$url")
  # "requests: N total, N started, N done, N succeeded, N failed, N errored, N timeout" and
  # "status codes: N 2xx, N 3xx, N 4xx, N 5xx": every done request must have succeeded, and no
  # reply may be other than 2xx (with -D the reply in flight at the end may count as 2xx but
  # not as done).
  local bad
  bad=$(awk '/^requests:/ { done = $6; ok = $8; failed = $10; errored = $12 }
             /^status codes:/ { s2 = $3; other = $5 + $7 + $9 }
             END { if (done == "" || done == 0 || ok != done || failed != 0 || errored != 0 || other != 0 || s2 < ok)
                     printf "%s done, %s succeeded, %s failed, %s errored, %s 2xx, %s other", done, ok, failed, errored, s2, other }' <<<"$out")
  if [ -n "$bad" ]; then
    echo "run.sh: wrong replies from $url: $bad" >&2
    echo fail
    return
  fi
  local rps p99
  rps=$(awk '/^finished in/ {for (i=1;i<=NF;i++) if ($(i+1) ~ /^req\/s/) {gsub(",","",$i); printf "%.0f", $i}}' <<<"$out")
  p99=$(cut -f3 "$log" | sort -n | awk '{v[NR]=$1} END {if (NR==0) {print "n/a"} else {i=int(NR*0.99); if (i<1) i=1; printf "%.3f", v[i]/1000}}')
  echo "$rps $p99"
}

# CPU time (user + system, in clock ticks) of a process and its children: the server's cost per
# request, which a busy machine distorts less than requests per second.
cpu_ticks() {
  local total=0 pid
  for pid in "$1" $(pgrep -P "$1" || true); do
    [ -r "/proc/$pid/stat" ] || continue
    total=$(( total + $(awk '{print $14 + $15}' "/proc/$pid/stat") ))
  done
  echo "$total"
}
ticks_per_second=$(getconf CLK_TCK)

# One request per server and protocol before the load: the body must be the same 12 bytes.
check_reply() {
  local url=$1 proto=$2 body
  local -a flags=(--http1.1)
  [ "$proto" = h2c ] && flags=(--http2-prior-knowledge)
  body=$(curl -sS --max-time 5 -f "${flags[@]}" "$url"; echo x) || body=x
  if [ "${body%x}" != "$expected_body" ]; then
    echo "run.sh: wrong reply from $url ($proto): $(printf %q "${body%x}")" >&2
    exit 1
  fi
}
check_reply "http://127.0.0.1:$ours_port/" http/1.1
check_reply "http://127.0.0.1:$ours_port/" h2c
check_reply "http://127.0.0.1:$nginx_h1/" http/1.1
check_reply "http://127.0.0.1:$nginx_h2/" h2c

failed=0
echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "our server: $io_threads I/O threads; nginx: $io_threads worker processes"
printf '%-8s %-8s %5s %7s %12s %10s %12s %6s\n' server proto conns threads req/s p99_ms cpu_us/req load
for conns in 1 50; do
  threads=$(( conns < load_threads ? conns : load_threads ))
  for proto in http/1.1 h2c; do
    for server in ours nginx; do
      if [ "$server" = ours ]; then
        port=$ours_port
      elif [ "$proto" = h2c ]; then
        port=$nginx_h2
      else
        port=$nginx_h1
      fi
      url="http://127.0.0.1:$port/"
      pid=$([ "$server" = ours ] && echo "$ours_pid" || echo "$nginx_pid")
      before=$(cpu_ticks "$pid")
      if [ "$proto" = http/1.1 ]; then
        read -r rps p99 < <(run_wrk "$url" "$conns" "$threads")
      else
        read -r rps p99 < <(run_h2load "$url" "$conns" "$threads")
      fi
      if [ "$rps" = fail ] || [ -z "$rps" ]; then
        failed=1
        rps=0 p99=n/a
      fi
      after=$(cpu_ticks "$pid")
      cpu=$(awk -v t=$(( after - before )) -v hz="$ticks_per_second" -v r="$rps" -v d="$duration" \
        'BEGIN {if (r > 0) printf "%.1f", t / hz * 1e6 / (r * d); else print "n/a"}')
      printf '%-8s %-8s %5s %7s %12s %10s %12s %6s\n' "$server" "$proto" "$conns" "$threads" "$rps" \
        "$p99" "$cpu" "$(cut -d' ' -f1 /proc/loadavg)"
      eval "${server}_rps=\$rps ${server}_p99=\$p99 ${server}_cpu=\$cpu"
    done
    awk -v a="$ours_rps" -v b="$nginx_rps" -v c="$ours_cpu" -v d="$nginx_cpu" -v e="$ours_p99" \
      -v f="$nginx_p99" -v p="$proto" -v n="$conns" '
      function r(x, y) { return (x + 0 > 0 && y + 0 > 0) ? sprintf("%.2fx", x / y) : "n/a" }
      BEGIN { printf "ratio ours/nginx %-8s %2s conns: req/s %s, p99 %s, cpu per request %s\n",
                     p, n, r(a, b), r(e, f), r(c, d) }'
  done
done
if [ "$failed" -ne 0 ]; then
  echo "run.sh: wrong replies under load (see above)" >&2
  exit 1
fi
